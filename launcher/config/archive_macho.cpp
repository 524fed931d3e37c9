/*
 * Reads Mach-O headers to learn where a slice's program image ends and where its resource archive
 * may lie. parse_slices turns the universal table into slices, or treats a thin file as one slice
 * at offset 0. layout_size then says how many bytes the header and load commands take, and
 * parse_layout runs LayoutReader over exactly those bytes. LayoutReader walks every load command,
 * widens image_end and linkedit_data_end by each segment and table it names, and tracks the lowest
 * content offset. image_extent chains these steps on the running architecture's slice and turns
 * slice-relative offsets into file offsets.
 */
#include "launcher/config/archive_macho.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace palvorn::config::macho {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr std::size_t HEADER_SIZE = 32;
constexpr std::size_t SEGMENT_SIZE = 72;
constexpr std::size_t SECTION_SIZE = 80;
// A universal file names a handful of architectures; more is another format with the same
// magic number.
constexpr std::uint64_t MAX_SLICES = 32;
// Load commands of an executable take a few kilobytes; this bounds a damaged header's claim.
constexpr std::uint64_t MAX_COMMANDS_SIZE = 16u << 20;

constexpr std::uint32_t LC_SYMTAB = 0x2;
constexpr std::uint32_t LC_DYSYMTAB = 0xb;
constexpr std::uint32_t LC_TWOLEVEL_HINTS = 0x16;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_DYLD_INFO = 0x22;
constexpr std::uint32_t LC_DYLD_INFO_ONLY = 0x80000022;
// Commands that name one table in __LINKEDIT by offset and size (linkedit_data_command).
constexpr std::uint32_t LINKEDIT_TABLES[] = {
    0x1e,        // LC_SEGMENT_SPLIT_INFO
    0x26,        // LC_FUNCTION_STARTS
    0x29,        // LC_DATA_IN_CODE
    0x2b,        // LC_DYLIB_CODE_SIGN_DRS
    0x2e,        // LC_LINKER_OPTIMIZATION_HINT
    0x36,        // LC_ATOM_INFO
    0x80000033,  // LC_DYLD_EXPORTS_TRIE
    0x80000034,  // LC_DYLD_CHAINED_FIXUPS
};

// Types 0x1, 0xc and 0x12 are the zero-fill section types; such sections have no file bytes, so
// their offset must not mark where content starts.
bool is_zero_fill(std::uint64_t section_flags) {
  const std::uint64_t type = section_flags & 0xff;
  return type == 0x1 || type == 0xc || type == 0x12;
}

// Walks the load commands and widens the layout by each table they name.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view bytes) : bytes_(bytes) {}

  // The header gives ncmds at offset 16 and sizeofcmds at offset 20. Each command must be at least
  // 8 bytes, a multiple of 8, and lie wholly inside the commands area. Any violation, or a command
  // that command() rejects, makes the layout absent.
  std::optional<SliceLayout> read() {
    layout_.cpu_type = static_cast<std::uint32_t>(read_le(bytes_, 4, 4));
    layout_.file_type = static_cast<std::uint32_t>(read_le(bytes_, 12, 4));
    const std::uint64_t count = read_le(bytes_, 16, 4);
    layout_.commands_end = HEADER_SIZE + read_le(bytes_, 20, 4);
    // Starting at the maximum lets the first table or section offset become the minimum; a slice
    // with none falls back to image_end below.
    content_start_ = UINT64_MAX;
    std::size_t at = HEADER_SIZE;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (at + 8 > layout_.commands_end) return std::nullopt;
      const std::uint64_t size = read_le(bytes_, at + 4, 4);
      if (size < 8 || size % 8 != 0 || at + size > layout_.commands_end) return std::nullopt;
      if (!command(at, static_cast<std::uint32_t>(read_le(bytes_, at, 4)), size)) {
        return std::nullopt;
      }
      at += static_cast<std::size_t>(size);
    }
    // The commands fill their area exactly, so one more can be put right after them.
    if (at != layout_.commands_end) return std::nullopt;
    if (layout_.signature_command != 0) {
      const std::uint64_t end = layout_.signature_offset + layout_.signature_size;
      // The signature must not start before any other table; its end then widens image_end.
      if (layout_.signature_offset < layout_.linkedit_data_end) return std::nullopt;
      layout_.image_end = std::max(layout_.image_end, end);
    }
    layout_.image_end = std::max({layout_.image_end, layout_.linkedit_data_end,
                                  static_cast<std::uint64_t>(layout_.commands_end)});
    // For example, with commands ending at 0x800 and the first section at 0x4000, content_start is
    // 0x4000, which leaves 0x3800 bytes for added commands. A table or section placed before
    // commands_end makes the layout absent.
    layout_.content_start = std::min(content_start_, layout_.image_end);
    if (layout_.content_start < layout_.commands_end) return std::nullopt;
    return layout_;
  }

 private:
  std::uint64_t u32(std::size_t at) const { return read_le(bytes_, at, 4); }

  // A table of `count` entries of `entry` bytes at `offset`, in __LINKEDIT.
  void table(std::uint64_t offset, std::uint64_t count, std::uint64_t entry) {
    // Unused fields hold offset 0 and count 0; skipping them keeps content_start from being
    // dragged down to 0.
    if (count == 0) return;
    layout_.linkedit_data_end = std::max(layout_.linkedit_data_end, offset + count * entry);
    content_start_ = std::min(content_start_, offset);
  }

  bool command(std::size_t at, std::uint32_t cmd, std::uint64_t size) {
    if (cmd == LC_SEGMENT_64) return segment(at, size);
    if (cmd == LC_SYMTAB && size >= 24) {
      // These are the symbol table (16-byte nlist_64 entries) and the string table, whose size is
      // given in bytes.
      table(u32(at + 8), u32(at + 12), 16);
      table(u32(at + 16), u32(at + 20), 1);
    } else if (cmd == LC_DYSYMTAB && size >= 80) {
      table(u32(at + 32), u32(at + 36), 8);   // table of contents
      table(u32(at + 40), u32(at + 44), 56);  // module table
      table(u32(at + 48), u32(at + 52), 4);   // referenced symbols
      table(u32(at + 56), u32(at + 60), 4);   // indirect symbols
      table(u32(at + 64), u32(at + 68), 8);   // external relocations
      table(u32(at + 72), u32(at + 76), 8);   // local relocations
    } else if ((cmd == LC_DYLD_INFO || cmd == LC_DYLD_INFO_ONLY) && size >= 48) {
      // There are five offset/size pairs at offsets 8 to 40 (rebase, bind, weak bind, lazy bind,
      // export), each sized in bytes.
      for (std::size_t field = 8; field < 48; field += 8)
        table(u32(at + field), u32(at + field + 4), 1);
    } else if (cmd == LC_TWOLEVEL_HINTS && size >= 16) {
      table(u32(at + 8), u32(at + 12), 4);
    } else if (cmd == LC_CODE_SIGNATURE) {
      // A short command, or a second code-signature command, rejects the whole slice.
      if (size < 16 || layout_.signature_command != 0) return false;
      layout_.signature_command = at;
      layout_.signature_offset = u32(at + 8);
      layout_.signature_size = u32(at + 12);
    } else if (std::find(std::begin(LINKEDIT_TABLES), std::end(LINKEDIT_TABLES), cmd) !=
                   std::end(LINKEDIT_TABLES) &&
               size >= 16) {
      table(u32(at + 8), u32(at + 12), 1);
    }
    return true;
  }

  bool segment(std::size_t at, std::uint64_t size) {
    if (size < SEGMENT_SIZE) return false;
    const std::uint64_t sections = u32(at + 64);
    // The section records follow the 72-byte segment command at 80 bytes each, so the command's
    // size must hold all of them.
    if (SEGMENT_SIZE + sections * SECTION_SIZE > size) return false;
    const std::string_view name = bytes_.substr(at + 8, 16);
    const std::uint64_t offset = read_le(bytes_, at + 40, 8);
    const std::uint64_t file_size = read_le(bytes_, at + 48, 8);
    // If offset + filesize wraps around, the segment is rejected, so image_end is never computed
    // from a wrapped value.
    if (offset + file_size < offset) return false;
    layout_.image_end = std::max(layout_.image_end, offset + file_size);
    // The 16-byte name need not end in a NUL. In that case find returns npos and substr keeps all
    // 16 bytes.
    if (name.substr(0, name.find('\0')) == "__LINKEDIT") {
      layout_.linkedit_command = at;
      layout_.linkedit_offset = offset;
      layout_.linkedit_size = file_size;
      // The segment's own start counts toward linkedit_data_end, so that value never lies below
      // __LINKEDIT, even when no table lies in it.
      layout_.linkedit_data_end = std::max(layout_.linkedit_data_end, offset);
    } else if (name.substr(0, name.find('\0')) == "__TEXT") {
      layout_.text_offset = offset;
      layout_.text_size = file_size;
    }
    // A segment at offset 0, such as one that includes the header, or one without file bytes, does
    // not bound the room for commands.
    if (file_size > 0 && offset > 0) content_start_ = std::min(content_start_, offset);
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::size_t section = at + SEGMENT_SIZE + static_cast<std::size_t>(i) * SECTION_SIZE;
      // In section_64 the file offset sits at byte 48 and the flags at byte 64.
      const std::uint64_t section_offset = u32(section + 48);
      if (section_offset != 0 && !is_zero_fill(u32(section + 64))) {
        content_start_ = std::min(content_start_, section_offset);
      }
    }
    return true;
  }

  std::string_view bytes_;
  SliceLayout layout_;
  std::uint64_t content_start_ = 0;
};

// Up to `size` bytes at `offset`; fewer where the file ends.
std::string read_up_to(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  // Clearing the stream resets the eof or fail state from an earlier short read; otherwise the
  // seek and read would do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  // gcount is the number of bytes actually read, so a read near the file's end returns a shorter
  // string.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// The slice that the running program is, or the first.
const Slice& own_slice(const Slices& slices) {
#if defined(__aarch64__)
  const std::uint32_t own = CPU_TYPE_ARM64;
#else
  const std::uint32_t own = CPU_TYPE_X86_64;
#endif
  // The wanted CPU type is fixed at compile time. parse_slices never yields an empty list, so
  // front() always has a slice.
  for (const Slice& slice : slices.slices) {
    if (slice.cpu_type == own) return slice;
  }
  return slices.slices.front();
}

}  // namespace

std::string architecture_name(std::uint32_t cpu_type) {
  if (cpu_type == CPU_TYPE_X86_64) return "x86_64";
  if (cpu_type == CPU_TYPE_ARM64) return "arm64";
  static const char digits[] = "0123456789abcdef";
  std::string name = "cpu 0x";
  // The type is printed as eight hex digits, most significant first; for example, 0x12 becomes
  // "cpu 0x00000012".
  for (int shift = 28; shift >= 0; shift -= 4) name += digits[(cpu_type >> shift) & 0xf];
  return name;
}

std::optional<Slices> parse_slices(std::string_view head, std::uint64_t file_size) {
  if (head.size() < 8) return std::nullopt;
  // A thin header's magic is read little-endian, while the universal header is big-endian.
  if (read_le(head, 0, 4) == MH_MAGIC_64) {
    if (head.size() < HEADER_SIZE) return std::nullopt;
    const auto cpu = static_cast<std::uint32_t>(read_le(head, 4, 4));
    const auto subtype = static_cast<std::uint32_t>(read_le(head, 8, 4));
    return Slices{false, false, {Slice{cpu, subtype, 0, file_size, 0}}};
  }
  const std::uint64_t magic = read_be(head, 0, 4);
  if (magic != FAT_MAGIC && magic != FAT_MAGIC_64) return std::nullopt;
  const bool wide = magic == FAT_MAGIC_64;
  const std::uint64_t count = read_be(head, 4, 4);
  const std::size_t entry = wide ? 32 : 20;
  // Entries are 20 bytes (32 in the wide form) after an 8-byte header, and the whole table must
  // lie in `head`. For example, two narrow slices need 48 bytes.
  if (count == 0 || count > MAX_SLICES || 8 + count * entry > head.size()) return std::nullopt;
  Slices slices{true, wide, {}};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + i * entry;
    Slice slice;
    slice.cpu_type = static_cast<std::uint32_t>(read_be(head, at, 4));
    slice.cpu_subtype = static_cast<std::uint32_t>(read_be(head, at + 4, 4));
    slice.offset = read_be(head, at + 8, wide ? 8 : 4);
    slice.size = read_be(head, at + (wide ? 16 : 12), wide ? 8 : 4);
    slice.align = static_cast<std::uint32_t>(read_be(head, at + (wide ? 24 : 16), 4));
    // Each slice must start after the table, and offset + size must not wrap around.
    if (slice.offset < 8 + count * entry || slice.offset + slice.size < slice.offset) {
      return std::nullopt;
    }
    slices.slices.push_back(slice);
  }
  return slices;
}

std::size_t layout_size(std::string_view header) {
  if (header.size() < HEADER_SIZE || read_le(header, 0, 4) != MH_MAGIC_64) return 0;
  const std::uint64_t commands = read_le(header, 20, 4);
  // A sizeofcmds over 16 MiB gives 0, which callers treat like a non-Mach-O header.
  if (commands > MAX_COMMANDS_SIZE) return 0;
  return HEADER_SIZE + static_cast<std::size_t>(commands);
}

std::optional<SliceLayout> parse_layout(std::string_view bytes) {
  const std::size_t need = layout_size(bytes);
  if (need == 0 || bytes.size() < need) return std::nullopt;
  return LayoutReader(bytes).read();
}

std::optional<ImageExtent> image_extent(const fs::path& file) {
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return std::nullopt;
  const std::optional<Slices> slices = parse_slices(read_up_to(in, 0, 4096), file_size);
  if (!slices) return std::nullopt;
  const Slice& slice = own_slice(*slices);
  ImageExtent extent;
  extent.base = slice.offset;
  extent.content_end = file_size;
  // A universal table that reaches past the end of the file describes a cut download.
  for (const Slice& each : slices->slices)
    extent.end = std::max(extent.end, each.offset + each.size);
  // When the universal table reaches past the file's end, only base and end are set. The archive
  // area stays empty (0, 0), and end exceeds content_end.
  if (extent.end > file_size) return extent;
  const std::string header = read_up_to(in, slice.offset, HEADER_SIZE);
  const std::size_t need = layout_size(header);
  if (need == 0) return std::nullopt;
  // When the slice's load commands would run past the file's end, the extent is marked as cut
  // short, with an empty archive area.
  if (slice.offset + need > file_size)
    return ImageExtent{slice.offset, slice.offset + need, file_size, 0, 0};
  const std::optional<SliceLayout> layout = parse_layout(read_up_to(in, slice.offset, need));
  if (!layout) return std::nullopt;
  extent.end = slice.offset + layout->image_end;
  if (slices->universal) extent.content_end = slice.offset + slice.size;
  if (layout->signature_command != 0) {
    extent.archive_end = slice.offset + layout->signature_offset;
    // Up to 15 bytes of alignment lie between the last table and the signature.
    const std::uint64_t gap = layout->signature_offset - layout->linkedit_data_end;
    // For example, tables that end at 0x9008 with the signature at 0x9010 leave a gap of 8, which
    // counts as alignment, so the area is empty at 0x9010. A gap of 16 or more opens the area from
    // the tables' end up to the signature.
    extent.archive_begin = gap < 16 ? extent.archive_end : slice.offset + layout->linkedit_data_end;
  } else {
    // An unsigned slice's area runs from the image's end to the end of its content; it is empty
    // when the content ends first.
    extent.archive_begin = extent.end;
    extent.archive_end = std::max(extent.end, extent.content_end);
  }
  return extent;
}

}  // namespace palvorn::config::macho
