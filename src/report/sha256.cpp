/*
 * Wraps Nettle's SHA-256 as an incremental hash and feeds a file through it in 64 KiB pieces, so
 * memory use does not grow with the file. Failures come back as text in the result, not as
 * exceptions or a return code.
 */
#include "report/sha256.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/hex_text.h"

struct Sha256::State {
  sha256_ctx context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { sha256_init(&state_->context); }

// Defaulted here, not in the header: unique_ptr can delete State only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const uint8_t* bytes, size_t count) {
  sha256_update(&state_->context, count, bytes);
}

std::string Sha256::hex() const {
  // sha256_digest resets the context: a copy keeps this one going.
  sha256_ctx copy = state_->context;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&copy, sizeof digest, digest);
  return lowerHex(digest, sizeof digest);
}

FileDigest digestFile(const char* path) {
  FileDigest digest;
  struct stat status;
  if (stat(path, &status) != 0) {
    digest.problem = std::strerror(errno);
    return digest;
  }
  if (!S_ISREG(status.st_mode)) {
    digest.problem = S_ISFIFO(status.st_mode)  ? "a FIFO: not read ahead of the run"
                     : S_ISDIR(status.st_mode) ? "a folder"
                                               : "not a regular file: not read ahead of the run";
    return digest;
  }
  // Non-blocking, and checked again once open: the name may have become a
  // FIFO since the stat.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    digest.problem = std::strerror(errno);
    return digest;
  }
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    digest.problem = "not a regular file: not read ahead of the run";
    return digest;
  }
  Sha256 hash;
  uint8_t buffer[65536];
  int64_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The text is taken before close, which may change errno.
      digest.problem = std::strerror(errno);
      close(fd);
      return digest;
    }
    if (got == 0) break;
    hash.update(buffer, static_cast<size_t>(got));
    // Counting the bytes read, not taking st_size, keeps size and digest about the same bytes if
    // the file grows meanwhile.
    size += got;
  }
  close(fd);
  // Set only once the end was reached: a read that fails halfway leaves regular false and size -1.
  digest.regular = true;
  digest.size = size;
  digest.sha256 = hash.hex();
  return digest;
}
