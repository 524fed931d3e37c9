// Profile names as the page sends them: percent-decoding to UTF-8, the sanitizer and the script
// name encoding. Each step must hand the next what its contract promises.
#include "fuzz/fuzz_support.h"
#include "launcher/platform/errors.h"
#include "launcher/server/profile_name.h"
#include "launcher/util/strings.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string decoded = server::percent_decode_utf8(fuzz::as_text(data, size));
  FUZZ_CHECK(util::is_utf8(decoded));
  std::string name;
  try {
    name = server::sanitize_profile_name(decoded);
  } catch (const Error& e) {
    FUZZ_CHECK(std::string(e.what()) == server::EMPTY_PROFILE_NAME);
    return 0;
  }
  FUZZ_CHECK(!name.empty() && util::is_utf8(name));
  FUZZ_CHECK(name.front() != '-');
  std::size_t code_points = 0;
  for (char c : name) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  FUZZ_CHECK(code_points <= server::MAX_PROFILE_NAME_CODE_POINTS);
  const std::string script = server::encode_script_name(name);
  FUZZ_CHECK(script.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789_-%") == std::string::npos);
  FUZZ_CHECK(server::percent_decode_utf8(script) == name);
  return 0;
}
