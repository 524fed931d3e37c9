/*
 * Reads and writes unsigned integers of up to eight bytes at a byte offset, in little- or
 * big-endian order, and reads an exact byte range from a file stream. No function checks bounds;
 * each caller must keep `at + width` within the string.
 */
#include "launcher/config/byte_fields.h"

namespace palvorn::config {

std::uint64_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  // Walks from the highest byte down, so the bytes 34 12 at width 2 give 0x12, then 0x1234.
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint64_t read_be(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void write_be(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(width - 1 - i)] =
        static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void append_le(std::string& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

bool read_at(std::ifstream& in, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  // Clears the failbit left by an earlier short read; with it set, the seek and read would do
  // nothing and every later call would fail.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  // `out` keeps its full `size` even on a short read, so its tail is only meaningful when this
  // returns true.
  return in.gcount() == static_cast<std::streamsize>(size);
}

}  // namespace palvorn::config
