// The verified update download: the file that an UpdateStatus announces is streamed to disk in
// 1 MiB chunks while its SHA-256 is computed, and kept only when its size and digest match the
// manifest. On every failure the destination file is removed before the error goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>

#include "launcher/net/http.h"
#include "launcher/update/update_check.h"

namespace palvorn::update {

inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 1048576;
inline constexpr double DOWNLOAD_TIMEOUT_SECONDS = 30;

struct DownloadOptions {
  // Packaged runs refuse a status without `approvedOrigin`.
  bool packaged = false;
  // Where the progress line goes; none for no progress line.
  std::ostream* progress = nullptr;
  // How the download request leaves the process.
  net::HttpSettings http;
};

void download_verified_update(const UpdateStatus& update_status,
                              const std::filesystem::path& destination,
                              const DownloadOptions& options);

// "\rDownloading PalVorn update: {percent}% ({done} of {total} bytes)", percent rounded down.
std::string download_progress_line(unsigned long long done, unsigned long long total);

}  // namespace palvorn::update
