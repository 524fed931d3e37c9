// A read-only view of one stretch of a file: mapped into memory on POSIX, so that checking and
// extracting a large packaged resource costs no copy and no page-by-page faults; read into a
// buffer elsewhere. Move-only; the view lives as long as the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace palvorn::config {

class FileRegion {
 public:
  // `size` bytes of `file` from `offset`, which must lie within the file. Throws Error.
  static FileRegion open(const std::filesystem::path& file, std::uint64_t offset, std::size_t size);

  FileRegion() = default;
  ~FileRegion();
  FileRegion(FileRegion&& other) noexcept;
  FileRegion& operator=(FileRegion&& other) noexcept;
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;

  std::string_view bytes() const { return {data_, size_}; }

 private:
  void release();

  void* mapping_ = nullptr;  // the whole mapping (page-aligned), when mapped
  std::size_t mapping_size_ = 0;
  std::unique_ptr<char[]> buffer_;  // when read instead
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace palvorn::config
