// The resource archive reader on a whole file. Mode byte 1 reads the rest of the input as a
// program image and a payload (cut at the first "PVRNHEAD") and appends the trailer that the
// pack tool would write, digest included, so that the index reader is reached past the digest
// check; any other mode byte writes the rest as the file unchanged. Every entry that comes out
// has a safe name and lies inside the payload.
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

const fs::path& scratch_file() {
  static const fs::path file = [] {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") /
           ("palvorn-archive-fuzz-" + std::to_string(::getpid()));
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             fs::remove(file, ec);
           }) == 0;
  }();
  (void)cleanup;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::uint8_t mode = fuzz::take_mode(text);
  const std::string file = mode == 1 ? with_trailer(text) : std::string(text);
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  try {
    if (const auto archive = config::ResourceArchive::open(scratch_file())) {
      for (const auto& entry : archive->entries()) {
        FUZZ_CHECK(config::is_safe_entry_name(entry.name));
        FUZZ_CHECK(archive->data(entry).size() == entry.size);
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
