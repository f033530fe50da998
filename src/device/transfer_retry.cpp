/*
 * Counts a retry and drains the port, but resends nothing itself.
 */
#include "device/transfer_retry.h"

#include <cstdio>

#include "link/transactions.h"

void TransferRetries::retry(int unitNumber, uint8_t* scratch) {
  ++total_;
  // Raised before printing, so the first retry shows try:1.
  ++inARow_;
  account_.resend();
  std::printf("Retrying #%d (try:%d)\r\n", unitNumber, inARow_);
  drainPort(scratch);
}
