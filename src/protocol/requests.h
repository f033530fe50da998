// The binary requests of the board's controller and how the tool treats
// each one: the opcode, the request lengths the controller accepts, whether
// it answers, how long the answer is and how a bad answer is reported.
//
// Request:  STX LEN 03 00 01 04 OPCODE PARAMS... CHECKSUM
// Reply:    STX LEN 03 00 xx STATUS PAYLOAD...   CHECKSUM
// LEN counts the body (offsets 2 .. 1+LEN); the checksum is the 8-bit sum of
// the body and sits at offset 2+LEN. Multi-byte parameters are big-endian.
//
// Pure data: the tool and the simulated board read the same table, so the
// two cannot drift apart.
#pragma once

#include <cstdint>

constexpr uint8_t STX = 0x02;

// Fixed body header of every request (after STX and LEN).
constexpr uint8_t kRequestHeader[4] = {0x03, 0x00, 0x01, 0x04};

// Opcodes of the loader and the application.
constexpr uint8_t OP_MICRO_UPDATE_START = 0x01;  // loader erases its flash; no reply read
constexpr uint8_t OP_DF_BUFFER1_WRITE = 0x06;    // up to 132 bytes into DataFlash buffer 1
constexpr uint8_t OP_DF_BUFFER2_WRITE = 0x07;    // up to 132 bytes into DataFlash buffer 2
constexpr uint8_t OP_DF_BUFFER1_TO_PAGE = 0x08;  // program buffer 1 into a main-memory page
constexpr uint8_t OP_DF_BUFFER2_TO_PAGE = 0x09;  // program buffer 2 into a main-memory page
constexpr uint8_t OP_MICRO_DATA = 0x0A;          // one numbered 128-byte firmware packet
constexpr uint8_t OP_JUMP_TO_APP = 0x0B;         // start the application; no reply read
constexpr uint8_t OP_DF_WRITE = 0x81;            // write up to 135 bytes of DataFlash
constexpr uint8_t OP_DF_READ = 0x82;             // read up to 135 bytes of DataFlash
constexpr uint8_t OP_DF_PAGE_SIZE = 0x84;        // DataFlash page size, 16-bit
constexpr uint8_t OP_REBOOT = 0x88;              // application reboots into the loader
constexpr uint8_t OP_UPDATE_COMPLETE = 0x8A;     // end-of-run notice; no reply read
constexpr uint8_t OP_DF_STATUS = 0xE1;           // DataFlash status byte

// Reply status byte (offset 5).
enum Status : uint8_t {
  STATUS_OK = 1,
  STATUS_CHECKSUM = 2,
  STATUS_UNKNOWN_COMMAND = 3,
  STATUS_BAD_PARAMETERS = 4,
  STATUS_ABORTED = 5,
  STATUS_BUSY = 6,
  STATUS_HARDWARE = 7,
  STATUS_ILLEGAL_REQUEST = 8,
};

constexpr int kMicroPacketBytes = 128;              // image bytes per OP_MICRO_DATA
constexpr int kMicroDataFrameBytes = 138;           // whole OP_MICRO_DATA frame
constexpr uint32_t kMaxMicroPackets = 1919;         // the loader takes packets 0..1918
constexpr int kDfMaxCount = 135;                    // most bytes per OP_DF_WRITE / OP_DF_READ
constexpr int kDfBufferMaxCount = 132;              // most bytes per buffer write
constexpr int kMaxRequestBytes = 14 + kDfMaxCount;  // largest request: a full OP_DF_WRITE
constexpr int kAckBytes = 7;                        // plain acknowledgement
constexpr int kReplyOverhead = 8;                   // OP_DF_READ reply = count + 8

// The board's DataFlash: 8192 pages of 1056 bytes, addressed as one range of
// bytes from 0. An address at or past the end names no byte.
constexpr uint32_t kDataFlashPageBytes = 1056;
constexpr uint32_t kDataFlashPages = 8192;
constexpr uint32_t kDataFlashBytes = kDataFlashPageBytes * kDataFlashPages;  // 8,650,752

// Who prints a bad reply to a request.
enum FailureReport : uint8_t {
  REPORT_NEVER,         // the caller retries, and reports a give-up itself
  REPORT_ALWAYS,        // the reply check prints its message and both dumps
  REPORT_LAST_ATTEMPT,  // only the attempt that ends a retried transfer prints
};

// Reply lengths the reply check insists on, besides an exact count.
constexpr int32_t kAnyLength = 0;    // the length is not looked at
constexpr int32_t kAsReceived = -1;  // judged at the length that arrived: a short,
                                     // well-formed reply passes (the caller counts)

struct RequestInfo {
  uint8_t opcode;
  const char* name;         // as the simulator's traces and fault rules spell it
  uint8_t minLen;           // LEN bytes of a plausible request: fewest ...
  uint8_t maxLen;           // ... and most
  bool replies;             // whether the controller answers; the tool reads nothing if not
  int32_t replyBytes;       // read limit for the answer (OP_DF_READ: plus the count)
  int32_t expectedLength;   // an exact length, kAnyLength or kAsReceived
  const char* description;  // "when ..." of a failure report; null reads "ever"
  FailureReport report;
  uint8_t dumpBytes;  // request bytes a failure report shows; 0 for all
};

// Buffer writes carry no description: the page write names the half it sends.
inline constexpr RequestInfo kRequestCatalogue[] = {
    {OP_MICRO_UPDATE_START, "micro-start", 5, 5, false, 0, kAnyLength, nullptr, REPORT_NEVER, 0},
    {OP_MICRO_DATA, "micro-data", 135, 135, true, kAckBytes, kAckBytes,
     "sending flash data for micro", REPORT_LAST_ATTEMPT, 8},
    {OP_JUMP_TO_APP, "jump", 5, 5, false, 0, kAnyLength, nullptr, REPORT_NEVER, 0},
    {OP_UPDATE_COMPLETE, "complete", 5, 5, false, 0, kAnyLength, nullptr, REPORT_NEVER, 0},
    {OP_REBOOT, "reboot", 5, 5, false, 0, kAnyLength, nullptr, REPORT_NEVER, 0},
    // "writting FLASH": the text is the tool's own and stable: scripts and stations match it.
    {OP_DF_WRITE, "df-write", 11, 255, true, kAckBytes, kAsReceived, "writting FLASH", REPORT_NEVER,
     14},
    {OP_DF_READ, "df-read", 11, 11, true, kReplyOverhead, kAsReceived, "reading FLASH",
     REPORT_LAST_ATTEMPT, 14},
    {OP_DF_BUFFER1_WRITE, "buf1-write", 7, 255, true, kAckBytes, kAckBytes, nullptr, REPORT_ALWAYS,
     0},
    {OP_DF_BUFFER2_WRITE, "buf2-write", 7, 255, true, kAckBytes, kAckBytes, nullptr, REPORT_ALWAYS,
     0},
    {OP_DF_BUFFER1_TO_PAGE, "buf1-to-page", 7, 7, true, kAckBytes, kAckBytes,
     "Copying from FLASH buffer 1 to FLASH main memory\n", REPORT_ALWAYS, 0},
    {OP_DF_BUFFER2_TO_PAGE, "buf2-to-page", 7, 7, true, kAckBytes, kAckBytes,
     "Copying from FLASH buffer 2 to FLASH main memory\n", REPORT_ALWAYS, 0},
    {OP_DF_PAGE_SIZE, "page-size", 5, 5, true, 10, kAsReceived, "reading FLASH page size",
     REPORT_ALWAYS, 0},
    {OP_DF_STATUS, "df-status", 5, 5, true, 512, kAnyLength, nullptr, REPORT_ALWAYS, 0},
};

// The catalogue entry of `opcode`, or null for an opcode the controller does
// not know.
constexpr const RequestInfo* findRequest(uint8_t opcode) {
  for (const RequestInfo& info : kRequestCatalogue) {
    if (info.opcode == opcode) return &info;
  }
  return nullptr;
}

// The entry of an opcode known to be catalogued (checked at compile time
// where the call is a constant expression).
constexpr const RequestInfo& requestInfo(uint8_t opcode) { return *findRequest(opcode); }

namespace catalogue_check {
constexpr bool opcodesAreUnique() {
  for (const RequestInfo& a : kRequestCatalogue) {
    int seen = 0;
    for (const RequestInfo& b : kRequestCatalogue) seen += a.opcode == b.opcode ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(opcodesAreUnique(), "an opcode stands twice in the request catalogue");
}  // namespace catalogue_check
