/*
 * Builds and reads a resource archive held in the executable file. Its payload is a head (magic,
 * version, entry count, total size), then a name-and-size index, then the entry bytes back to
 * back. A trailer follows with magic, version, a reserved zero, the payload's offset (written from
 * the image size), the payload size, the payload's SHA-256 and an end magic. ResourceArchive::open
 * looks for the trailer inside the archive region that program_image_extent reports, or near the
 * file's end when it reports none. It then checks the offsets and digest and parses the index into
 * entries that data and extract_to read. Entry names must pass is_safe_entry_name and be unique,
 * both when building and when reading.
 */
#include "launcher/config/archive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "launcher/config/archive_macho.h"
#include "launcher/config/byte_fields.h"
#include "launcher/platform/errors.h"

namespace palvorn::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEAD_MAGIC("PVRNHEAD", 8);
constexpr std::string_view TAIL_MAGIC("PVRNTAIL", 8);
constexpr std::string_view END_MAGIC("PVRNEND!", 8);
// The head's fixed bytes are 8 of magic, 4 of version, 4 of count and 8 of total size, which add
// up to 24.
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

// Returns the raw digest bytes rather than hex, so they compare directly with the digest stored in
// the trailer.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error("The packaged resources could not be checked: SHA-256 is unavailable.");
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// payload_offset is counted from the image base when there is an image and from the file's start
// otherwise, as open adds base to it.
struct Trailer {
  std::uint64_t position;  // of the trailer in the file
  std::uint64_t payload_offset;
  std::uint64_t payload_size;
  std::string digest;
};

// A well-formed trailer at `position`, or absent.
std::optional<Trailer> parse_trailer(std::string_view t, std::uint64_t position) {
  // Fields sit at fixed offsets: version at 8, reserved at 12, offset at 16, size at 24 and digest
  // from 32. A magic mismatch only means this is not a trailer, but once both magics match, a
  // wrong version or a nonzero reserved field is an error.
  if (t.substr(0, 8) != TAIL_MAGIC || t.substr(ARCHIVE_TRAILER_SIZE - 8) != END_MAGIC) {
    return std::nullopt;
  }
  if (read_le(t, 8, 4) != ARCHIVE_FORMAT_VERSION) throw Error(INVALID);
  if (read_le(t, 12, 4) != 0) throw Error(INVALID);  // reserved: a later format's trailer
  return Trailer{position, read_le(t, 16, 8), read_le(t, 24, 8),
                 std::string(t.substr(32, DIGEST_SIZE))};
}

// The last well-formed trailer near `end`, at or after `begin`. The usual place, right before
// `end`, is looked at first; the window search finds one with a signature appended after it.
std::optional<Trailer> find_trailer(std::ifstream& in, std::uint64_t begin, std::uint64_t end) {
  std::string last;
  // The fast path reads exactly one trailer's worth of bytes ending at end.
  if (end - begin >= ARCHIVE_TRAILER_SIZE &&
      read_at(in, end - ARCHIVE_TRAILER_SIZE, ARCHIVE_TRAILER_SIZE, last)) {
    if (auto trailer = parse_trailer(last, end - ARCHIVE_TRAILER_SIZE)) return trailer;
  }
  // The window spans at most ARCHIVE_SEARCH_WINDOW bytes before end and never starts before begin;
  // the end > window test keeps the unsigned subtraction from wrapping.
  const std::uint64_t start =
      std::max(begin, end > ARCHIVE_SEARCH_WINDOW ? end - ARCHIVE_SEARCH_WINDOW : 0);
  std::string window;
  if (!read_at(in, start, static_cast<std::size_t>(end - start), window)) {
    throw Error(TRUNCATED);
  }
  // The search runs backward, so the candidate nearest end wins. A candidate whose end magic does
  // not match is skipped and the search goes on before it. A tail magic too close to the window's
  // end to hold a whole trailer means the file is cut short.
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

// Reads the index's little-endian fields and texts in order and throws INVALID instead of reading
// past the end. Each check subtracts from the remaining size, so no sum can overflow.
class IndexReader {
 public:
  explicit IndexReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t take(int width) {
    if (bytes_.size() - at_ < static_cast<std::size_t>(width)) throw Error(INVALID);
    const std::uint64_t value = read_le(bytes_, at_, width);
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

// The first pass reads each name and size; the second lays the entries out back to back after the
// index. For example, with one entry named 'a' of size 5, the index takes 4+1+8=13 bytes after the
// 24-byte head, so the entry starts at 37 and the payload must be exactly 42 bytes.
std::vector<ResourceArchive::Entry> parse_index(std::string_view payload) {
  if (payload.substr(0, HEAD_MAGIC.size()) != HEAD_MAGIC) throw Error(INVALID);
  IndexReader reader(payload.substr(HEAD_MAGIC.size()));
  if (reader.take(4) != ARCHIVE_FORMAT_VERSION) throw Error(INVALID);
  const std::uint64_t count = reader.take(4);
  // The total size recorded in the head must equal the payload's actual length.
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
    // Each size is compared with what remains of the payload, so a huge size cannot wrap the
    // offset.
    if (sizes[i] > payload.size() - offset) throw Error(INVALID);
    entries[i].offset = static_cast<std::size_t>(offset);
    entries[i].size = static_cast<std::size_t>(sizes[i]);
    offset += sizes[i];
  }
  // No bytes may follow the last entry.
  if (offset != payload.size()) throw Error(INVALID);
  return entries;
}

// Creates the parent folders, writes the data whole, and restricts the file to owner read and
// write. The stream is closed before it is checked, so a failed final flush also throws.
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

// Rejects empty names, backslashes, colons and NUL bytes, then splits on '/' and rejects any
// empty, '.' or '..' segment, which also rules out leading, trailing or doubled slashes. For
// example 'a/b.txt' passes, while '/a', 'a//b' and 'a/../b' fail.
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

// The head records HEAD_SIZE plus the index plus the data as its total, the same figure
// parse_index checks. The digest covers the payload before the trailer is appended, and image_size
// fills the field that open reads as the payload's offset from the image base.
std::string build_resource_archive(const std::vector<ArchiveEntry>& entries,
                                   std::uint64_t image_size) {
  std::set<std::string> names;
  std::string index;
  std::size_t data_size = 0;
  for (const ArchiveEntry& entry : entries) {
    if (!is_safe_entry_name(entry.name) || !names.insert(entry.name).second) {
      throw Error("Unsafe or repeated resource name: " + entry.name);
    }
    append_le(index, entry.name.size(), 4);
    index += entry.name;
    append_le(index, entry.data.size(), 8);
    data_size += entry.data.size();
  }
  std::string payload(HEAD_MAGIC);
  append_le(payload, ARCHIVE_FORMAT_VERSION, 4);
  append_le(payload, static_cast<std::uint32_t>(entries.size()), 4);
  append_le(payload, HEAD_SIZE + index.size() + data_size, 8);
  payload += index;
  payload.reserve(payload.size() + data_size + ARCHIVE_TRAILER_SIZE);
  for (const ArchiveEntry& entry : entries) payload += entry.data;
  const std::uint64_t payload_size = payload.size();
  const std::string digest = sha256(payload);
  payload += TAIL_MAGIC;
  append_le(payload, ARCHIVE_FORMAT_VERSION, 4);
  append_le(payload, 0, 4);
  append_le(payload, image_size, 8);
  append_le(payload, payload_size, 8);
  payload += digest;
  payload += END_MAGIC;
  return payload;
}

// Throws if the file cannot be opened or sized. Otherwise returns no archive when the file carries
// none, and throws on a truncated, invalid or damaged archive.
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
  // payload_at < base catches wrap-around in the addition. The payload must end exactly where the
  // trailer starts, be at least a head long, and begin inside the archive region when there is
  // one.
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
  // The digest is checked before the index is parsed, so parse_index only ever sees bytes that
  // match the trailer.
  if (sha256(archive.payload_.bytes()) != trailer->digest) throw Error(DAMAGED);
  archive.entries_ = parse_index(archive.payload_.bytes());
  return archive;
}

// The entry's offset and size were range-checked against the payload by parse_index.
std::string_view ResourceArchive::data(const Entry& entry) const {
  return payload_.bytes().substr(entry.offset, entry.size);
}

// Writes the entries in index order. The first failure stops extraction with the directory and the
// cause in the message, and any files already written stay in place.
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

}  // namespace palvorn::config
