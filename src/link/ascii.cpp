// The board's ASCII console exchange and the command-file reader.
//
// Console commands look like ">CCC:params" followed by a line end; the board
// answers "<CCC:..." with the same three letters in upper case, and a command
// whose first letter is W (a write) is acknowledged with "OK" right after the
// letters' colon: "<WXY:OK...". The reply is read with the 255-byte limit, so
// an exchange ends only once the line has stayed quiet for the read time-out.
#include "link/ascii.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_owner.h"
#include "base/utils.h"
#include "link/transactions.h"

namespace {

constexpr int32_t kAsciiReplyLimit = 255;         // read limit of every console reply
constexpr size_t kEchoBytes = 256;                // echo text: 255 characters and the zero
constexpr int kCommandFileLineChars = 254;        // one read of a command-file line
constexpr int kReplyLetters = 1;                  // command letters sit at positions 1 to 3
constexpr int kReplyAckFirst = 5;                 // "OK" of a W command at positions 5 and 6
constexpr const char kDelayKeyword[] = "@delay";  // a pause line of a command file

void printContext(const char* context) {
  if (context != nullptr) {
    std::printf(" --> %s\n", context);
  } else {
    std::printf("\n");
  }
}

// True when `reply` answers `command` (and acknowledges it for a W command).
// `reply` holds at least 8 defined bytes: sendCmd fills them with '#' before
// the exchange and the read ends the received bytes with a zero.
bool isAsciiCmdOK(const char* command, int32_t length, const uint8_t* reply, const char* context,
                  int verbose) {
  const CommandLetters named = commandLetters(command, length);
  const char* letters = named.at;
  const char* text = reinterpret_cast<const char*>(reply);

  bool ok = true;
  if (!replyNamesCommand(named, reply)) {
    ok = false;
    if (verbose != 0) {
      std::printf("\n***ERROR for command \"%c%c%c\", reply was for \"%c%c%c\" (%02X %02X %02X)\n",
                  letters[0], letters[1], letters[2], text[1], text[2], text[3], reply[1], reply[2],
                  reply[3]);
      std::printf("\treturn string = \"%s\"\n", text);
      std::printf("\treturn chars = \"%02X %02X %02X %02X %02X %02X %02X %02X\"\n", reply[0],
                  reply[1], reply[2], reply[3], reply[4], reply[5], reply[6], reply[7]);
      printContext(context);
    }
  }

  if (letters[0] == 'W' && (text[kReplyAckFirst] != 'O' || text[kReplyAckFirst + 1] != 'K')) {
    if (verbose != 0) {
      const unsigned char after = reply[kReplyAckFirst + 2];
      std::printf("\n***ERROR for command \"%c%c%c\", response=\"%c%c%c\"", letters[0], letters[1],
                  letters[2], text[kReplyAckFirst], text[kReplyAckFirst + 1],
                  std::isprint(after) ? static_cast<char>(after) : ' ');
      printContext(context);
    }
    return false;
  }
  return ok;
}

// Where the command of a command-file line ends: at the first character that
// is not printable (the line end included), or at a blank followed by another
// blank or by a character that is not printable. What follows is a comment.
size_t commandEnd(const char* line) {
  size_t i = 0;
  for (;; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (!std::isprint(c)) return i;
    if (c == ' ') {
      const unsigned char next = static_cast<unsigned char>(line[i + 1]);
      if (next == ' ' || !std::isprint(next)) return i;
    }
  }
}

// The decimal count of milliseconds after "@delay=", or `previous` when there
// is none. Counts beyond the int range are clamped to it.
int delayValue(const char* line, int previous) {
  static constexpr char kPrefix[] = "@delay=";
  if (std::strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) return previous;
  const char* digits = line + sizeof kPrefix - 1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(digits, &end, 10);
  if (end == digits) return previous;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

CommandLetters commandLetters(const char* command, int32_t length) {
  CommandLetters letters{};
  for (int i = 0; i < 3; ++i) {
    // The bytes of a short command beyond `length` must not be read.
    const int position = kReplyLetters + i;
    if (position < length) {
      letters.at[i] =
          static_cast<char>(std::toupper(static_cast<unsigned char>(command[position])));
    }
  }
  return letters;
}

bool replyNamesCommand(const CommandLetters& letters, const uint8_t* reply) {
  const char* text = reinterpret_cast<const char*>(reply);
  for (int i = 0; i < 3; ++i) {
    if (letters.at[i] == '\0' || letters.at[i] != text[kReplyLetters + i]) return false;
  }
  return true;
}

ResultCode sendAsciiCmd(const char* command, int32_t length, const char* context, int verbosity) {
  char echo[kEchoBytes];
  if (verbosity >= 2) {
    const size_t most = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t n = strnlen(command, most < kEchoBytes - 1 ? most : kEchoBytes - 1);
    std::memcpy(echo, command, n);
    echo[n] = '\0';
    nullTerminateSelf(echo);
    std::printf("CMD: \"%s\"   ===>   ", echo);
    std::fflush(stdout);
  }

  uint8_t reply[kAsciiReplyLimit + 1];
  int32_t received = kAsciiReplyLimit;
  const ResultCode sent =
      sendTextCmd(reinterpret_cast<const uint8_t*>(command), length, reply, &received);
  if (sent != kResultOk) return sent;

  ResultCode result = received > 0 ? kResultOk : kErrRead;
  if (!isAsciiCmdOK(command, length, reply, context, verbosity) && result == kResultOk) {
    result = kErrHardware;
  }

  if (verbosity >= 2) {
    size_t n = strnlen(reinterpret_cast<const char*>(reply), kEchoBytes - 1);
    std::memcpy(echo, reply, n);
    if (n > 0 && echo[n - 1] == '\r') --n;
    echo[n] = '\0';
    for (size_t i = 0; i < n; ++i) {
      if (echo[i] == '\r') echo[i] = '\n';
    }
    std::printf("ANS: \"%s\"\n", echo);
  }
  return result;
}

ResultCode readAndSendCommandFile(const char* path) {
  ResultCode result = kErrGeneric;
  int delayMs = 0;
  std::printf("Sending commands from file \"%s\"\n", path);
  const FileOwner file(std::fopen(path, "r"));
  if (!file) return kErrOpen;

  // Room for the longest read, the carriage return that ends a command placed
  // right after it, and the zero.
  char line[kCommandFileLineChars + 2];
  while (std::fgets(line, kCommandFileLineChars + 1, file.get()) != nullptr) {
    if (std::strncmp(line, kDelayKeyword, sizeof kDelayKeyword - 1) == 0) {
      delayMs = delayValue(line, delayMs);
      std::printf("=== Delay of %d ms...\n", delayMs);
      mySleep(delayMs);
    } else if (line[0] == '>') {
      const size_t end = commandEnd(line);
      line[end] = '\r';
      line[end + 1] = '\0';
      result = sendAsciiCmd(line, static_cast<int32_t>(end + 1), nullptr, 2);
      if (result != kResultOk) break;
    }
  }
  return result;
}
