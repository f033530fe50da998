// The tool's check of a binary reply: the protocol's verdict, and on a bad
// reply the "***ERROR" line with both dumps that tells an engineer at the
// station what the board said.
#pragma once

#include <cstdint>

#include "protocol/requests.h"

// Judges a reply. Returns 1 when good, 0 when bad. On a bad reply with
// `report` nonzero prints "***ERROR: <message>\n" and dumps the request
// (requestLength bytes) and the reply (receivedLength bytes). `reply` must
// span at least 258 bytes: offset 2 + LEN is read whatever was received.
// expectedLength 0 turns the length check off. description null reads "ever".
int isBinCmdOK(const uint8_t* request, int32_t requestLength, const uint8_t* reply,
               int32_t receivedLength, int32_t expectedLength, const char* description,
               uint8_t report);

// isBinCmdOK for a request of the catalogue: the expected length, the
// description, the dump length and whether to print come from `info`.
// `finalAttempt` matters only for REPORT_LAST_ATTEMPT requests: it is whether
// a failure of this attempt ends the transfer.
int isReplyOK(const RequestInfo& info, const uint8_t* request, int32_t requestLength,
              const uint8_t* reply, int32_t receivedLength, bool finalAttempt = true);
