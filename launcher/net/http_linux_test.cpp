// The pinned CA bundle against the system's own certificate directory on Linux, which a child
// process replaces in a mount namespace of its own so that the machine's store is never
// touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/net/http.h"
#include "launcher/platform/files.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net {
namespace {

using test_support::HttpTestServer;
using test_support::TestCa;
using test_support::TestResponse;

// No CA bundle (the system store decides).
const HttpSettings SYSTEM_STORE{};

// A run of this test program with NAMESPACE_FETCH set ("URL\nCA_BUNDLE", the bundle empty for
// the system store) makes that one request before any test runs, and exits with its outcome:
// 0 answered, 1 a network failure, 2 another failure.
constexpr char NAMESPACE_FETCH[] = "PALVORN_TEST_NAMESPACE_FETCH";
[[maybe_unused]] const bool NAMESPACE_FETCH_CHILD = [] {
  const char* job = std::getenv(NAMESPACE_FETCH);
  if (job == nullptr) return false;
  const std::string text(job);
  const std::size_t newline = text.find('\n');
  HttpSettings settings;
  settings.ca_bundle = text.substr(newline + 1);
  try {
    urlopen(text.substr(0, newline), std::chrono::seconds(5), settings)->read_all();
    std::_Exit(0);
  } catch (const NetworkError&) {
    std::_Exit(1);
  } catch (...) {
    std::_Exit(2);
  }
}();

class HttpSystemStoreTest : public ::testing::Test {
 protected:
  test_support::ScopedHome home_;
  TestCa trusted_{"PalVorn Trusted Test CA"};
  TestCa other_{"PalVorn Unrelated Test CA"};
};

// While the bundle is pinned, a root that only the system's certificate directory holds is not
// trusted beside it. The directory is replaced in a mount namespace of a child process, so the
// machine's own store is never touched.
TEST_F(HttpSystemStoreTest, PinnedBundleIgnoresRootsOnlyInTheSystemDirectory) {
  test_support::TempDir store("palvorn-system-store");
  // The server's root laid out as the system keeps it: a bundle file and a hashed directory.
  std::string hash;
  {
    const std::string command =
        "openssl x509 -hash -noout -in '" + other_.ca_cert_path().string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {0};
    if (std::fgets(line, sizeof line, pipe) != nullptr) hash = line;
    ::pclose(pipe);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  }
  ASSERT_EQ(hash.size(), 8u);
  const std::string pem = platform::read_file(other_.ca_cert_path());
  store.write_file(hash + ".0", pem);
  store.write_file("ca-certificates.crt", pem);

  HttpTestServer server({other_.leaf().cert_path.string(), other_.leaf().key_path.string()});
  server.route("/", TestResponse::text(200, "ok"));
  const std::string url = server.url("/");
  // 0: answered, 1: a network failure, 2: another failure, 3: no namespace could be made.
  // The child only makes the namespace and then runs this test program afresh for the request
  // (see `NAMESPACE_FETCH`): between fork and exec nothing allocates, since another thread (the
  // test server's) may hold the allocator's lock at the fork.
  const auto request_in_namespace = [&](const HttpSettings& settings) {
    const std::string job =
        std::string(NAMESPACE_FETCH) + "=" + url + "\n" + settings.ca_bundle.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(job.c_str()));
    env.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
    const std::string source = store.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(3);
      }
      ::execve(argv[0], argv, env.data());
      ::_exit(2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int system_store = request_in_namespace(SYSTEM_STORE);
  if (system_store == 3) GTEST_SKIP() << "this machine allows no mount namespace";
  ASSERT_EQ(system_store, 0) << "without a bundle, the replaced system store trusts the root";
  EXPECT_EQ(request_in_namespace(HttpSettings{trusted_.ca_cert_path(), ""}), 1)
      << "a root outside the pinned bundle was trusted";
}

}  // namespace
}  // namespace palvorn::net
