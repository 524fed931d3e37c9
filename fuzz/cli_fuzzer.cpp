// The command line: the input cut at NUL bytes into arguments. The mode byte chooses a packaged
// or an unpackaged run (bit 0) and whether the two environment variables are set (bits 1 and
// 2, to the last two arguments). A parse either gives options or ends with help, a usage error
// or a rule's Error.
#include <cmath>
#include <sstream>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_trust.h"
#include "launcher/config/cli.h"
#include "launcher/platform/errors.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::uint8_t mode = fuzz::take_mode(text);
  std::vector<std::string> args =
      text.empty() ? std::vector<std::string>{} : fuzz::split(text, '\0');
  std::ostringstream out, err;
  config::ParseInputs inputs;
  inputs.packaged = mode & 1;
  if (inputs.packaged) inputs.config = fuzz::trust_config();
  if ((mode & 2) && !args.empty()) {
    inputs.env_api_url = args.back();
    args.pop_back();
  }
  if ((mode & 4) && !args.empty()) {
    inputs.env_update_manifest_url = args.back();
    args.pop_back();
  }
  inputs.default_profile = "/home/player/.local/share/palvorn/chrome-profile";
  inputs.out = &out;
  inputs.err = &err;
  try {
    const config::LaunchOptions options = config::parse_args(args, inputs);
    FUZZ_CHECK(std::isfinite(options.poll_interval));
    FUZZ_CHECK(err.str().empty());
  } catch (const config::CommandLineExit& exit) {
    FUZZ_CHECK(exit.status == 0 || exit.status == 2);
    FUZZ_CHECK(exit.status == 2 ? !err.str().empty() : !out.str().empty());
  } catch (const Error&) {
  }
  return 0;
}
