/*
 * Keeps a flash image of kSize bytes behind one pointer, memory_, which leads either to a heap
 * vector filled with 0xFF or to a shared file mapping. Reads, writes and page programming go
 * through that pointer, so they work alike in both modes. Attaching shows the file's contents and
 * discards what was in memory, while detaching copies the mapped bytes back to the heap. The two
 * page buffers stay on the heap in either mode.
 */
#include "dataflash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

DataFlash::DataFlash() : owned_(kSize, 0xFF) {
  memory_ = owned_.data();
  buffers_[0].assign(kPageSize, 0xFF);
  buffers_[1].assign(kPageSize, 0xFF);
}

DataFlash::~DataFlash() { release(); }

// Leaves memory_ pointing into the unmapped range, so a caller that goes on using the object must
// repoint it.
void DataFlash::release() {
  if (mapping_ != nullptr) {
    msync(mapping_, kSize, MS_SYNC);
    munmap(mapping_, kSize);
    mapping_ = nullptr;
  }
}

bool DataFlash::attachFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open DataFlash file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info = {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = "DataFlash file " + path + " is not a regular file";
    close(fd);
    return false;
  }
  // Taken before ftruncate, whose extension reads as zeros, to know where the 0xFF fill starts. A
  // longer file keeps its length.
  const uint64_t oldSize = static_cast<uint64_t>(info.st_size);
  if (oldSize < kSize && ftruncate(fd, kSize) != 0) {
    *error = "cannot extend DataFlash file " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  void* mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved because close() may overwrite errno.
  const int mapError = errno;
  close(fd);  // the mapping keeps the file
  if (mapped == MAP_FAILED) {
    *error = "cannot map DataFlash file " + path + ": " + std::strerror(mapError);
    return false;
  }
  // Dropped only once the new mapping exists, so a failed attach leaves the current contents in
  // use.
  release();
  mapping_ = mapped;
  memory_ = static_cast<uint8_t*>(mapped);
  // The part the file did not hold yet reads as erased flash.
  if (oldSize < kSize) std::memset(memory_ + oldSize, 0xFF, kSize - oldSize);
  owned_.clear();
  owned_.shrink_to_fit();
  return true;
}

void DataFlash::detachFile() {
  if (mapping_ == nullptr) return;
  // Must precede release(), which unmaps the source.
  owned_.assign(memory_, memory_ + kSize);
  release();
  memory_ = owned_.data();
}

bool DataFlash::sync() {
  if (mapping_ == nullptr) return true;
  return msync(mapping_, kSize, MS_SYNC) == 0;
}

bool DataFlash::write(uint32_t address, const uint8_t* data, size_t count) {
  if (!inRange(address, count)) return false;
  if (count > 0) std::memcpy(memory_ + address, data, count);
  return true;
}

bool DataFlash::read(uint32_t address, uint8_t* out, size_t count) const {
  if (!inRange(address, count)) return false;
  if (count > 0) std::memcpy(out, memory_ + address, count);
  return true;
}

bool DataFlash::bufferWrite(int buffer, uint32_t offset, const uint8_t* data, size_t count) {
  // Testing offset first keeps the subtraction from wrapping.
  if (buffer < 1 || buffer > 2 || offset > kPageSize || count > kPageSize - offset) return false;
  if (count > 0) std::memcpy(buffers_[buffer - 1].data() + offset, data, count);
  return true;
}

bool DataFlash::bufferToPage(int buffer, uint32_t page) {
  if (buffer < 1 || buffer > 2 || page >= kPageCount) return false;
  std::memcpy(memory_ + page * kPageSize, buffers_[buffer - 1].data(), kPageSize);
  return true;
}
