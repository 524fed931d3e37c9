// The launcher-run helpers that every platform shares: test resources, keys and the
// production configuration. Starting and watching children is in launcher_run_posix.cpp.
#include "tests/support/launcher_run.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/os_support.h"

namespace palvorn::test_support {

namespace fs = std::filesystem;

namespace {

// Hashes `data` with SHA-256 through EVP_Digest and writes each digest byte as two lowercase hex
// digits, high nibble first. The 32-byte digest gives 64 characters; a byte 0xa5 becomes "a5".
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Makes the parent folders first, so paths such as assets/... work in a fresh directory, and
// truncates any earlier file. The stream is checked only after close(), so a failed final flush
// also throws.
void write_whole_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

fs::path make_private_temp_dir(std::string_view prefix) {
  return make_unique_private_directory(fs::temp_directory_path(), prefix);
}

fs::path launcher_binary() {
  // The two macros must expand to string literals, because the compiler joins adjacent literals
  // into one file name.
  return fs::path(PALVORN_BINARY_DIR) / ("palvorn" PALVORN_EXECUTABLE_SUFFIX);
}

fs::path stripped_launcher_binary() {
  return fs::path(PALVORN_BINARY_DIR) / ("palvorn-stripped" PALVORN_EXECUTABLE_SUFFIX);
}

fs::path tool_binary(std::string_view name) {
  return fs::path(PALVORN_BINARY_DIR) /
         ("palvorn-" + std::string(name) + PALVORN_EXECUTABLE_SUFFIX);
}

void write_test_resources(const fs::path& dir, const TestResources& resources) {
  fs::create_directories(dir / "dist");
  // raw_config wins when both are set. With neither, no config file is written at all.
  if (resources.raw_config) {
    write_whole_file(dir / "dist/palvorn-config.json", *resources.raw_config);
  } else if (resources.config) {
    write_whole_file(dir / "dist/palvorn-config.json", resources.config->dump(2) + "\n");
  }
  write_whole_file(dir / "dist/palvorn.production.js", resources.bundle);
  write_whole_file(dir / "assets/palvorn-logo.png", resources.logo_png);
  write_whole_file(dir / "assets/palvorn-logo.ico", resources.logo_ico);
  // Falls back from the test's PEM to the system bundle file, then to a comment-only placeholder,
  // so certs/ca-bundle.pem always exists and is never empty.
  std::string ca = resources.ca_bundle_pem;
  if (ca.empty()) ca = read_file_or_empty("/etc/ssl/certs/ca-certificates.crt");
  if (ca.empty()) ca = "# no system CA bundle on this machine\n";
  write_whole_file(dir / "certs/ca-bundle.pem", ca);
}

std::string public_key_pem(const char* type, const char* parameter) {
  // With `parameter` null, the short form is used (for example "ED25519"). Otherwise `parameter`
  // is passed as the extra argument, such as the curve name for "EC".
  EVP_PKEY* key = parameter ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, parameter)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  if (key == nullptr) throw std::runtime_error(std::string(type) + " key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the PEM is copied out before BIO_free.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

nlohmann::ordered_json production_test_config(const std::string& bundle, const std::string& api_url,
                                              const std::string& manifest_origin,
                                              const std::string& version) {
  nlohmann::ordered_json config;
  config["mode"] = "production";
  config["apiUrl"] = api_url;
  config["updateManifestUrl"] = manifest_origin + "/latest.json";
  config["updateManifestOrigin"] = manifest_origin;
  config["updateArtifactOrigins"] = nlohmann::ordered_json::array();
  // A single trusted key with id "test-key-1". Its private half is not kept, so no signature made
  // in a test can verify against it.
  config["updateManifestKeys"] = nlohmann::ordered_json::array(
      {{{"keyId", "test-key-1"}, {"publicKey", public_key_pem("ED25519")}}});
  // The hash is of `bundle` exactly as given. It matches only when the same string is written as
  // TestResources::bundle.
  config["bundleSha256"] = sha256_hex(bundle);
  config["version"] = version;
  return config;
}

std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives "" instead of an exception, so an empty file and a missing
  // one look alike.
  if (!in) return "";
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

}  // namespace palvorn::test_support
