// Where an ELF or a PE program image ends by its own headers, and the extent of any program
// image (the Mach-O one is archive_macho.cpp's), which tells where its archive may be.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "launcher/config/archive.h"
#include "launcher/config/archive_macho.h"
#include "launcher/config/byte_fields.h"

namespace palvorn::config {

namespace fs = std::filesystem;

// The result is the furthest of: the ELF header, the program header table, the section header
// table, every segment's file bytes, and every section that has file bytes. It is absent when the
// first 64 bytes are no little-endian ELF header. Tables that cannot be read are skipped rather
// than failing the call.
std::optional<std::uint64_t> elf_image_end(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header;
  if (!in || !read_at(in, 0, 64, header) ||
      header.substr(0, 4) !=
          "\x7f"
          "ELF") {
    return std::nullopt;
  }
  // Any class byte other than 2 is read as 32-bit, and the field offsets and word size follow from
  // that.
  const bool is64 = header[4] == 2;
  if (header[5] != 1) return std::nullopt;  // big-endian images are not ours
  const int word = is64 ? 8 : 4;
  const std::uint64_t phoff = read_le(header, is64 ? 32 : 28, word);
  const std::uint64_t shoff = read_le(header, is64 ? 40 : 32, word);
  const std::uint64_t phentsize = read_le(header, is64 ? 54 : 42, 2);
  const std::uint64_t phnum = read_le(header, is64 ? 56 : 44, 2);
  const std::uint64_t shentsize = read_le(header, is64 ? 58 : 46, 2);
  std::uint64_t shnum = read_le(header, is64 ? 60 : 48, 2);
  if (phentsize > 256 || shentsize > 256) return std::nullopt;  // not an image we wrote
  // Entries shorter than the standard headers would have their fields read past their end.
  if ((phnum > 0 && phentsize < (is64 ? 56u : 32u)) ||
      ((shoff != 0 || shnum > 0) && shentsize < (is64 ? 64u : 40u))) {
    return std::nullopt;
  }
  // The image reaches at least past its own ELF header (64 or 52 bytes) and past its program
  // header table.
  std::uint64_t end = std::max<std::uint64_t>(is64 ? 64 : 52, phoff + phnum * phentsize);
  std::string table;
  // When the section count is 0 but a table exists, the real count is the size field of the first
  // section header (byte 32 in 64-bit, 20 in 32-bit).
  if (shoff != 0 && shnum == 0 && read_at(in, shoff, static_cast<std::size_t>(shentsize), table)) {
    shnum = read_le(table, is64 ? 32 : 20, word);  // extended section numbering
  }
  // For example, a section table at 0x1000 with 10 entries of 64 bytes puts end at 0x1280 or
  // later.
  end = std::max(end, shoff + shnum * shentsize);
  if (phnum > 0 && read_at(in, phoff, static_cast<std::size_t>(phnum * phentsize), table)) {
    for (std::uint64_t i = 0; i < phnum; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * phentsize);
      const std::uint64_t offset = read_le(table, at + (is64 ? 8 : 4), word);
      const std::uint64_t filesz = read_le(table, at + (is64 ? 32 : 16), word);
      end = std::max(end, offset + filesz);
    }
  }
  // Counts of 65536 or more are not read entry by entry; the table's own extent was already
  // counted above.
  if (shnum > 0 && shnum < 65536 &&
      read_at(in, shoff, static_cast<std::size_t>(shnum * shentsize), table)) {
    for (std::uint64_t i = 0; i < shnum; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * shentsize);
      const std::uint64_t type = read_le(table, at + 4, 4);
      if (type == 8) continue;  // SHT_NOBITS occupies no file space
      const std::uint64_t offset = read_le(table, at + (is64 ? 24 : 16), word);
      const std::uint64_t size = read_le(table, at + (is64 ? 32 : 20), word);
      end = std::max(end, offset + size);
    }
  }
  return end;
}

// The end is the furthest of SizeOfHeaders, each section's raw data end, and the COFF symbol and
// string tables. The result is absent unless the file has "MZ", a "PE\0\0" signature at the offset
// stored at 0x3c, and a PE32 or PE32+ optional header magic.
std::optional<std::uint64_t> pe_image_end(const fs::path& file, std::uint64_t* signature_at) {
  std::ifstream in(file, std::ios::binary);
  std::string dos;
  if (!in || !read_at(in, 0, 64, dos) || dos.substr(0, 2) != "MZ") return std::nullopt;
  const std::uint64_t pe = read_le(dos, 0x3c, 4);
  std::string coff;
  if (!read_at(in, pe, 24, coff) || coff.substr(0, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  const std::uint64_t sections = read_le(coff, 6, 2);
  const std::uint64_t symbols_at = read_le(coff, 12, 4);
  const std::uint64_t symbol_count = read_le(coff, 16, 4);
  const std::uint64_t optional_size = read_le(coff, 20, 2);
  std::string optional;
  // An optional header shorter than 64 bytes cannot hold SizeOfHeaders, which is read at offset
  // 60.
  if (optional_size < 64 ||
      !read_at(in, pe + 24, static_cast<std::size_t>(optional_size), optional)) {
    return std::nullopt;
  }
  const std::uint64_t magic = read_le(optional, 0, 2);
  if (magic != 0x10b && magic != 0x20b) return std::nullopt;
  std::uint64_t end = read_le(optional, 60, 4);  // SizeOfHeaders
  std::string table;
  if (sections > 0 &&
      read_at(in, pe + 24 + optional_size, static_cast<std::size_t>(sections * 40), table)) {
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * 40);
      // Each section header is 40 bytes; offset 20 holds PointerToRawData and offset 16 holds
      // SizeOfRawData.
      end = std::max(end, read_le(table, at + 20, 4) + read_le(table, at + 16, 4));
    }
  }
  // The COFF symbol table and its string table, which unstripped images carry at the end.
  if (symbols_at != 0) {
    std::string size;
    // Symbols take 18 bytes each, and the string table follows them, starting with its own 4-byte
    // length. When that length cannot be read, only those 4 bytes are counted.
    const std::uint64_t strings_at = symbols_at + symbol_count * 18;
    end = std::max(
        end, read_at(in, strings_at, 4, size) ? strings_at + read_le(size, 0, 4) : strings_at + 4);
  }
  // The certificate table (a signature) is appended last and is not part of the image.
  const std::size_t directory = magic == 0x20b ? 112 : 96;
  // Data directories are 8 bytes each and start at 112 in PE32+ or 96 in PE32; entry 4 is the
  // certificate table. signature_at changes only when that entry has both a nonzero offset and a
  // nonzero size.
  if (signature_at && optional_size >= directory + 5 * 8) {
    const std::uint64_t offset = read_le(optional, directory + 4 * 8, 4);
    if (offset != 0 && read_le(optional, directory + 4 * 8 + 4, 4) != 0) *signature_at = offset;
  }
  return end;
}

// ELF is tried first, then PE, then Mach-O; a file whose size cannot be read has no extent.
std::optional<ImageExtent> program_image_extent(const fs::path& file) {
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  if (std::optional<std::uint64_t> end = elf_image_end(file)) {
    // When the file is shorter than the image, archive_end equals end, so the area is empty and
    // content_end < end marks the file as cut short.
    return ImageExtent{0, *end, file_size, *end, std::max(*end, file_size)};
  }
  // It defaults to the file size, so a PE without a certificate table has content up to the file's
  // end.
  std::uint64_t signature_at = file_size;
  if (std::optional<std::uint64_t> end = pe_image_end(file, &signature_at)) {
    // A certificate table bounds the content only if it starts at or after the image's end and
    // inside the file. For example, an image end of 0x5000, a signature at 0x6000 and a file of
    // 0x7000 give an archive area of 0x5000 to 0x6000.
    const bool signed_after_image = signature_at >= *end && signature_at < file_size;
    const std::uint64_t content_end = signed_after_image ? signature_at : file_size;
    return ImageExtent{0, *end, content_end, *end, std::max(*end, content_end)};
  }
  return macho::image_extent(file);
}

}  // namespace palvorn::config
