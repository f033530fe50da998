// The Telnet receive side of a network port (io/ioTelnet.h) on arbitrary
// server bytes, cut into arbitrary socket reads.
//
// Input: byte 0 seeds the read sizes, byte 1 says whether the session opened
// with its own requests; the rest is the stream from the server.
// Checks: the data and the answers do not depend on where the reads cut the
// stream (whole, byte by byte, seeded sizes); the data never outgrows the
// stream; up to the first byte that starts a real command, the data is the
// stream with each doubled 0xFF undoubled, computed apart; every answer is
// one three-byte option command; the parser's state after the stream is the
// same however it was cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "io/ioTelnet.h"

namespace {

struct Outcome {
  std::vector<uint8_t> data;
  std::vector<uint8_t> replies;
  bool inCommand = false;
  unsigned subnegotiations = 0;
  telnet::OptionState local[256];
  telnet::OptionState remote[256];
};

Outcome run(const uint8_t* stream, size_t size, bool opened, uint8_t seed, bool byteByByte) {
  telnet::Codec codec;
  Outcome out;
  if (opened) codec.start();
  uint32_t state = seed * 2654435761u + 1;
  size_t at = 0;
  while (at < size) {
    size_t chunk = size - at;
    if (byteByByte) {
      chunk = 1;
    } else if (seed != 0) {
      state = state * 1103515245u + 12345u;
      chunk = std::min(chunk, static_cast<size_t>(1 + (state >> 16) % 9));
    }
    codec.receive(stream + at, chunk, &out.data, &out.replies);
    at += chunk;
  }
  out.inCommand = codec.inCommand();
  out.subnegotiations = codec.subnegotiations();
  for (int option = 0; option < 256; ++option) {
    out.local[option] = codec.local(static_cast<uint8_t>(option));
    out.remote[option] = codec.remote(static_cast<uint8_t>(option));
  }
  return out;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.data != b.data || a.replies != b.replies || a.inCommand != b.inCommand ||
      a.subnegotiations != b.subnegotiations) {
    return false;
  }
  for (int option = 0; option < 256; ++option) {
    if (a.local[option] != b.local[option] || a.remote[option] != b.remote[option]) return false;
  }
  return true;
}

// The stream undoubled up to the first IAC that does not start a doubled
// 0xFF; written apart from the codec.
std::vector<uint8_t> undoubledPrefix(const uint8_t* stream, size_t size) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < size; ++i) {
    if (stream[i] != 0xFF) {
      out.push_back(stream[i]);
    } else if (i + 1 < size && stream[i + 1] == 0xFF) {
      out.push_back(0xFF);
      ++i;
    } else {
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const uint8_t seed = input[0];
  const bool opened = (input[1] & 1) != 0;
  const uint8_t* stream = input + 2;
  const size_t length = size - 2;

  const Outcome whole = run(stream, length, opened, 0, false);
  if (!same(whole, run(stream, length, opened, seed, false))) std::abort();
  if (!same(whole, run(stream, length, opened, 0, true))) std::abort();

  if (whole.data.size() > length) std::abort();
  const std::vector<uint8_t> prefix = undoubledPrefix(stream, length);
  if (whole.data.size() < prefix.size()) std::abort();
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (whole.data[i] != prefix[i]) std::abort();
  }
  if (whole.replies.size() % 3 != 0) std::abort();
  for (size_t i = 0; i < whole.replies.size(); i += 3) {
    const uint8_t verb = whole.replies[i + 1];
    if (whole.replies[i] != telnet::IAC || verb < telnet::WONT - 1 || verb > telnet::DONT) {
      std::abort();
    }
  }
  return 0;
}
