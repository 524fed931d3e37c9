// The packer's half of archive_macho.h: it puts the archive into each slice's __LINKEDIT and
// writes the slice's ad-hoc signature again, and the check that recomputes every page hash.
#include <algorithm>

#include "launcher/config/archive_macho.h"
#include "launcher/config/archive_macho_blobs.h"
#include "launcher/platform/errors.h"

namespace palvorn::config::macho {

namespace {

constexpr std::size_t SIGNATURE_COMMAND_SIZE = 16;
constexpr std::uint32_t MH_EXECUTE = 2;
constexpr std::uint32_t CS_ADHOC = 0x2;
constexpr std::uint32_t CS_LINKER_SIGNED = 0x20000;
constexpr std::uint32_t CS_EXECSEG_MAIN_BINARY = 0x1;
constexpr std::uint32_t CODE_DIRECTORY_VERSION = 0x20400;  // with the executable segment
constexpr std::size_t CODE_DIRECTORY_HEADER = 88;
constexpr unsigned PAGE_SHIFT = 12;  // 4096-byte pages, as Apple's own tools hash them

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

Error refusal(const std::string& architecture, const std::string& reason) {
  return Error("cannot pack the " + architecture + " slice: " + reason);
}

// A new CodeDirectory as a linker writes one for an ad-hoc signature: no special slots, the
// __TEXT segment named as the executable segment. Its code hashes are filled in later.
std::string fresh_code_directory(const SliceLayout& layout, std::string_view identifier) {
  std::string cd(CODE_DIRECTORY_HEADER, '\0');
  write_be(cd, cd::MAGIC, CSMAGIC_CODEDIRECTORY, 4);
  write_be(cd, cd::VERSION, CODE_DIRECTORY_VERSION, 4);
  write_be(cd, cd::FLAGS, CS_ADHOC | CS_LINKER_SIGNED, 4);
  write_be(cd, cd::IDENT_OFFSET, CODE_DIRECTORY_HEADER, 4);
  cd[cd::HASH_SIZE] = 32;
  cd[cd::HASH_TYPE] = static_cast<char>(HASH_SHA256);
  write_be(cd, cd::EXEC_SEG_BASE, layout.text_offset, 8);
  write_be(cd, cd::EXEC_SEG_LIMIT, layout.text_size, 8);
  write_be(cd, cd::EXEC_SEG_FLAGS, layout.file_type == MH_EXECUTE ? CS_EXECSEG_MAIN_BINARY : 0, 8);
  cd.append(identifier);
  cd += '\0';
  write_be(cd, cd::HASH_OFFSET, cd.size(), 4);
  write_be(cd, cd::LENGTH, cd.size(), 4);
  return cd;
}

// `cd` resized for `code_limit` bytes in pages of 4096: everything before its code hashes
// (header, identifier, special slots) is kept, the code hashes are zero until hashed.
std::string resized_code_directory(std::string_view cd, std::uint64_t code_limit,
                                   const std::string& architecture) {
  const std::optional<CodeDirectory> fields = parse_code_directory(cd);
  if (!fields) throw refusal(architecture, "its code signature has a damaged CodeDirectory");
  if (hash_size(fields->hash_type) != fields->hash_size) {
    throw refusal(architecture, "its code signature uses a hash type this tool does not write");
  }
  if (fields->version >= 0x20100 && read_be(cd, cd::SCATTER_OFFSET, 4) != 0) {
    throw refusal(architecture, "its code signature uses scatter lists");
  }
  const std::uint64_t pages = (code_limit + (1u << PAGE_SHIFT) - 1) >> PAGE_SHIFT;
  if (code_limit > UINT32_MAX || pages > UINT32_MAX) {
    throw refusal(architecture, "the packed slice is too large for its code signature");
  }
  std::string out(cd.substr(0, fields->hash_offset));
  out.append(static_cast<std::size_t>(pages * fields->hash_size), '\0');
  write_be(out, cd::LENGTH, out.size(), 4);
  write_be(out, cd::CODE_SLOTS, pages, 4);
  write_be(out, cd::CODE_LIMIT, code_limit, 4);
  out[cd::PAGE_SIZE] = static_cast<char>(PAGE_SHIFT);
  if (fields->version >= 0x20300) write_be(out, cd::CODE_LIMIT_64, 0, 8);
  return out;
}

// Writes the page hashes of `image` (every byte before the signature) into `cd`.
void hash_pages(std::string& cd, std::string_view image) {
  const std::optional<CodeDirectory> fields = parse_code_directory(cd);
  const std::size_t page = std::size_t{1} << PAGE_SHIFT;
  for (std::uint64_t i = 0; i < fields->code_slots; ++i) {
    const std::string digest =
        page_hash(fields->hash_type, image.substr(static_cast<std::size_t>(i) * page, page));
    cd.replace(static_cast<std::size_t>(fields->hash_offset + i * fields->hash_size), digest.size(),
               digest);
  }
}

// The identifier of the slice's ad-hoc signature, or empty when it has none.
std::string signature_identifier(std::string_view slice) {
  const std::optional<SliceLayout> layout = parse_layout(slice);
  if (!layout || layout->signature_command == 0 ||
      layout->signature_offset + layout->signature_size > slice.size()) {
    return {};
  }
  const auto blobs =
      parse_superblob(slice.substr(static_cast<std::size_t>(layout->signature_offset),
                                   static_cast<std::size_t>(layout->signature_size)));
  if (!blobs) return {};
  for (const Blob& blob : *blobs) {
    if (blob.type != CSSLOT_CODEDIRECTORY) continue;
    if (const auto fields = parse_code_directory(blob.bytes)) return fields->identifier;
  }
  return {};
}

// The blobs that the slice's new signature starts from, and where the archive goes: where the
// old signature began, or at the end of an unsigned slice's __LINKEDIT, whose header then gains
// an LC_CODE_SIGNATURE command.
std::vector<Blob> signature_template(std::string& slice, SliceLayout& layout,
                                     std::string_view identifier, std::uint64_t& archive_at,
                                     const std::string& architecture) {
  const std::uint64_t linkedit_end = layout.linkedit_offset + layout.linkedit_size;
  if (layout.signature_command == 0) {
    if (layout.commands_end + SIGNATURE_COMMAND_SIZE > layout.content_start) {
      throw refusal(architecture,
                    "it has no code signature and no room for one in its load commands (link it "
                    "with -headerpad_max_install_names)");
    }
    layout.signature_command = static_cast<std::size_t>(layout.commands_end);
    write_le(slice, layout.signature_command, LC_CODE_SIGNATURE, 4);
    write_le(slice, layout.signature_command + 4, SIGNATURE_COMMAND_SIZE, 4);
    write_le(slice, 16, read_le(slice, 16, 4) + 1, 4);
    write_le(slice, 20, read_le(slice, 20, 4) + SIGNATURE_COMMAND_SIZE, 4);
    archive_at = linkedit_end;
    return {Blob{CSSLOT_CODEDIRECTORY, fresh_code_directory(layout, identifier)}};
  }
  if (layout.signature_offset + layout.signature_size != linkedit_end) {
    throw refusal(architecture, "its code signature does not end its __LINKEDIT segment");
  }
  auto blobs = parse_superblob(
      std::string_view(slice).substr(static_cast<std::size_t>(layout.signature_offset),
                                     static_cast<std::size_t>(layout.signature_size)));
  if (!blobs) throw refusal(architecture, "its code signature is damaged");
  bool has_code_directory = false;
  for (const Blob& blob : *blobs) {
    has_code_directory = has_code_directory || blob.type == CSSLOT_CODEDIRECTORY;
    if (blob.type == CSSLOT_SIGNATURESLOT && blob.bytes.size() > 8) {
      throw refusal(architecture,
                    "it is signed with a certificate; pack the unsigned launcher, then sign the "
                    "packed file");
    }
  }
  if (!has_code_directory) throw refusal(architecture, "its code signature has no CodeDirectory");
  archive_at = layout.signature_offset;
  return *blobs;
}

std::string pack_slice(std::string slice,
                       const std::function<std::string(std::uint64_t)>& make_archive,
                       std::string_view identifier) {
  std::optional<SliceLayout> layout = parse_layout(slice);
  const std::string architecture =
      architecture_name(slice.size() >= 8 ? static_cast<std::uint32_t>(read_le(slice, 4, 4)) : 0);
  if (!layout) throw refusal(architecture, "it is no 64-bit Mach-O image");
  if (layout->linkedit_command == 0) throw refusal(architecture, "it has no __LINKEDIT segment");
  if (layout->linkedit_offset + layout->linkedit_size != layout->image_end ||
      layout->image_end > slice.size()) {
    throw refusal(architecture, "its __LINKEDIT segment does not end the image");
  }
  std::uint64_t archive_at = 0;
  std::vector<Blob> blobs =
      signature_template(slice, *layout, identifier, archive_at, architecture);
  slice.resize(static_cast<std::size_t>(archive_at));
  slice += make_archive(archive_at);
  slice.resize(static_cast<std::size_t>(align_up(slice.size(), 16)), '\0');
  const std::uint64_t signature_at = slice.size();
  for (Blob& blob : blobs) {
    if (is_code_directory(blob.type)) {
      blob.bytes = resized_code_directory(blob.bytes, signature_at, architecture);
    }
  }
  const std::uint64_t signature_size = align_up(build_superblob(blobs).size(), 16);
  if (signature_at + signature_size > UINT32_MAX) {
    throw refusal(architecture, "the packed slice is too large for its code signature");
  }
  // The header is hashed with the rest of the first page, so it is final before hashing.
  write_le(slice, layout->signature_command + 8, signature_at, 4);
  write_le(slice, layout->signature_command + 12, signature_size, 4);
  const std::uint64_t linkedit_size = signature_at + signature_size - layout->linkedit_offset;
  const std::uint64_t segment_page = layout->cpu_type == CPU_TYPE_ARM64 ? 0x4000 : 0x1000;
  const std::size_t segment = layout->linkedit_command;
  write_le(slice, segment + 48, linkedit_size, 8);
  write_le(slice, segment + 32,
           std::max(read_le(slice, segment + 32, 8), align_up(linkedit_size, segment_page)), 8);
  for (Blob& blob : blobs) {
    if (is_code_directory(blob.type)) hash_pages(blob.bytes, slice);
  }
  std::string signature = build_superblob(blobs);
  signature.resize(static_cast<std::size_t>(signature_size), '\0');
  return slice + signature;
}

}  // namespace

std::string pack(std::string_view file,
                 const std::function<std::string(std::uint64_t)>& make_archive,
                 std::string_view identifier) {
  const std::optional<Slices> slices = parse_slices(file.substr(0, 4096), file.size());
  if (!slices) throw Error("not a Mach-O executable");
  if (!slices->universal) return pack_slice(std::string(file), make_archive, identifier);
  std::string name(identifier);
  for (const Slice& slice : slices->slices) {
    if (slice.offset + slice.size > file.size()) {
      throw Error("the universal table reaches past the end of the file");
    }
    const std::string own = signature_identifier(file.substr(slice.offset, slice.size));
    if (!own.empty()) {
      name = own;
      break;
    }
  }
  const std::size_t entry = slices->wide_table ? 32 : 20;
  std::string out(file.substr(0, 8 + slices->slices.size() * entry));
  for (std::size_t i = 0; i < slices->slices.size(); ++i) {
    const Slice& slice = slices->slices[i];
    const std::string packed =
        pack_slice(std::string(file.substr(static_cast<std::size_t>(slice.offset),
                                           static_cast<std::size_t>(slice.size))),
                   make_archive, name);
    if (slice.align > 20) throw Error("a universal slice asks for an alignment above 1 MiB");
    out.resize(static_cast<std::size_t>(align_up(out.size(), std::uint64_t{1} << slice.align)),
               '\0');
    const std::size_t at = 8 + i * entry;
    if (!slices->wide_table && out.size() + packed.size() > UINT32_MAX) {
      throw Error("the packed file is too large for its universal table");
    }
    write_be(out, at + 8, out.size(), slices->wide_table ? 8 : 4);
    write_be(out, at + (slices->wide_table ? 16 : 12), packed.size(), slices->wide_table ? 8 : 4);
    out += packed;
  }
  return out;
}

}  // namespace palvorn::config::macho
