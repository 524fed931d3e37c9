#include "launcher/server/file_cache.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "launcher/platform/errors.h"

namespace palvorn::server {
namespace {

// How recent a modification must be for the stamp not to be trusted: well above the coarsest
// time granularity of the file systems in use (ext4 and NTFS take the time of a write from a
// clock that ticks in milliseconds; FAT keeps two seconds).
constexpr std::int64_t RECENT_NS = 3'000'000'000;

}  // namespace

// The message names the file, never the request path (which carries the secret).
std::string read_file_now(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) throw Error(std::string(std::strerror(errno)) + ": " + file.string());
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error("Could not read " + file.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // One read for the whole file: a file that shrank meanwhile yields what is there.
  in.read(bytes.data(), size);
  if (in.bad()) throw Error("Could not read " + file.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::shared_ptr<const std::string> FileCache::read(const std::filesystem::path& file) {
  const auto before = platform::file_stamp(file);
  if (before) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(file);
    if (it != entries_.end() && it->second.stamp == *before) return it->second.bytes;
  }
  auto bytes = std::make_shared<const std::string>(read_file_now(file));
  // Kept only when nothing changed during the read and the stamp can be trusted next time.
  const auto after = platform::file_stamp(file);
  std::lock_guard<std::mutex> lock(mutex_);
  if (before && after == before &&
      platform::file_clock_now_ns() - before->modified_ns > RECENT_NS) {
    entries_[file] = Entry{*before, bytes};
  } else {
    entries_.erase(file);
  }
  return bytes;
}

}  // namespace palvorn::server
