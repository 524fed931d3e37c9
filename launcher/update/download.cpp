/*
 * Downloads the update named by a manifest status into a file, verifying it first. plan_download
 * rejects incomplete manifests. download_verified_update checks the approved origin before and
 * after redirects. stream_body reads chunks on the caller's thread while ChunkWriter hashes and
 * writes them on its own thread. PartialFile deletes the destination unless keep() is reached
 * after every check passes.
 */
#include "launcher/update/download.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/config/update_trust.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/digest.h"
#include "launcher/util/duration.h"
#include "launcher/util/strings.h"

namespace palvorn::update {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;

struct DownloadPlan {
  std::string url;
  std::string sha256;
  unsigned long long size = 0;
  std::string approved_origin;
};

DownloadPlan plan_download(const UpdateStatus& status, bool packaged) {
  DownloadPlan plan;
  plan.url = status.download_url.value_or("");
  // The expected digest is lowered so it matches final_hex's lower-case output, and it must be 64
  // hex characters.
  plan.sha256 = util::ascii_lower(status.sha256 ? status.sha256->text.value_or("") : "");
  plan.approved_origin = status.approved_origin.value_or("");
  plan.size = status.size ? status.size->count.value_or(0) : 0;
  // A zero size is refused, which also keeps ProgressLine's division by total from being by zero.
  bool size_ok = plan.size > 0;
  if (plan.url.empty() || plan.sha256.size() != 64 || !size_ok) {
    throw Error("Update manifest is missing a valid URL, size, or SHA-256 hash.");
  }
  // Only packaged runs demand an origin; without one, the later URL checks are skipped.
  if (packaged && plan.approved_origin.empty()) {
    throw Error("Packaged update is missing its approved download origin.");
  }
  return plan;
}

// Removes the destination when the download does not complete.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  // Every early exit leaves kept_ false, so the partial file is closed and removed; removal errors
  // are ignored.
  ~PartialFile() {
    if (!kept_) {
      if (stream_.is_open()) stream_.close();
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void open() {
    stream_.open(path_, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!stream_) throw Error("Could not write the downloaded update to " + path_.string() + ".");
  }
  void write(const std::string& bytes) {
    stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream_) throw Error("Could not write the downloaded update to " + path_.string() + ".");
  }
  // Closing flushes buffered bytes, so a failed final write shows up here rather than in write.
  void finish() {
    stream_.close();
    if (stream_.fail()) {
      throw Error("Could not write the downloaded update to " + path_.string() + ".");
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  std::ofstream stream_;
  bool kept_ = false;
};

class ProgressLine {
 public:
  ProgressLine(std::ostream* out, unsigned long long total) : out_(out), total_(total) {}
  void show(unsigned long long done) {
    if (out_ == nullptr) return;
    // For example, 32768 of 65536 bytes gives 50. A line is printed only when the percent changes,
    // and done never exceeds total here, so there are at most 101 lines.
    int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_percent_) return;
    last_percent_ = percent;
    *out_ << download_progress_line(done, total_) << std::flush;
  }
  void end() {
    // The closing newline is written only if a progress line was drawn.
    if (out_ != nullptr && last_percent_ >= 0) *out_ << "\n" << std::flush;
  }

 private:
  std::ostream* out_;
  unsigned long long total_;
  int last_percent_ = -1;
};

// Hashes and writes chunks on a thread of its own, so that receiving the next chunk overlaps
// with the digest and the disk. Chunks are handed over in order through a short queue; a
// failure of the writer is rethrown to the reading thread at the next hand-over.
class ChunkWriter {
 public:
  // thread_ is declared last, so every other member exists before run() starts.
  explicit ChunkWriter(PartialFile& file) : file_(file), thread_([this] { run(); }) {}
  // On a failure path, queued chunks are dropped and the thread is joined before the PartialFile
  // is destroyed.
  ~ChunkWriter() { stop(true); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  void push(std::string chunk) {
    std::unique_lock lock(mutex_);
    // The reader blocks while four chunks are queued, which bounds memory. A writer error also
    // wakes it, so it does not wait forever.
    space_.wait(lock, [this] { return queue_.size() < QUEUE_CHUNKS || error_; });
    if (error_) std::rethrow_exception(error_);
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
  }

  // An empty buffer for the next chunk, reusing one that has been written when there is one.
  std::string take_buffer() {
    std::lock_guard lock(mutex_);
    // Written buffers are recycled; a new one reserves a full chunk up front.
    if (spare_.empty()) {
      std::string buffer;
      buffer.reserve(DOWNLOAD_CHUNK_BYTES);
      return buffer;
    }
    std::string buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.clear();
    return buffer;
  }

  // Waits until every chunk is written; the digest in lower-case hexadecimal.
  std::string finish() {
    // stop(false) keeps the queue, so the thread writes everything before it exits.
    stop(false);
    if (error_) std::rethrow_exception(error_);
    return digest_.final_hex();
  }

 private:
  static constexpr std::size_t QUEUE_CHUNKS = 4;

  void run() {
    while (true) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
        // An empty queue is left only once closed_ is set, which ends the thread.
        if (queue_.empty()) return;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      try {
        // Chunks are hashed and written in the order they were pushed.
        digest_.update(chunk);
        file_.write(chunk);
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(chunk));
      } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        // Clearing the queue and waking push makes the reader rethrow at its next hand-over.
        queue_.clear();
        space_.notify_all();
        return;
      }
    }
  }

  // `discard`: drop what is still queued (the download failed).
  void stop(bool discard) {
    {
      std::lock_guard lock(mutex_);
      if (discard) queue_.clear();
      closed_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  PartialFile& file_;
  util::Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// The next chunk of up to DOWNLOAD_CHUNK_BYTES, gathered from reads of READ_PIECE_BYTES (the
// HTTP stream is cheapest in pieces of about its receive buffer); empty at the end of the body.
void read_chunk(net::HttpResponse& response, std::string& chunk) {
  while (chunk.size() < DOWNLOAD_CHUNK_BYTES) {
    std::string piece =
        response.read(std::min(READ_PIECE_BYTES, DOWNLOAD_CHUNK_BYTES - chunk.size()));
    if (piece.empty()) return;
    chunk += piece;
  }
}

void stream_body(net::HttpResponse& response, PartialFile& file, const DownloadPlan& plan,
                 std::ostream* progress_out) {
  ProgressLine progress(progress_out, plan.size);
  ChunkWriter writer(file);
  unsigned long long total = 0;
  while (true) {
    std::string chunk = writer.take_buffer();
    read_chunk(response, chunk);
    if (chunk.empty()) break;
    total += chunk.size();
    // The size is checked before the push, so bytes past the declared size are never written.
    if (total > plan.size) {
      progress.end();
      throw Error("Downloaded update is larger than the manifest declares.");
    }
    writer.push(std::move(chunk));
    progress.show(total);
  }
  progress.end();
  // The writer must finish before file.finish closes the stream it writes to.
  std::string digest = writer.finish();
  file.finish();
  // A body shorter than declared fails here, as does a digest mismatch.
  if (total != plan.size || digest != plan.sha256) {
    throw Error("Downloaded update failed size or SHA-256 verification.");
  }
}

}  // namespace

std::string download_progress_line(unsigned long long done, unsigned long long total) {
  // A zero total reports 100 percent instead of dividing by zero.
  unsigned long long percent = total == 0 ? 100 : done * 100 / total;
  return "\rDownloading PalVorn update: " + std::to_string(percent) + "% (" + std::to_string(done) +
         " of " + std::to_string(total) + " bytes)";
}

void download_verified_update(const UpdateStatus& update_status,
                              const std::filesystem::path& destination,
                              const DownloadOptions& options) {
  DownloadPlan plan = plan_download(update_status, options.packaged);
  if (!plan.approved_origin.empty()) {
    // Checked before connecting; the final URL is checked again after any redirects.
    config::require_approved_https_url(plan.url, plan.approved_origin, "Update download URL");
  }
  net::HttpRequest request;
  request.url = plan.url;
  PartialFile file(destination);
  std::unique_ptr<net::HttpResponse> response =
      net::urlopen(request, util::from_seconds(DOWNLOAD_TIMEOUT_SECONDS), options.http);
  // The file is truncated only once a response has arrived.
  file.open();
  if (!plan.approved_origin.empty()) {
    config::require_approved_https_url(response->url(), plan.approved_origin,
                                       "Final update download URL");
  }
  stream_body(*response, file, plan, options.progress);
  // Reached only after verification; any earlier throw leaves the file to be deleted.
  file.keep();
}

}  // namespace palvorn::update
