// The resource archive that a packaged executable carries after its program image.
//
// Layout, integers little-endian:
//   payload = head, index, data
//     head  = "PVRNHEAD", u32 format version, u32 entry count, u64 payload size
//     index = for each entry: u32 name length, the name (UTF-8, "/" separators), u64 size
//     data  = the entries' bytes, in index order
//   trailer = "PVRNTAIL", u32 format version, u32 reserved (zero), u64 payload offset, u64 payload
//   size,
//             the SHA-256 of the payload (32 bytes), "PVRNEND!"  -- 72 bytes
// The trailer follows the payload directly, but need not end the file: a code signature may
// follow it, so readers search for it near the end of the image's archive area. The payload
// offset counts from the image's start: a slice's start in a universal Mach-O file, else the
// file's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/config/file_region.h"

namespace palvorn::config {

inline constexpr std::uint32_t ARCHIVE_FORMAT_VERSION = 1;
inline constexpr std::size_t ARCHIVE_TRAILER_SIZE = 72;
// How far from the end of the file the trailer is looked for.
inline constexpr std::uint64_t ARCHIVE_SEARCH_WINDOW = 4u << 20;

struct ArchiveEntry {
  std::string name;  // relative, "/" separators
  std::string data;
};

// The archive bytes (payload and trailer) to append to a program image of `image_size` bytes.
// Throws Error for an unsafe or repeated entry name.
std::string build_resource_archive(const std::vector<ArchiveEntry>& entries,
                                   std::uint64_t image_size);

// True for a relative name of non-empty components separated by "/", none of them "." or
// "..", without a backslash, a colon or a NUL byte: a name that cannot leave the directory
// it is extracted into.
bool is_safe_entry_name(std::string_view name);

// The archive of one executable file, checked and held in memory.
class ResourceArchive {
 public:
  struct Entry {
    std::string name;
    std::size_t offset;  // into the payload
    std::size_t size;
  };

  // Absent when the file carries no archive. Throws Error with a clear message when the file
  // cannot be read or its archive is truncated, damaged or unsafe.
  static std::optional<ResourceArchive> open(const std::filesystem::path& file);

  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view data(const Entry& entry) const;

  // Writes every entry below `directory`, which must exist; owner-only files. Throws Error.
  void extract_to(const std::filesystem::path& directory) const;

 private:
  FileRegion payload_;
  std::vector<Entry> entries_;
};

// Where a program image lies in its file and where its archive may be. All are file offsets.
// An image whose `end` exceeds its `content_end` is cut short.
struct ImageExtent {
  std::uint64_t base = 0;  // the image's start (a slice's offset in a universal Mach-O file),
                           // which the archive trailer's payload offset counts from
  std::uint64_t end = 0;   // where the image ends, by its own headers
  // Where the file's own content for the image ends: the file size, the start of a Windows
  // signature (the certificate table, which is appended last), or a universal slice's end.
  std::uint64_t content_end = 0;
  // The bytes that may hold the archive; none when they are equal. After the image on ELF and
  // PE; between __LINKEDIT's tables and the code signature in a signed Mach-O slice.
  std::uint64_t archive_begin = 0;
  std::uint64_t archive_end = 0;
};

// The extent of an ELF, PE or Mach-O executable, or absent for other formats (an archive is
// then found by its trailer alone).
std::optional<ImageExtent> program_image_extent(const std::filesystem::path& file);

// The end of the program image for a PE file (the headers, the sections' raw data and the
// COFF symbol table), or absent for other formats. `signature_at`, when given, receives the
// offset of the certificate table when there is one.
std::optional<std::uint64_t> pe_image_end(const std::filesystem::path& file,
                                          std::uint64_t* signature_at = nullptr);

// The end of the program image for an ELF file (the furthest byte that its headers, segments
// and sections cover), or absent for other formats. Archives are appended at this offset.
std::optional<std::uint64_t> elf_image_end(const std::filesystem::path& file);

}  // namespace palvorn::config
