// Mach-O executables, thin or universal (one slice per architecture behind a table): where a
// slice's program image ends, where its resource archive lies, and the ad-hoc code signature
// that covers the archive. A packed slice holds the archive at the end of its __LINKEDIT
// segment, right before the code signature, so that the signature's page hashes cover every
// byte of it. The archive's offsets count from the start of its slice, so a slice taken out of
// a universal file keeps a readable archive.
//
// The layouts are Apple's published formats: the Mach-O header and load commands are
// little-endian on x86_64 and arm64, the universal header and the code-signing blobs (the
// SuperBlob and its CodeDirectory) are big-endian. Only 64-bit little-endian slices are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/config/archive.h"
#include "launcher/config/byte_fields.h"

namespace palvorn::config::macho {

inline constexpr std::uint32_t CPU_TYPE_X86_64 = 0x01000007;
inline constexpr std::uint32_t CPU_TYPE_ARM64 = 0x0100000c;

// One architecture's image in the file.
struct Slice {
  std::uint32_t cpu_type = 0;
  std::uint32_t cpu_subtype = 0;
  std::uint64_t offset = 0;  // where the slice starts in the file
  std::uint64_t size = 0;    // its length: from the universal table, or the thin file's size
  std::uint32_t align = 0;   // log2 of its alignment in a universal file
};

// The universal header of a file, as read from its first bytes.
struct Slices {
  bool universal = false;
  bool wide_table = false;  // the 64-bit form of the universal table
  std::vector<Slice> slices;
};

// What the header and load commands of one slice say about its layout. Offsets count from the
// slice's start; a command's position is the offset of the command in the slice.
struct SliceLayout {
  std::uint32_t cpu_type = 0;
  std::uint32_t file_type = 0;
  std::uint64_t commands_end = 0;       // the header and the load commands end here
  std::uint64_t content_start = 0;      // the first section or data byte: room for commands ends
  std::uint64_t image_end = 0;          // the furthest byte that a segment or a table covers
  std::uint64_t linkedit_data_end = 0;  // the furthest byte of a table other than the signature
  std::size_t linkedit_command = 0;     // 0 when there is no __LINKEDIT segment
  std::uint64_t linkedit_offset = 0;
  std::uint64_t linkedit_size = 0;
  std::uint64_t text_offset = 0;  // the __TEXT segment, which the signature names
  std::uint64_t text_size = 0;
  std::size_t signature_command = 0;  // 0 when the slice carries no LC_CODE_SIGNATURE
  std::uint64_t signature_offset = 0;
  std::uint64_t signature_size = 0;
};

// The slices of a file from its first bytes `head` (at least 4096 of them, or the whole file),
// or absent when the file is neither a thin nor a universal Mach-O. A thin file is one slice
// of `file_size` bytes at offset 0. The table is not checked against the file's size.
std::optional<Slices> parse_slices(std::string_view head, std::uint64_t file_size);

// How many bytes from a slice's start parse_layout needs, read from its first 32; 0 when they
// are no 64-bit little-endian Mach-O header.
std::size_t layout_size(std::string_view header);

// The layout of a slice whose first bytes are `bytes` (at least layout_size of them), or absent
// when its header or load commands are no 64-bit little-endian Mach-O or are inconsistent.
std::optional<SliceLayout> parse_layout(std::string_view bytes);

// The extent of a thin or universal Mach-O file, or absent for other formats. In a universal
// file the slice of the running architecture is described (the first when none matches): its
// archive is the one every slice carries. A universal table that reaches past the file's end,
// or a slice that is shorter than its own image, gives an extent whose `end` exceeds its
// `content_end`, which readers take as a cut download.
std::optional<ImageExtent> image_extent(const std::filesystem::path& file);

// "x86_64", "arm64", or the CPU type in hexadecimal.
std::string architecture_name(std::uint32_t cpu_type);

// The packed form of the Mach-O file `file`: in every slice, `make_archive(offset)` (the
// archive bytes for that offset from the slice's start) is put at the end of __LINKEDIT, and
// the slice is ad-hoc signed again over every byte up to the new signature, with SHA-256
// hashes of 4096-byte pages. A slice's existing ad-hoc signature keeps its identifier, flags,
// special slots and other blobs; a slice without one gets a linker-style ad-hoc signature
// named by the identifier of another slice, or by `identifier`. Throws Error for a file it
// cannot pack so: not a 64-bit Mach-O, a signature made with a certificate, no room for
// the signature's load command.
std::string pack(std::string_view file,
                 const std::function<std::string(std::uint64_t)>& make_archive,
                 std::string_view identifier);

// The result of checking one slice's code signature.
struct SliceCheck {
  std::string architecture;
  std::uint64_t code_limit = 0;       // the bytes the main CodeDirectory covers
  std::uint64_t pages = 0;            // the page hashes recomputed and compared
  std::vector<std::string> problems;  // empty when the signature is sound and complete
};

// The load command that names a slice's code signature.
inline constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1d;

// Recomputes every page hash of every CodeDirectory of every slice, and checks that each
// covers every byte of its slice up to the signature and that no byte follows the signature.
// A universal table that reaches past the file or misaligns a slice is a problem of that
// slice. Throws Error when `file` is no Mach-O.
std::vector<SliceCheck> verify_signatures(std::string_view file);

}  // namespace palvorn::config::macho
