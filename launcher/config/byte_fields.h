// Fixed-width integer fields of binary formats, in either byte order: the resource archive, and
// the ELF, PE and Mach-O headers that say where a program image ends. Readers take the field at
// a byte offset that the caller has checked lies within `bytes`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace palvorn::config {

std::uint64_t read_le(std::string_view bytes, std::size_t at, int width);
std::uint64_t read_be(std::string_view bytes, std::size_t at, int width);
void write_le(std::string& bytes, std::size_t at, std::uint64_t value, int width);
void write_be(std::string& bytes, std::size_t at, std::uint64_t value, int width);
// Appends `value` as `width` little-endian bytes.
void append_le(std::string& bytes, std::uint64_t value, int width);

// Reads exactly `size` bytes at `offset` of `in` into `out`; false on a short read.
bool read_at(std::ifstream& in, std::uint64_t offset, std::size_t size, std::string& out);

}  // namespace palvorn::config
