// SHA-256 digests of the files a run sends and of the bytes a transfer
// moves, for the run record. The hashing is Nettle's (libnettle, which every
// Debian system with apt already has), not our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const uint8_t* bytes, size_t count);
  // The digest of everything given so far, as 64 lower-case hexadecimal
  // digits. The hash may go on taking bytes after it.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a run can tell of one of its input files without disturbing it.
struct FileDigest {
  bool regular = false;  // a regular file: size and sha256 hold
  int64_t size = -1;
  std::string sha256;   // empty unless regular and read whole
  std::string problem;  // why nothing could be told ("" when regular and read)
};

// Reads the regular file `path` whole and hashes it. A FIFO, a device or a
// folder is not opened for reading (a FIFO would lose its bytes to the hash
// and block its writer): it gets regular = false and a problem text.
FileDigest digestFile(const char* path);
