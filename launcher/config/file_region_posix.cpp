/*
 * Maps the requested stretch of the file read-only, starting the mapping at the page boundary at
 * or below offset, because mmap needs a page-aligned file offset. The whole mapping is kept for
 * munmap, and data_ points at the requested first byte. A move hands the mapping over and empties
 * the source. release() unmaps and clears every field. A size of zero returns an empty region
 * without opening the file.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "launcher/config/file_region.h"
#include "launcher/platform/errors.h"

namespace palvorn::config {

FileRegion FileRegion::open(const std::filesystem::path& file, std::uint64_t offset,
                            std::size_t size) {
  FileRegion region;
  if (size == 0) return region;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error("Could not read the packaged resources from " + file.string() + ": " +
                std::strerror(errno) + ".");
  }
  // For example, with 4096-byte pages and offset 10000, start is 8192 and length is 1808 + size.
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::size_t length = static_cast<std::size_t>(offset - start) + size;
  int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
  flags |= MAP_POPULATE;  // one pass over the page cache instead of a fault per page
#endif
  void* mapping = ::mmap(nullptr, length, PROT_READ, flags, fd, static_cast<off_t>(start));
  // Saved before close(), which may change errno.
  const int error = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) {
    throw Error("Could not read the packaged resources from " + file.string() + ": " +
                std::strerror(error) + ".");
  }
  region.mapping_ = mapping;
  region.mapping_size_ = length;
  // Skips the bytes between the page boundary and the requested offset.
  region.data_ = static_cast<const char*>(mapping) + (offset - start);
  region.size_ = size;
  return region;
}

void FileRegion::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
  buffer_.reset();
  data_ = nullptr;
  size_ = 0;
}

FileRegion::~FileRegion() { release(); }

FileRegion::FileRegion(FileRegion&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      buffer_(std::move(other.buffer_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Releases this object's mapping before taking over the other's. The self-check keeps a region
// from unmapping itself.
FileRegion& FileRegion::operator=(FileRegion&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    buffer_ = std::move(other.buffer_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace palvorn::config
