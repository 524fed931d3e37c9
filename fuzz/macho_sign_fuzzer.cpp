// The Mach-O signature check and the packer on a whole file. The check must give an answer
// for every input; the packer may refuse one, but whatever it packs must pass the check with
// no problem in any slice, and must carry the archive it was given.
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher/config/archive_macho.h"
#include "launcher/platform/errors.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = fuzz::as_text(data, size);
  try {
    config::macho::verify_signatures(file);
  } catch (const Error&) {
  }
  const std::string archive = "an archive of a fixed size";
  std::string packed;
  try {
    packed = config::macho::pack(
        file, [&](std::uint64_t) { return archive; }, "fuzz");
  } catch (const Error&) {
    return 0;
  }
  for (const config::macho::SliceCheck& check : config::macho::verify_signatures(packed)) {
    FUZZ_CHECK(check.problems.empty());
  }
  FUZZ_CHECK(packed.find(archive) != std::string::npos);
  return 0;
}
