/*
 * Reads a file whole by streaming its buffer into a string, so no size is asked for up front; the
 * optional form turns either thrown Error into absence.
 */
#include "launcher/platform/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "launcher/platform/errors.h"

namespace palvorn::platform {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(std::string(std::strerror(errno)) + ": " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error("Could not read " + file.string());
  return std::move(out).str();
}

std::optional<std::string> read_file_if_readable(const std::filesystem::path& file) {
  try {
    return read_file(file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace palvorn::platform
