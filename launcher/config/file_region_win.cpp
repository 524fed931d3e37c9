// Windows reads the stretch into a buffer: the file stays open for writing by the updater, and
// a mapping would hold it.
#include <fstream>
#include <utility>

#include "launcher/config/file_region.h"
#include "launcher/platform/errors.h"

namespace palvorn::config {

// Reads the stretch into a freshly allocated buffer. An unopened file, a seek past the end or a
// short read all leave the stream failed or gcount short, and each throws. A size of zero returns
// an empty region without touching the file.
FileRegion FileRegion::open(const std::filesystem::path& file, std::uint64_t offset,
                            std::size_t size) {
  FileRegion region;
  if (size == 0) return region;
  std::ifstream in(file, std::ios::binary);
  region.buffer_.reset(new char[size]);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(region.buffer_.get(), static_cast<std::streamsize>(size));
  if (!in || in.gcount() != static_cast<std::streamsize>(size)) {
    throw Error("Could not read the packaged resources from " + file.string() + ".");
  }
  region.data_ = region.buffer_.get();
  region.size_ = size;
  return region;
}

void FileRegion::release() {
  buffer_.reset();
  data_ = nullptr;
  size_ = 0;
}

FileRegion::~FileRegion() { release(); }

FileRegion::FileRegion(FileRegion&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Frees the current buffer before taking over the other's. The self-check keeps a region from
// freeing itself.
FileRegion& FileRegion::operator=(FileRegion&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace palvorn::config
