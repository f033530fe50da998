#include "link/wire_trace.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_owner.h"
#include "base/settings.h"
#include "protocol/frames.h"
#include "protocol/requests.h"
#include "protocol/wire_text.h"

namespace {

constexpr const char* kTraceVariable = "BOARDCTL_TRACE";

FileOwner gTraceFile;  // open from the start of tracing to its end
std::string gTracePath;
bool gTraceLooked = false;  // the environment was read
std::chrono::steady_clock::time_point gTraceStart;

// A trace that cannot be written (a full disk, a file-size limit) is given
// up with one line on standard error; the run with the board goes on.
void checkWritten(bool written) {
  if (written && std::fflush(gTraceFile.get()) == 0) return;
  const int error = errno;
  gTraceFile.reset();  // whatever the close says, the trace is given up
  std::fflush(stdout);
  std::fprintf(stderr, "boardctl: cannot write the wire trace %s: %s; tracing stops\n",
               gTracePath.c_str(), std::strerror(error));
}

double secondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - gTraceStart).count();
}

bool isRequestFrame(const uint8_t* bytes, size_t count) {
  return count >= 8 && bytes[0] == STX && std::memcmp(bytes + 2, kRequestHeader, 4) == 0;
}

// A reply: STX LEN 03 00 xx STATUS ... CHECKSUM.
bool isReplyFrame(const uint8_t* bytes, size_t count) {
  return count >= 7 && bytes[0] == STX && bytes[2] == 0x03 && bytes[3] == 0x00;
}

}  // namespace

std::string traceNote(TraceDirection direction, const uint8_t* bytes, size_t count) {
  // A request coming back is an echo: a loop-back plug, a line in echo mode.
  // (A refusal looks alike up to its LEN, which is 4, and carries no opcode.)
  if (direction == TraceDirection::kReceived && isRequestFrame(bytes, count) && bytes[1] >= 5) {
    return "echo of " + traceNote(TraceDirection::kSent, bytes, count);
  }
  if (direction == TraceDirection::kSent && isRequestFrame(bytes, count)) {
    const uint8_t opcode = bytes[6];
    const RequestInfo* info = findRequest(opcode);
    char note[64];
    if (info == nullptr) {
      std::snprintf(note, sizeof note, "unknown opcode 0x%02X", opcode);
    } else if (opcode == OP_MICRO_DATA && count >= 9) {
      std::snprintf(note, sizeof note, "%s packet %u", info->name,
                    static_cast<unsigned>(microDataPacket(bytes)));
    } else if ((opcode == OP_DF_WRITE || opcode == OP_DF_READ) && count >= 13) {
      const DfRequestFields fields = dfRequestFields(bytes);
      std::snprintf(note, sizeof note, "%s 0x%08X count %u", info->name,
                    static_cast<unsigned>(fields.address), static_cast<unsigned>(fields.count));
    } else {
      return info->name;
    }
    return note;
  }
  if (direction == TraceDirection::kReceived && isReplyFrame(bytes, count)) {
    if (bytes[5] != STATUS_OK) return std::string("refused ") + statusReason(bytes[5]);
    return count == static_cast<size_t>(kAckBytes) ? "ack" : "reply";
  }
  return quotedText(bytes, count);
}

void startWireTraceFromEnvironment() {
  if (gTraceLooked) return;
  gTraceLooked = true;
  const char* path = std::getenv(kTraceVariable);
  if (path == nullptr || path[0] == '\0') return;
  gTraceFile.reset(std::fopen(path, "we"));
  if (!gTraceFile) {
    std::fprintf(stderr, "boardctl: cannot write the wire trace %s: %s\n", path,
                 std::strerror(errno));
    return;
  }
  gTracePath = path;
  gTraceStart = std::chrono::steady_clock::now();
  traceEvent(std::string("boardctl ") + version +
             " wire trace (TX: sent by boardctl, RX: received)");
}

bool wireTraceOn() { return static_cast<bool>(gTraceFile); }

void traceBytes(TraceDirection direction, const uint8_t* bytes, size_t count) {
  if (!gTraceFile) return;
  checkWritten(std::fprintf(gTraceFile.get(), "%13.6f %s %s | %s\n", secondsSinceStart(),
                            direction == TraceDirection::kSent ? "TX" : "RX",
                            hexText(bytes, count).c_str(),
                            traceNote(direction, bytes, count).c_str()) >= 0);
}

void traceEvent(const std::string& text) {
  if (!gTraceFile) return;
  checkWritten(
      std::fprintf(gTraceFile.get(), "%13.6f -- %s\n", secondsSinceStart(), text.c_str()) >= 0);
}

void stopWireTrace() {
  gTraceFile.reset();
  gTraceLooked = false;
}
