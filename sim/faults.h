// Faults that the simulated board can be told to commit, and the plan that
// decides, request by request, which one applies.
//
// A rule names a kind of request, which occurrences of it are hit, and what
// the board does wrong with them:
//
//   rule      := "hangup-after=" N | selector ":" action
//   selector  := kind [ "*" | "#" K [ "x" N ] ]
//   action    := "silent" | "refuse" [ "=" status ] | "late-refuse=" MS [ "," status ]
//              | "bad-checksum" | "short" [ "=" N ] | "short-data" [ "=" N ]
//              | "noise" [ "=" N ] | "delay=" MS | "away=" ( MS | "forever" ) | "hangup"
//              | "flip-bit" [ "=" N ]
//
// Occurrences count from 1 and each rule counts for itself: "micro-data#5x3"
// hits the 5th, 6th and 7th OP_MICRO_DATA request the board receives,
// whatever other rules do. A kind alone, or followed by "*", hits every one.
// When several rules hit the same request the first one given wins.
//
// "flip-bit" is for the requests that carry DataFlash data (df-write,
// buf1-write, buf2-write) and is refused on a selector that names any other
// kind. N, from 0 to 8 * 135 - 1, counts bits through the request's data:
// byte N / 8, bit N % 8 from the least significant; on a request with fewer
// data bytes it is taken modulo 8 * (data bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/requests.h"
#include "request_kind.h"

enum FaultAction : int {
  FAULT_SILENT,        // request ignored: not carried out, no reply
  FAULT_REFUSE,        // not carried out; refusal with `status`
  FAULT_LATE_REFUSE,   // not carried out; refusal with `status`, `value` ms late
  FAULT_BAD_CHECKSUM,  // carried out; the reply's checksum (console: its letters) is wrong
  FAULT_SHORT,         // carried out; only the first `value` bytes of the reply (-1: all but one)
  FAULT_SHORT_DATA,    // carried out; a well-formed reply (LEN and checksum right) whose
                       // payload lacks its last `value` bytes (-1: one)
  FAULT_NOISE,         // carried out; `value` random bytes instead of the reply (-1: as long)
  FAULT_DELAY,         // carried out; the reply leaves `value` ms late
  FAULT_AWAY,          // the board resets: port locked for `value` ms (-1: for ever)
  FAULT_HANGUP,        // the line is hung up instead of an answer
  FAULT_HANGUP_AFTER,  // the line is hung up once `value` requests were answered
  FAULT_FLIP_BIT,      // carried out and acknowledged as usual, but bit `value` (default 0)
                       // of the request's data is stored inverted
};

struct FaultRule {
  std::string text;    // the rule as written, for reports
  uint32_t kinds = 0;  // bit (1 << kind) for every kind the rule hits
  uint64_t first = 1;  // first occurrence hit, counting from 1
  uint64_t count = 0;  // how many occurrences from `first` on; 0 for all
  FaultAction action = FAULT_SILENT;
  int64_t value = -1;  // byte count, ms, request count or bit; -1 default
  uint8_t status = 0;  // the refusal status of refuse and late-refuse
};

constexpr int64_t kForever = -1;  // FAULT_AWAY value: the board never comes back

// Bits of the largest DataFlash data a request carries (a full OP_DF_WRITE):
// FAULT_FLIP_BIT takes a bit number below it.
constexpr int64_t kFlipBitLimit = 8 * kDfMaxCount;

// Parses one rule. Returns true and fills `rule`; on a bad rule returns false,
// leaves `rule` as it was and puts a one-line reason into `error`.
bool parseFaultRule(const std::string& text, FaultRule* rule, std::string* error);

// The rules in force and their occurrence counters. Not thread-safe.
class FaultPlan {
 public:
  void add(const FaultRule& rule);

  // Counts one more request of `kind` for every rule and returns the first
  // rule that hits it, or null. `occurrence` receives that rule's count.
  const FaultRule* match(RequestKind kind, uint64_t* occurrence);

  // Requests after which the line hangs up; 0 for never.
  uint64_t hangupAfter() const { return hangupAfter_; }

  bool empty() const { return rules_.empty() && hangupAfter_ == 0; }

 private:
  std::vector<FaultRule> rules_;
  std::vector<uint64_t> seen_;
  uint64_t hangupAfter_ = 0;
};
