// Firmware transfer to the microcontroller's loader. The loader erases its
// flash when it sees the start request and then takes the image as numbered
// 128-byte packets, acknowledging each one with a 7-byte reply. Packets go
// strictly in order, one outstanding at a time.
#include "device/micro_update.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "base/utils.h"
#include "device/transfer_retry.h"
#include "firmware/micro_image.h"
#include "link/reply_check.h"
#include "link/transactions.h"
#include "protocol/frames.h"

namespace {

constexpr int32_t kEraseWaitMs = 2000;  // the loader erases its flash after the start request
constexpr int kRequestBuffer = 256;     // the 138-byte data request; also drain scratch
constexpr const RequestInfo& kMicroData = requestInfo(OP_MICRO_DATA);

}  // namespace

// The loader takes at most kMaxMicroPackets (245632 bytes); image bytes past
// that are never sent.
uint32_t microPacketCount(uint32_t size) {
  uint32_t count = size / kMicroPacketBytes + 1;
  if (size % kMicroPacketBytes != 0) ++count;
  return count > kMaxMicroPackets ? kMaxMicroPackets : count;
}

namespace {

// loadMicro's checks around `load`, which fills the image.
ResultCode loadChecked(const char* fileName, const std::function<ResultCode()>& load) {
  // What an earlier check held goes, whatever becomes of this one.
  letGoOfHeldMicroImage();
  // The driver's update-file setting reads "(null)" when no name followed the
  // mode letter; a file of that name is never what was meant.
  if (fileName == nullptr || std::strcmp(fileName, "(null)") == 0) {
    // The text is the tool's own and stable: scripts and stations match it.
    std::printf("Invalide filename: %s\r\n", "(null)");
    return kErrGeneric;
  }
  const ResultCode loaded = load();
  if (loaded != kResultOk) return loaded;
  // The loader erases the application as soon as the transfer starts: an
  // image without any firmware byte would leave the board with nothing but
  // fill to run.
  if (microImageDataBytes() == 0) {
    letGoOfHeldMicroImage();
    std::printf("***ERROR: No firmware data in MICRO file %s, update refused\n", fileName);
    return kErrGeneric;
  }
  return kResultOk;
}

}  // namespace

ResultCode loadMicro(const char* fileName, bool announce) {
  return loadChecked(fileName, [&] { return loadMicroImage(fileName, announce); });
}

ResultCode loadMicroFromBytes(const uint8_t* bytes, size_t size, const char* fileName,
                              bool announce) {
  return loadChecked(fileName,
                     [&] { return loadMicroImageFromBytes(bytes, size, fileName, announce); });
}

ResultCode updateMicro(RunAccount& account, const char* fileName) {
  std::printf(" === MICRO update ===\n");
  // The run checks the file before the port opens and sends what it read
  // then: a FIFO gives its bytes once, and a file replaced during the
  // reboot wait is not the file that was checked.
  if (!takeHeldMicroImage(fileName)) {
    const ResultCode loaded = loadMicro(fileName, true);
    // Sent once: the next update reads the file again.
    letGoOfHeldMicroImage();
    if (loaded != kResultOk) return loaded;
  }
  account.fileDigest(microImageFileDigest());
  account.fileFormat(microImageFormat());
  return flashMicro(account);
}

ResultCode flashMicro(RunAccount& account) {
  uint8_t request[kRequestBuffer];
  uint8_t reply[kReplyBufferSize] = {};

  // The loader answers nothing we wait for; a dead port shows at packet 0.
  const uint32_t count = microPacketCount(gMicroFilesize);
  // The console line counts packets, as it always has; the account counts
  // the bytes they carry.
  Progress progress;
  progress.label = "MICRO update";
  progress.total = static_cast<int64_t>(count) * kMicroPacketBytes;
  // The packets past the image's end, and the end of its last one, are fill.
  account.dataTotal(gMicroFilesize);
  sendString(kFrameMicroUpdateStart, sizeof kFrameMicroUpdateStart);
  account.progress(progress);
  mySleep(kEraseWaitMs);

  TransferRetries retries(account);
  uint32_t packet = 0;
  while (packet < count) {
    progress.shown = packet * 100 / count;
    account.progress(progress);
    const int length = buildMicroData(request, static_cast<uint16_t>(packet),
                                      gMicroImage + packet * kMicroPacketBytes);
    int32_t received = kMicroData.replyBytes;
    const ResultCode sent = sendCmd(request, length, reply, &received);
    if (sent != kResultOk) return sent;

    // Only the attempt that ends the transfer is reported. Packet 0 is never
    // repeated, and its failure ends the transfer without a report.
    const bool lastAttempt = retries.exhausted();
    if (isReplyOK(kMicroData, request, length, reply, received, lastAttempt)) {
      retries.unitSucceeded();
      const uint32_t at = packet * kMicroPacketBytes;
      const uint32_t imageBytes =
          at >= gMicroFilesize ? 0 : std::min<uint32_t>(gMicroFilesize - at, kMicroPacketBytes);
      account.unitDone(kMicroPacketBytes, imageBytes);
      account.sentData(gMicroImage + packet * kMicroPacketBytes, kMicroPacketBytes);
      ++packet;
      progress.done = static_cast<int64_t>(packet) * kMicroPacketBytes;
      continue;
    }
    if (lastAttempt || packet == 0) return kErrHardware;
    retries.retry(static_cast<int>(packet), request);
  }
  // Every packet is in: the last progress line always reads 100 (there is
  // at least one packet), and ends its line.
  progress.shown = 100;
  progress.padded = false;
  progress.end = '\n';
  account.progress(progress);
  return kResultOk;
}
