#include "device/transfer_retry.h"

#include <cstdio>

#include "base/run_record.h"
#include "link/transactions.h"

void TransferRetries::retry(int unitNumber, uint8_t* scratch) {
  ++total_;
  ++inARow_;
  recordResend();
  std::printf("Retrying #%d (try:%d)\r\n", unitNumber, inARow_);
  drainPort(scratch);
}
