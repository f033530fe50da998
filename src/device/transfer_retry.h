// The retry rule shared by the two transfers that send numbered units and
// wait for each acknowledgement: the firmware packets and the DataFlash
// blocks. A unit gets at most 4 attempts (3 retries in a row), a whole
// transfer at most 31 retries; before each retry the line
// "Retrying #<unit> (try:<n>)\r\n" is printed and whatever the board still
// sends is drained, so that a late reply cannot be taken for the answer to
// the repeated unit.
#pragma once

#include <cstdint>

#include "report/run_account.h"

class TransferRetries {
 public:
  // Each retry is counted in `account` as a resend.
  explicit TransferRetries(RunAccount& account) : account_(account) {}

  // True when a failure of the current attempt ends the transfer: the unit
  // has already failed 3 times in a row, or the transfer has used all its 31
  // retries. Callers also use it as the "report this failure" flag, since
  // only the attempt that ends the transfer is reported.
  bool exhausted() const { return inARow_ > kMaxInARow || total_ > kMaxTotal; }

  // The current unit was acknowledged: the next unit starts with no failures.
  // The transfer's total is kept.
  void unitSucceeded() { inARow_ = 0; }

  // Counts a retry of `unitNumber`, prints the retry line and drains the port
  // into `scratch` (at least 11 bytes). Call only when !exhausted().
  void retry(int unitNumber, uint8_t* scratch);

  int inARow() const { return inARow_; }
  int total() const { return total_; }

 private:
  static constexpr int kMaxInARow = 2;  // a 3rd retry in a row is the last
  static constexpr int kMaxTotal = 30;  // the 31st retry of a transfer is the last
  RunAccount& account_;
  int inARow_ = 0;
  int total_ = 0;
};
