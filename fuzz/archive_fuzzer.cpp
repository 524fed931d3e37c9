// The resource archive reader on a whole file. Mode byte 1 reads the rest of the input as a
// program image and a payload (cut at the first "PVRNHEAD") and appends the trailer that the
// pack tool would write, digest included, so that the index reader is reached past the digest
// check; any other mode byte writes the rest as the file unchanged. Every entry that comes out
// has a safe name and lies inside the payload.
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher/config/archive.h"
#include "launcher/platform/errors.h"
#include "launcher/util/digest.h"

using namespace palvorn;
namespace fs = std::filesystem;

namespace {

void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string with_trailer(std::string_view image_and_payload) {
  std::size_t at = image_and_payload.find("PVRNHEAD");
  if (at == std::string_view::npos) at = image_and_payload.size();
  const std::string_view payload = image_and_payload.substr(at);
  std::string file(image_and_payload);
  file += "PVRNTAIL";
  put_le(file, config::ARCHIVE_FORMAT_VERSION, 4);
  put_le(file, 0, 4);
  put_le(file, at, 8);
  put_le(file, payload.size(), 8);
  file += util::sha256_raw(payload);
  file += "PVRNEND!";
  return file;
}

// The file the reader opens: an in-memory file (memfd) made once per process and rewritten for
// each input, opened by its /proc/self/fd path, so that the reader runs its own file code
// (stat, streams, the mapping) unchanged. Truncating and rewriting a file on disk for every
// input waits for the file system (milliseconds on ext4) and would dominate the run.
class ScratchFile {
 public:
  ScratchFile() : fd_(::memfd_create("palvorn-archive-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const fs::path& holding(std::string_view bytes) {
    if (::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) fuzz::fail("ftruncate");
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote =
          ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (wrote <= 0) fuzz::fail("pwrite");
      done += static_cast<std::size_t>(wrote);
    }
    return path_;
  }

 private:
  int fd_;
  fs::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::uint8_t mode = fuzz::take_mode(text);
  static ScratchFile scratch;
  const fs::path& file = mode == 1 ? scratch.holding(with_trailer(text)) : scratch.holding(text);
  try {
    if (const auto archive = config::ResourceArchive::open(file)) {
      for (const auto& entry : archive->entries()) {
        FUZZ_CHECK(config::is_safe_entry_name(entry.name));
        FUZZ_CHECK(archive->data(entry).size() == entry.size);
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
