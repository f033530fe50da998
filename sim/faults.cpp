/*
 * Turns the text of a fault rule into a FaultRule and decides, request by request, which rule
 * applies. parseFaultRule splits the text at its first colon; the selector half becomes a bit mask
 * of kinds and a window of occurrences, the action half an action with its value or status.
 * FaultPlan keeps the parsed rules in the order given, each with its own counter. match must be
 * called once per request received, since the call itself advances the counters.
 */
#include "faults.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "protocol/requests.h"
#include "text/digits.h"

namespace {

// One bit per kind, bits 0 to KIND_COUNT - 1; the shift needs KIND_COUNT to stay below the width
// of unsigned int.
constexpr uint32_t kAllKinds = (1u << KIND_COUNT) - 1;
constexpr uint32_t kConsoleKinds = (1u << KIND_FPGA) | (1u << KIND_I2C) | (1u << KIND_CONSOLE);
// The requests whose data end up in DataFlash, the only ones a flipped bit
// can spoil.
constexpr uint32_t kDataFlashDataKinds =
    (1u << KIND_DF_WRITE) | (1u << KIND_BUF1_WRITE) | (1u << KIND_BUF2_WRITE);

// Selector words that stand for several kinds at once.
struct KindGroup {
  const char* name;
  uint32_t kinds;
};
constexpr KindGroup kKindGroups[] = {
    {"any", kAllKinds},
    {"binary", kAllKinds & ~kConsoleKinds},
    {"console", kConsoleKinds},
};

// Status words a refusal may name, besides a plain number.
struct StatusName {
  const char* name;
  uint8_t status;
};
constexpr StatusName kStatusNames[] = {
    {"OK", STATUS_OK},
    {"CHECKSUM", STATUS_CHECKSUM},
    {"UNKNOWN", STATUS_UNKNOWN_COMMAND},
    {"UNKNOWN_COMMAND", STATUS_UNKNOWN_COMMAND},
    {"BAD_PARAMETERS", STATUS_BAD_PARAMETERS},
    {"ABORTED", STATUS_ABORTED},
    {"BUSY", STATUS_BUSY},
    {"HARDWARE", STATUS_HARDWARE},
    {"ILLEGAL", STATUS_ILLEGAL_REQUEST},
    {"ILLEGAL_REQUEST", STATUS_ILLEGAL_REQUEST},
};

// How each action takes its argument.
enum ArgumentRule { ARG_NONE, ARG_OPTIONAL, ARG_REQUIRED };
struct ActionName {
  const char* name;
  FaultAction action;
  ArgumentRule argument;
};
constexpr ActionName kActionNames[] = {
    {"silent", FAULT_SILENT, ARG_NONE},
    {"refuse", FAULT_REFUSE, ARG_OPTIONAL},
    {"late-refuse", FAULT_LATE_REFUSE, ARG_REQUIRED},
    {"bad-checksum", FAULT_BAD_CHECKSUM, ARG_NONE},
    {"short", FAULT_SHORT, ARG_OPTIONAL},
    {"short-data", FAULT_SHORT_DATA, ARG_OPTIONAL},
    {"noise", FAULT_NOISE, ARG_OPTIONAL},
    {"delay", FAULT_DELAY, ARG_REQUIRED},
    {"away", FAULT_AWAY, ARG_REQUIRED},
    {"hangup", FAULT_HANGUP, ARG_NONE},
    {"flip-bit", FAULT_FLIP_BIT, ARG_OPTIONAL},
};

// Largest number any rule takes: keeps delays and counts within what the
// simulator can schedule (about 11 days of milliseconds).
constexpr uint64_t kMaxNumber = 1000000000ull;

// Reads a whole decimal number within [minimum, kMaxNumber]: 1 to 10
// digits, nothing else.
bool readNumber(const std::string& text, uint64_t minimum, uint64_t* value) {
  // Ten digits still admit numbers up to 9999999999, hence the separate check against kMaxNumber.
  constexpr size_t kMaxDigits = 10;  // 1000000000
  uint64_t number = 0;
  if (!readDigits(text, 10, kMaxDigits, &number)) return false;
  if (number < minimum || number > kMaxNumber) return false;
  *value = number;
  return true;
}

// Takes a number from 0 to 255 or a name in any case, with '-' or '_' between words and an
// optional "STATUS_" in front: "status-bad-parameters" becomes "STATUS_BAD_PARAMETERS", then
// "BAD_PARAMETERS", which the table holds.
bool readStatus(const std::string& text, uint8_t* status) {
  uint64_t number = 0;
  if (readNumber(text, 0, &number)) {
    if (number > 255) return false;
    *status = static_cast<uint8_t>(number);
    return true;
  }
  std::string word;
  for (char c : text) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char above 0x7F can have.
    word += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (word.compare(0, 7, "STATUS_") == 0) word.erase(0, 7);
  for (const StatusName& entry : kStatusNames) {
    if (word == entry.name) {
      *status = entry.status;
      return true;
    }
  }
  return false;
}

// Sets `kinds` to a single bit for a kind's own name, or to a group's mask. Single kinds are tried
// first, and the match is exact, case included.
bool readKinds(const std::string& name, uint32_t* kinds) {
  for (int kind = 0; kind < KIND_COUNT; ++kind) {
    if (name == requestKindName(static_cast<RequestKind>(kind))) {
      *kinds = 1u << kind;
      return true;
    }
  }
  for (const KindGroup& group : kKindGroups) {
    if (name == group.name) {
      *kinds = group.kinds;
      return true;
    }
  }
  return false;
}

// Returns false so that a caller can report and give up in one statement; `error` may be null.
bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// "kind", "kind*", "kind#K" or "kind#KxN".
bool readSelector(const std::string& text, FaultRule* rule, std::string* error) {
  const size_t mark = text.find_first_of("#*");
  const std::string name = text.substr(0, mark);
  if (!readKinds(name, &rule->kinds)) return fail(error, "unknown request kind \"" + name + "\"");
  // The defaults mean every occurrence: from the first on, with count 0 for no end. A bare kind
  // and "kind*" both keep them.
  rule->first = 1;
  rule->count = 0;
  if (mark == std::string::npos) return true;
  if (text[mark] == '*') {
    if (mark + 1 != text.size()) return fail(error, "nothing may follow \"*\"");
    return true;
  }
  const std::string occurrence = text.substr(mark + 1);
  const size_t times = occurrence.find('x');
  // Without an 'x', `times` is npos and substr takes the whole text. "#5x3" gives first 5 and
  // count 3; "#5" gives first 5 and count 1. A zero is refused, as occurrences count from 1 and a
  // count of 0 would mean all.
  if (!readNumber(occurrence.substr(0, times), 1, &rule->first)) {
    return fail(error, "occurrence after \"#\" must be a number from 1");
  }
  rule->count = 1;
  if (times != std::string::npos && !readNumber(occurrence.substr(times + 1), 1, &rule->count)) {
    return fail(error, "repeat count after \"x\" must be a number from 1");
  }
  return true;
}

// Checks the argument against the action's ArgumentRule before anything is stored, so the code
// further down can rely on a required value being there.
bool readAction(const std::string& text, FaultRule* rule, std::string* error) {
  const size_t equals = text.find('=');
  const std::string name = text.substr(0, equals);
  const bool hasArgument = equals != std::string::npos;
  const std::string argument = hasArgument ? text.substr(equals + 1) : std::string();
  const ActionName* found = nullptr;
  for (const ActionName& entry : kActionNames) {
    if (name == entry.name) found = &entry;
  }
  if (found == nullptr) return fail(error, "unknown action \"" + name + "\"");
  if (found->argument == ARG_NONE && hasArgument) {
    return fail(error, "action \"" + name + "\" takes no value");
  }
  if (found->argument == ARG_REQUIRED && !hasArgument) {
    return fail(error, "action \"" + name + "\" needs a value");
  }
  rule->action = found->action;
  // -1 stands for "no value given"; parsed numbers are never negative, so they cannot be mistaken
  // for it. BUSY is the status when a refusal names none.
  rule->value = -1;
  rule->status = STATUS_BUSY;
  if (found->action == FAULT_REFUSE) {
    if (hasArgument && !readStatus(argument, &rule->status)) {
      return fail(error, "unknown status \"" + argument + "\"");
    }
    return true;
  }
  if (found->action == FAULT_FLIP_BIT) {
    uint64_t bit = 0;
    if (hasArgument &&
        (!readNumber(argument, 0, &bit) || bit >= static_cast<uint64_t>(kFlipBitLimit))) {
      return fail(error, "bit of \"flip-bit\" must be a number from 0 to " +
                             std::to_string(kFlipBitLimit - 1));
    }
    // Without an argument this stores bit 0, not the -1 set above.
    rule->value = static_cast<int64_t>(bit);
    return true;
  }
  // Only actions with an optional or no argument get here without one; they keep the value -1.
  if (!hasArgument) return true;
  if (found->action == FAULT_AWAY && argument == "forever") {
    rule->value = kForever;
    return true;
  }
  // late-refuse=MS,STATUS: the status after the delay.
  std::string number = argument;
  if (found->action == FAULT_LATE_REFUSE) {
    // "late-refuse=200,ILLEGAL" splits into 200 ms and the status ILLEGAL; with no comma the whole
    // argument is the delay and the status stays BUSY.
    const size_t comma = argument.find(',');
    number = argument.substr(0, comma);
    if (comma != std::string::npos && !readStatus(argument.substr(comma + 1), &rule->status)) {
      return fail(error, "unknown status \"" + argument.substr(comma + 1) + "\"");
    }
  }
  uint64_t value = 0;
  // Noise and short-data must touch at least one byte, whereas "short=0" is accepted and keeps
  // none of the reply.
  const uint64_t minimum =
      found->action == FAULT_NOISE || found->action == FAULT_SHORT_DATA ? 1 : 0;
  if (!readNumber(number, minimum, &value)) {
    return fail(error, "value of \"" + name + "\" must be a number");
  }
  rule->value = static_cast<int64_t>(value);
  return true;
}

}  // namespace

bool parseFaultRule(const std::string& text, FaultRule* rule, std::string* error) {
  // Everything is parsed into a local copy, which reaches `rule` only on success; that is how a
  // bad rule leaves the caller's rule unchanged.
  FaultRule parsed;
  parsed.text = text;
  const std::string hangupAfter = "hangup-after=";
  // Tested before the colon is looked for, because this form has no selector and no colon.
  if (text.compare(0, hangupAfter.size(), hangupAfter) == 0) {
    uint64_t requests = 0;
    // The minimum of 1 matters because FaultPlan uses 0 for "never hang up".
    if (!readNumber(text.substr(hangupAfter.size()), 1, &requests)) {
      return fail(error, "hangup-after needs a number of requests from 1");
    }
    parsed.kinds = kAllKinds;
    parsed.action = FAULT_HANGUP_AFTER;
    parsed.value = static_cast<int64_t>(requests);
    *rule = parsed;
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return fail(error, "expected KIND[#K[xN]]:ACTION");
  if (!readSelector(text.substr(0, colon), &parsed, error)) return false;
  if (!readAction(text.substr(colon + 1), &parsed, error)) return false;
  // Can be checked only once both halves are known. One bit outside the mask is enough to refuse,
  // so "any:flip-bit" fails although it includes the three writes.
  if (parsed.action == FAULT_FLIP_BIT && (parsed.kinds & ~kDataFlashDataKinds) != 0) {
    return fail(error, "flip-bit hits only df-write, buf1-write and buf2-write");
  }
  *rule = parsed;
  return true;
}

void FaultPlan::add(const FaultRule& rule) {
  // Kept out of rules_, so match never returns it; a later hangup-after replaces an earlier one.
  if (rule.action == FAULT_HANGUP_AFTER) {
    hangupAfter_ = static_cast<uint64_t>(rule.value);
    return;
  }
  rules_.push_back(rule);
  // seen_ runs parallel to rules_: entry i counts for rule i, so both must grow together.
  seen_.push_back(0);
}

// The returned pointer points into rules_ and may dangle after the next add. `occurrence` may be
// null and is written only on a hit.
const FaultRule* FaultPlan::match(RequestKind kind, uint64_t* occurrence) {
  const FaultRule* hit = nullptr;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const FaultRule& rule = rules_[i];
    if ((rule.kinds & (1u << kind)) == 0) continue;
    const uint64_t seen = ++seen_[i];
    // With first 5 and count 3, the 5th to 7th requests give differences 0 to 2 and hit, while the
    // 8th gives 3 and misses. Testing seen >= first beforehand keeps the unsigned subtraction from
    // wrapping.
    const bool inRange = seen >= rule.first && (rule.count == 0 || seen - rule.first < rule.count);
    // The loop goes on after a hit instead of returning, so that later rules still count this
    // request; otherwise their occurrence numbers would depend on the rules before them.
    if (inRange && hit == nullptr) {
      hit = &rule;
      if (occurrence != nullptr) *occurrence = seen;
    }
  }
  return hit;
}
