/*
 * Hands out the file's bytes and hashes each one once, as it leaves the stream. Peeked bytes wait
 * in ahead_, and both next() and readRest() drain them before reading the stream again. Single
 * bytes gather in pending_ and reach the digest in blocks.
 */
#include "firmware/firmware_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

int FirmwareSource::next() {
  if (aheadAt_ < ahead_.size()) {
    ++taken_;
    return ahead_[aheadAt_++];
  }
  const int c = readByte();
  if (c >= 0) ++taken_;
  return c;
}

const std::vector<uint8_t>& FirmwareSource::peekFirstLine(size_t limit) {
  bool leading = true;  // still in the line ends before the first line
  for (size_t at = 0; at < limit; ++at) {
    if (at == ahead_.size()) {
      const int c = readByte();
      if (c < 0) break;
      ahead_.push_back(static_cast<uint8_t>(c));
    }
    const uint8_t byte = ahead_[at];
    // In "\r\n:00\n" the first two bytes count as leading, so only the last line feed stops the
    // look.
    if (byte == '\n' && !leading) break;
    leading = leading && (byte == '\r' || byte == '\n');
  }
  return ahead_;
}

bool FirmwareSource::readRest(size_t bound, std::vector<uint8_t>* bytes) {
  bytes->assign(ahead_.begin() + static_cast<std::ptrdiff_t>(aheadAt_), ahead_.end());
  aheadAt_ = ahead_.size();
  flushDigest();  // the bytes read one by one come first
  uint8_t chunk[65536];
  while (bytes->size() <= bound) {
    // The one byte past the bound shows the excess: with bound 10 and 4 bytes peeked, at most 7
    // are read.
    const size_t wanted = std::min(sizeof chunk, bound + 1 - bytes->size());
    const size_t read = std::fread(chunk, 1, wanted, file_);
    // Peeked bytes were already hashed by readByte(), so only the chunk is added.
    digest_->update(chunk, read);
    bytes->insert(bytes->end(), chunk, chunk + read);
    if (read < wanted) break;
  }
  taken_ += bytes->size();
  if (std::ferror(file_) && error_.empty()) {
    error_ = std::string("read failed (") + std::strerror(errno) + ")";
  }
  return error_.empty();
}

int FirmwareSource::readByte() {
  if (!error_.empty()) return -1;
  const int c = std::getc(file_);
  if (c == EOF) {
    if (std::ferror(file_)) error_ = std::string("read failed (") + std::strerror(errno) + ")";
    return -1;
  }
  hash(static_cast<uint8_t>(c));
  return c;
}

void FirmwareSource::hash(uint8_t byte) {
  pending_[pendingCount_++] = byte;
  if (pendingCount_ == sizeof pending_) flushDigest();
}

void FirmwareSource::flushDigest() {
  digest_->update(pending_, pendingCount_);
  pendingCount_ = 0;
}
