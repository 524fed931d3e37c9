/*
 * Reads and writes the big-endian code-signing structures: the SuperBlob, which indexes blobs by
 * slot type, and the CodeDirectory fields needed to recheck page hashes. build_superblob writes
 * the blobs back to back after the index, in the given order, in the same shape that
 * parse_superblob reads. Page hashes are SHA-1 or SHA-256, chosen by the directory's hash type.
 */
#include "launcher/config/archive_macho_blobs.h"

#include "launcher/config/archive_macho.h"
#include "launcher/util/digest.h"

namespace palvorn::config::macho {

namespace {
constexpr std::size_t SUPERBLOB_HEADER = 12;
constexpr std::size_t INDEX_ENTRY = 8;
}  // namespace

bool is_code_directory(std::uint32_t type) {
  // Besides the main CodeDirectory slot, slots 0x1000 to 0x1004 hold alternate CodeDirectories.
  return type == CSSLOT_CODEDIRECTORY || (type >= 0x1000 && type < 0x1005);
}

std::optional<std::vector<Blob>> parse_superblob(std::string_view signature) {
  if (signature.size() < SUPERBLOB_HEADER ||
      read_be(signature, 0, 4) != CSMAGIC_EMBEDDED_SIGNATURE) {
    return std::nullopt;
  }
  const std::uint64_t length = read_be(signature, 4, 4);
  const std::uint64_t count = read_be(signature, 8, 4);
  // The declared length must fit in the given bytes, and the index of 8-byte entries must fit in
  // that length.
  if (length > signature.size() || length < SUPERBLOB_HEADER ||
      count > (length - SUPERBLOB_HEADER) / INDEX_ENTRY) {
    return std::nullopt;
  }
  std::vector<Blob> blobs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = SUPERBLOB_HEADER + i * INDEX_ENTRY;
    const std::uint64_t offset = read_be(signature, entry + 4, 4);
    // Each blob's own length, read at its offset + 4, must be at least 8 and must fit inside the
    // SuperBlob.
    if (offset + 8 > length) return std::nullopt;
    const std::uint64_t size = read_be(signature, static_cast<std::size_t>(offset) + 4, 4);
    if (size < 8 || size > length - offset) return std::nullopt;
    blobs.push_back({static_cast<std::uint32_t>(read_be(signature, entry, 4)),
                     std::string(signature.substr(static_cast<std::size_t>(offset),
                                                  static_cast<std::size_t>(size)))});
  }
  return blobs;
}

std::string build_superblob(const std::vector<Blob>& blobs) {
  std::string out(SUPERBLOB_HEADER + blobs.size() * INDEX_ENTRY, '\0');
  write_be(out, 0, CSMAGIC_EMBEDDED_SIGNATURE, 4);
  write_be(out, 8, blobs.size(), 4);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    write_be(out, SUPERBLOB_HEADER + i * INDEX_ENTRY, blobs[i].type, 4);
    // A blob's offset is the output size before it is appended. For example, with two blobs the
    // first starts at 12 + 2 * 8 = 28.
    write_be(out, SUPERBLOB_HEADER + i * INDEX_ENTRY + 4, out.size(), 4);
    out += blobs[i].bytes;
  }
  // The total length is known only once every blob has been appended.
  write_be(out, 4, out.size(), 4);
  return out;
}

std::optional<CodeDirectory> parse_code_directory(std::string_view blob) {
  if (blob.size() < cd::BASE_SIZE || read_be(blob, cd::MAGIC, 4) != CSMAGIC_CODEDIRECTORY ||
      read_be(blob, cd::LENGTH, 4) != blob.size()) {
    return std::nullopt;
  }
  CodeDirectory fields;
  fields.version = static_cast<std::uint32_t>(read_be(blob, cd::VERSION, 4));
  fields.hash_offset = read_be(blob, cd::HASH_OFFSET, 4);
  fields.special_slots = read_be(blob, cd::SPECIAL_SLOTS, 4);
  fields.code_slots = read_be(blob, cd::CODE_SLOTS, 4);
  fields.code_limit = read_be(blob, cd::CODE_LIMIT, 4);
  fields.hash_size = static_cast<std::uint8_t>(blob[cd::HASH_SIZE]);
  fields.hash_type = static_cast<std::uint8_t>(blob[cd::HASH_TYPE]);
  fields.page_shift = static_cast<std::uint8_t>(blob[cd::PAGE_SIZE]);
  const std::uint64_t ident = read_be(blob, cd::IDENT_OFFSET, 4);
  const std::uint64_t special_bytes = fields.special_slots * fields.hash_size;
  // The special-slot hashes must lie before hash_offset and the code-slot hashes after it, inside
  // the blob, and the identifier must lie between the fixed fields and the special slots.
  if (fields.hash_offset > blob.size() || special_bytes > fields.hash_offset ||
      fields.code_slots * fields.hash_size > blob.size() - fields.hash_offset ||
      ident < cd::BASE_SIZE || ident >= fields.hash_offset - special_bytes) {
    return std::nullopt;
  }
  const std::string_view name = blob.substr(static_cast<std::size_t>(ident));
  fields.identifier = std::string(name.substr(0, name.find('\0')));
  return fields;
}

std::optional<std::uint8_t> hash_size(std::uint8_t hash_type) {
  if (hash_type == HASH_SHA1) return 20;
  if (hash_type == HASH_SHA256) return 32;
  return std::nullopt;
}

std::string page_hash(std::uint8_t hash_type, std::string_view data) {
  // Any type other than HASH_SHA1 is hashed with SHA-256.
  return hash_type == HASH_SHA1 ? util::sha1_raw(data) : util::sha256_raw(data);
}

}  // namespace palvorn::config::macho
