// palvorn-release-sign: signs a manifest file, byte for byte as it is on disk, into its ".sig"
// signature envelope. The private key comes from a file or an environment variable holding
// the PEM text; it is never printed.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/update/release.h"

namespace {

using palvorn::Error;
namespace update = palvorn::update;

constexpr char USAGE[] =
    "usage: palvorn-release-sign --manifest FILE --key-id ID\n"
    "         (--private-key KEYFILE | --private-key-env VARIABLE) [--output FILE]\n"
    "Writes the signature envelope of FILE to FILE.sig (or --output). The key is a PEM PKCS#8\n"
    "Ed25519 private key, read from KEYFILE or from the environment variable VARIABLE.\n";

// The file is read byte for byte, so the envelope signs exactly what is on disk.
std::string read_file(const std::string& path) {
  std::optional<std::string> bytes = palvorn::platform::read_file_if_readable(path);
  if (!bytes) throw Error("Could not read " + path + ".");
  return std::move(*bytes);
}

palvorn::util::Ed25519PrivateKey signing_key(
    const std::map<std::string, std::vector<std::string>>& o) {
  // Comparing the two presence flags refuses both the case where both are given and the case where
  // neither is.
  if (o.contains("private-key") == o.contains("private-key-env")) {
    throw Error("Give exactly one of --private-key and --private-key-env.");
  }
  if (o.contains("private-key")) {
    const std::string& path = o.at("private-key").back();
    // The second argument names where the key came from: the key file's path here, the variable's
    // name below.
    return update::parse_private_key(read_file(path), path);
  }
  const std::string& name = o.at("private-key-env").back();
  const char* value = std::getenv(name.c_str());
  // A variable that is unset and one set to an empty string are refused alike, before any parsing.
  if (value == nullptr || *value == '\0')
    throw Error("Environment variable " + name + " is empty.");
  return update::parse_private_key(value, "environment variable " + name);
}

int run(int argc, char** argv) {
  auto o = update::parse_tool_arguments(
      argc, argv, {"help", "manifest", "key-id", "private-key", "private-key-env", "output"});
  if (o.contains("help")) {
    std::cout << USAGE;
    return 0;
  }
  if (!o.contains("manifest") || !o.contains("key-id")) {
    std::cerr << USAGE;
    return 2;
  }
  std::string manifest_path = o["manifest"].back();
  // The default output appends to the whole name, so "manifest.json" becomes "manifest.json.sig".
  std::string output = o.contains("output") ? o["output"].back() : manifest_path + ".sig";
  // The key is loaded before the manifest is read, and the output is opened only after the
  // envelope is built. A bad key or an unreadable manifest therefore never truncates an existing
  // signature file.
  palvorn::util::Ed25519PrivateKey key = signing_key(o);
  std::string envelope = update::envelope_text(
      update::make_signature_envelope(read_file(manifest_path), o["key-id"].back(), key));
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << envelope;
  out.close();
  // The stream state after close() catches a failed open as well as a failed write.
  if (!out) throw Error("Could not write " + output + ".");
  std::cout << "Signed " << manifest_path << " into " << output << "." << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "palvorn-release-sign: " << failure.what() << std::endl;
    return 1;
  }
}
