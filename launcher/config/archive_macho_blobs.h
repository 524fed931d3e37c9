// The code-signing blobs of a Mach-O slice, shared by the packer and the signature check: the
// embedded signature (a SuperBlob indexing its blobs by slot type) and the CodeDirectory, whose
// hashes cover the slice's pages and, in its special slots, the other blobs. Every field is
// big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn::config::macho {

inline constexpr std::uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;
inline constexpr std::uint32_t CSMAGIC_CODEDIRECTORY = 0xfade0c02;
inline constexpr std::uint32_t CSSLOT_CODEDIRECTORY = 0;
inline constexpr std::uint32_t CSSLOT_SIGNATURESLOT = 0x10000;
inline constexpr std::uint8_t HASH_SHA1 = 1;
inline constexpr std::uint8_t HASH_SHA256 = 2;

// Field offsets of a CodeDirectory. Those from SCATTER_OFFSET on exist from the version that
// introduced them (0x20100 scatter, 0x20200 team, 0x20300 64-bit limit, 0x20400 executable
// segment).
namespace cd {
inline constexpr std::size_t MAGIC = 0, LENGTH = 4, VERSION = 8, FLAGS = 12, HASH_OFFSET = 16,
                             IDENT_OFFSET = 20, SPECIAL_SLOTS = 24, CODE_SLOTS = 28,
                             CODE_LIMIT = 32, HASH_SIZE = 36, HASH_TYPE = 37, PAGE_SIZE = 39,
                             SCATTER_OFFSET = 44, CODE_LIMIT_64 = 56, EXEC_SEG_BASE = 64,
                             EXEC_SEG_LIMIT = 72, EXEC_SEG_FLAGS = 80;
inline constexpr std::size_t BASE_SIZE = 44;  // the fields every version has
}  // namespace cd

struct Blob {
  std::uint32_t type = 0;  // the slot: 0 the CodeDirectory, 0x1000 on alternate ones
  std::string bytes;       // the whole blob, its magic and length included
};

// The fields of a CodeDirectory that both sides read.
struct CodeDirectory {
  std::uint32_t version = 0;
  std::uint64_t hash_offset = 0;
  std::uint64_t special_slots = 0;
  std::uint64_t code_slots = 0;
  std::uint64_t code_limit = 0;
  std::uint8_t hash_size = 0;
  std::uint8_t hash_type = 0;
  std::uint8_t page_shift = 0;
  std::string identifier;
};

// True for the slots that hold a CodeDirectory: the main one and the alternates.
bool is_code_directory(std::uint32_t type);

// The blobs of an embedded signature, or absent when it is no well-formed SuperBlob.
std::optional<std::vector<Blob>> parse_superblob(std::string_view signature);
// A SuperBlob of `blobs` in their order.
std::string build_superblob(const std::vector<Blob>& blobs);

// The fields of a CodeDirectory blob, or absent when its magic, length or offsets are wrong
// (its hashes, special and code slots, must lie inside it).
std::optional<CodeDirectory> parse_code_directory(std::string_view blob);

// The digest size of a hash type this code computes, or absent for others.
std::optional<std::uint8_t> hash_size(std::uint8_t hash_type);
// The digest of `data` with a known hash type.
std::string page_hash(std::uint8_t hash_type, std::string_view data);

}  // namespace palvorn::config::macho
