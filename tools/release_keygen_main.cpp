// palvorn-release-keygen: makes an Ed25519 key pair for signing update manifests. The private
// key goes to a new file that only its owner can read; standard output gets the entry for the
// packaged configuration's "updateManifestKeys". The private key is never printed.
#include <iostream>

#include "launcher/platform/errors.h"
#include "launcher/update/release.h"
#include "launcher/util/json_writer.h"

namespace {

constexpr char USAGE[] =
    "usage: palvorn-release-keygen --key-id ID --private-key-out FILE\n"
    "Makes an Ed25519 key pair. The private key is written to FILE (a new file, mode 0600);\n"
    "the configuration entry {\"keyId\": ..., \"publicKey\": ...} is printed.\n";

int run(int argc, char** argv) {
  auto options =
      palvorn::update::parse_tool_arguments(argc, argv, {"help", "key-id", "private-key-out"});
  if (options.contains("help")) {
    std::cout << USAGE;
    return 0;
  }
  if (!options.contains("key-id") || !options.contains("private-key-out")) {
    std::cerr << USAGE;
    return 2;
  }
  std::string key_id = options["key-id"].back();
  palvorn::util::Ed25519PrivateKey key = palvorn::util::Ed25519PrivateKey::generate();
  palvorn::update::Json entry = palvorn::update::trusted_key_entry(key_id, key.public_key());
  palvorn::update::write_private_key_file(options["private-key-out"].back(), key);
  std::cout << palvorn::util::dump_default(entry) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "palvorn-release-keygen: " << failure.what() << std::endl;
    return 1;
  }
}
