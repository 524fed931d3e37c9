// The files that the local server serves (the bundle and the logos), kept in memory between
// requests while they are unchanged on disk. Every request still gets the file as it is on disk
// at that moment: a cheap look at its size, modification time and identity decides whether the
// kept copy is current, and a changed file is read again. A file modified in the last moments is
// read anew every time, because a second write within the file system's time granularity could
// keep both its size and its time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/platform/file_stamp.h"

namespace palvorn::server {

class FileCache {
 public:
  // The file's bytes as on disk now. Fails with Error carrying the file system's error and the
  // file's name. Thread-safe.
  std::shared_ptr<const std::string> read(const std::filesystem::path& file);

 private:
  struct Entry {
    platform::FileStamp stamp;
    std::shared_ptr<const std::string> bytes;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

// A file's bytes read whole, without the cache. Fails as `FileCache::read` does.
std::string read_file_now(const std::filesystem::path& file);

}  // namespace palvorn::server
