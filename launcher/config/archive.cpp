#include "launcher/config/archive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "launcher/config/archive_macho.h"
#include "launcher/platform/errors.h"

namespace palvorn::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEAD_MAGIC("PVRNHEAD", 8);
constexpr std::string_view TAIL_MAGIC("PVRNTAIL", 8);
constexpr std::string_view END_MAGIC("PVRNEND!", 8);
constexpr std::size_t HEAD_SIZE = 24;
constexpr std::size_t DIGEST_SIZE = 32;

const char TRUNCATED[] =
    "The packaged resources are incomplete: the PalVorn executable is truncated. Download "
    "PalVorn again.";
const char DAMAGED[] =
    "The packaged resources are damaged: their checksum does not match. Download PalVorn again.";
const char INVALID[] =
    "The packaged resources are damaged: their index is invalid. Download PalVorn again.";
const char UNSAFE[] = "The packaged resources hold an unsafe file name. Download PalVorn again.";

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("The packaged resources could not be checked: SHA-256 is unavailable.");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Reads exactly `size` bytes at `offset`; false on a short read.
bool read_at(std::ifstream& in, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  return in.gcount() == static_cast<std::streamsize>(size);
}

struct Trailer {
  std::uint64_t position;  // of the trailer in the file
  std::uint64_t payload_offset;
  std::uint64_t payload_size;
  std::string digest;
};

// A well-formed trailer at `position`, or absent.
std::optional<Trailer> parse_trailer(std::string_view t, std::uint64_t position) {
  if (t.substr(0, 8) != TAIL_MAGIC || t.substr(ARCHIVE_TRAILER_SIZE - 8) != END_MAGIC) {
    return std::nullopt;
  }
  if (get_le(t, 8, 4) != ARCHIVE_FORMAT_VERSION) throw Error(INVALID);
  if (get_le(t, 12, 4) != 0) throw Error(INVALID);  // reserved: a later format's trailer
  return Trailer{position, get_le(t, 16, 8), get_le(t, 24, 8),
                 std::string(t.substr(32, DIGEST_SIZE))};
}

// The last well-formed trailer near `end`, at or after `begin`. The usual place, right before
// `end`, is looked at first; the window search finds one with a signature appended after it.
std::optional<Trailer> find_trailer(std::ifstream& in, std::uint64_t begin, std::uint64_t end) {
  std::string last;
  if (end - begin >= ARCHIVE_TRAILER_SIZE &&
      read_at(in, end - ARCHIVE_TRAILER_SIZE, ARCHIVE_TRAILER_SIZE, last)) {
    if (auto trailer = parse_trailer(last, end - ARCHIVE_TRAILER_SIZE)) return trailer;
  }
  const std::uint64_t start =
      std::max(begin, end > ARCHIVE_SEARCH_WINDOW ? end - ARCHIVE_SEARCH_WINDOW : 0);
  std::string window;
  if (!read_at(in, start, static_cast<std::size_t>(end - start), window)) {
    throw Error(TRUNCATED);
  }
  std::size_t pos = window.size();
  while (pos > 0) {
    pos = window.rfind(TAIL_MAGIC, pos - 1);
    if (pos == std::string::npos) return std::nullopt;
    if (pos + ARCHIVE_TRAILER_SIZE > window.size()) throw Error(TRUNCATED);
    const std::string_view t(window.data() + pos, ARCHIVE_TRAILER_SIZE);
    if (auto trailer = parse_trailer(t, start + pos)) return trailer;
  }
  return std::nullopt;
}

class IndexReader {
 public:
  explicit IndexReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t take(int width) {
    if (bytes_.size() - at_ < static_cast<std::size_t>(width)) throw Error(INVALID);
    const std::uint64_t value = get_le(bytes_, at_, width);
    at_ += static_cast<std::size_t>(width);
    return value;
  }
  std::string take_text(std::uint64_t size) {
    if (bytes_.size() - at_ < size) throw Error(INVALID);
    std::string text(bytes_.substr(at_, static_cast<std::size_t>(size)));
    at_ += static_cast<std::size_t>(size);
    return text;
  }
  std::size_t position() const { return at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::vector<ResourceArchive::Entry> parse_index(std::string_view payload) {
  if (payload.substr(0, HEAD_MAGIC.size()) != HEAD_MAGIC) throw Error(INVALID);
  IndexReader reader(payload.substr(HEAD_MAGIC.size()));
  if (reader.take(4) != ARCHIVE_FORMAT_VERSION) throw Error(INVALID);
  const std::uint64_t count = reader.take(4);
  if (reader.take(8) != payload.size()) throw Error(INVALID);
  std::vector<ResourceArchive::Entry> entries;
  std::vector<std::uint64_t> sizes;
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = reader.take_text(reader.take(4));
    if (!is_safe_entry_name(name) || !names.insert(name).second) throw Error(UNSAFE);
    sizes.push_back(reader.take(8));
    entries.push_back({std::move(name), 0, 0});
  }
  std::uint64_t offset = HEAD_MAGIC.size() + reader.position();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (sizes[i] > payload.size() - offset) throw Error(INVALID);
    entries[i].offset = static_cast<std::size_t>(offset);
    entries[i].size = static_cast<std::size_t>(sizes[i]);
    offset += sizes[i];
  }
  if (offset != payload.size()) throw Error(INVALID);
  return entries;
}

void write_entry(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::system_error(std::make_error_code(std::errc::io_error));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

std::string build_resource_archive(const std::vector<ArchiveEntry>& entries,
                                   std::uint64_t image_size) {
  std::set<std::string> names;
  std::string index;
  std::size_t data_size = 0;
  for (const ArchiveEntry& entry : entries) {
    if (!is_safe_entry_name(entry.name) || !names.insert(entry.name).second) {
      throw Error("Unsafe or repeated resource name: " + entry.name);
    }
    put_u32(index, static_cast<std::uint32_t>(entry.name.size()));
    index += entry.name;
    put_u64(index, entry.data.size());
    data_size += entry.data.size();
  }
  std::string payload(HEAD_MAGIC);
  put_u32(payload, ARCHIVE_FORMAT_VERSION);
  put_u32(payload, static_cast<std::uint32_t>(entries.size()));
  put_u64(payload, HEAD_SIZE + index.size() + data_size);
  payload += index;
  payload.reserve(payload.size() + data_size + ARCHIVE_TRAILER_SIZE);
  for (const ArchiveEntry& entry : entries) payload += entry.data;
  const std::uint64_t payload_size = payload.size();
  const std::string digest = sha256(payload);
  payload += TAIL_MAGIC;
  put_u32(payload, ARCHIVE_FORMAT_VERSION);
  put_u32(payload, 0);
  put_u64(payload, image_size);
  put_u64(payload, payload_size);
  payload += digest;
  payload += END_MAGIC;
  return payload;
}

std::optional<ResourceArchive> ResourceArchive::open(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(file, ec);
  if (!in || ec) {
    throw Error("Could not read the packaged resources from " + file.string() + ": " +
                (ec ? ec.message() : std::string("the file cannot be opened")) + ".");
  }
  const std::optional<ImageExtent> image = program_image_extent(file);
  if (image) {
    // The executable knows how long its own program image is: a shorter file is a download
    // that stopped early, even though no trailer says so.
    if (image->end > image->content_end) throw Error(TRUNCATED);
    // An executable without room for an archive carries nothing: the quick, common case.
    if (image->archive_begin == image->archive_end) return std::nullopt;
  }
  const std::optional<Trailer> trailer =
      image ? find_trailer(in, image->archive_begin, image->archive_end)
            : find_trailer(in, 0, file_size);
  if (!trailer) {
    // Bytes after our own image are an archive whose trailer is lost or damaged.
    if (image) throw Error(TRUNCATED);
    return std::nullopt;
  }
  const std::uint64_t base = image ? image->base : 0;
  const std::uint64_t payload_at = base + trailer->payload_offset;
  if (payload_at < base || payload_at > trailer->position ||
      trailer->position - payload_at != trailer->payload_size ||
      trailer->payload_size < HEAD_SIZE || (image && payload_at < image->archive_begin)) {
    throw Error(INVALID);
  }
  ResourceArchive archive;
  archive.payload_ =
      FileRegion::open(file, payload_at, static_cast<std::size_t>(trailer->payload_size));
  if (sha256(archive.payload_.bytes()) != trailer->digest) throw Error(DAMAGED);
  archive.entries_ = parse_index(archive.payload_.bytes());
  return archive;
}

std::string_view ResourceArchive::data(const Entry& entry) const {
  return payload_.bytes().substr(entry.offset, entry.size);
}

void ResourceArchive::extract_to(const fs::path& directory) const {
  for (const Entry& entry : entries_) {
    try {
      write_entry(directory / fs::path(entry.name), data(entry));
    } catch (const std::exception& e) {
      throw Error("Could not extract the packaged resources into " + directory.string() + ": " +
                  e.what() + ".");
    }
  }
}

std::optional<std::uint64_t> elf_image_end(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string header;
  if (!in || !read_at(in, 0, 64, header) ||
      header.substr(0, 4) !=
          "\x7f"
          "ELF") {
    return std::nullopt;
  }
  const bool is64 = header[4] == 2;
  if (header[5] != 1) return std::nullopt;  // big-endian images are not ours
  const int word = is64 ? 8 : 4;
  const std::uint64_t phoff = get_le(header, is64 ? 32 : 28, word);
  const std::uint64_t shoff = get_le(header, is64 ? 40 : 32, word);
  const std::uint64_t phentsize = get_le(header, is64 ? 54 : 42, 2);
  const std::uint64_t phnum = get_le(header, is64 ? 56 : 44, 2);
  const std::uint64_t shentsize = get_le(header, is64 ? 58 : 46, 2);
  std::uint64_t shnum = get_le(header, is64 ? 60 : 48, 2);
  if (phentsize > 256 || shentsize > 256) return std::nullopt;  // not an image we wrote
  // Entries shorter than the standard headers would have their fields read past their end.
  if ((phnum > 0 && phentsize < (is64 ? 56u : 32u)) ||
      ((shoff != 0 || shnum > 0) && shentsize < (is64 ? 64u : 40u))) {
    return std::nullopt;
  }
  std::uint64_t end = std::max<std::uint64_t>(is64 ? 64 : 52, phoff + phnum * phentsize);
  std::string table;
  if (shoff != 0 && shnum == 0 && read_at(in, shoff, static_cast<std::size_t>(shentsize), table)) {
    shnum = get_le(table, is64 ? 32 : 20, word);  // extended section numbering
  }
  end = std::max(end, shoff + shnum * shentsize);
  if (phnum > 0 && read_at(in, phoff, static_cast<std::size_t>(phnum * phentsize), table)) {
    for (std::uint64_t i = 0; i < phnum; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * phentsize);
      const std::uint64_t offset = get_le(table, at + (is64 ? 8 : 4), word);
      const std::uint64_t filesz = get_le(table, at + (is64 ? 32 : 16), word);
      end = std::max(end, offset + filesz);
    }
  }
  if (shnum > 0 && shnum < 65536 &&
      read_at(in, shoff, static_cast<std::size_t>(shnum * shentsize), table)) {
    for (std::uint64_t i = 0; i < shnum; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * shentsize);
      const std::uint64_t type = get_le(table, at + 4, 4);
      if (type == 8) continue;  // SHT_NOBITS occupies no file space
      const std::uint64_t offset = get_le(table, at + (is64 ? 24 : 16), word);
      const std::uint64_t size = get_le(table, at + (is64 ? 32 : 20), word);
      end = std::max(end, offset + size);
    }
  }
  return end;
}

std::optional<std::uint64_t> pe_image_end(const fs::path& file, std::uint64_t* signature_at) {
  std::ifstream in(file, std::ios::binary);
  std::string dos;
  if (!in || !read_at(in, 0, 64, dos) || dos.substr(0, 2) != "MZ") return std::nullopt;
  const std::uint64_t pe = get_le(dos, 0x3c, 4);
  std::string coff;
  if (!read_at(in, pe, 24, coff) || coff.substr(0, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  const std::uint64_t sections = get_le(coff, 6, 2);
  const std::uint64_t symbols_at = get_le(coff, 12, 4);
  const std::uint64_t symbol_count = get_le(coff, 16, 4);
  const std::uint64_t optional_size = get_le(coff, 20, 2);
  std::string optional;
  if (optional_size < 64 ||
      !read_at(in, pe + 24, static_cast<std::size_t>(optional_size), optional)) {
    return std::nullopt;
  }
  const std::uint64_t magic = get_le(optional, 0, 2);
  if (magic != 0x10b && magic != 0x20b) return std::nullopt;
  std::uint64_t end = get_le(optional, 60, 4);  // SizeOfHeaders
  std::string table;
  if (sections > 0 &&
      read_at(in, pe + 24 + optional_size, static_cast<std::size_t>(sections * 40), table)) {
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::size_t at = static_cast<std::size_t>(i * 40);
      end = std::max(end, get_le(table, at + 20, 4) + get_le(table, at + 16, 4));
    }
  }
  // The COFF symbol table and its string table, which unstripped images carry at the end.
  if (symbols_at != 0) {
    std::string size;
    const std::uint64_t strings_at = symbols_at + symbol_count * 18;
    end = std::max(
        end, read_at(in, strings_at, 4, size) ? strings_at + get_le(size, 0, 4) : strings_at + 4);
  }
  // The certificate table (a signature) is appended last and is not part of the image.
  const std::size_t directory = magic == 0x20b ? 112 : 96;
  if (signature_at && optional_size >= directory + 5 * 8) {
    const std::uint64_t offset = get_le(optional, directory + 4 * 8, 4);
    if (offset != 0 && get_le(optional, directory + 4 * 8 + 4, 4) != 0) *signature_at = offset;
  }
  return end;
}

std::optional<ImageExtent> program_image_extent(const fs::path& file) {
  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  if (std::optional<std::uint64_t> end = elf_image_end(file)) {
    return ImageExtent{0, *end, file_size, *end, std::max(*end, file_size)};
  }
  std::uint64_t signature_at = file_size;
  if (std::optional<std::uint64_t> end = pe_image_end(file, &signature_at)) {
    const bool signed_after_image = signature_at >= *end && signature_at < file_size;
    const std::uint64_t content_end = signed_after_image ? signature_at : file_size;
    return ImageExtent{0, *end, content_end, *end, std::max(*end, content_end)};
  }
  return macho::image_extent(file);
}

}  // namespace palvorn::config
