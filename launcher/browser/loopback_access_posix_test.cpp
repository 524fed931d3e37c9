// The allow entry in the player's Preferences when the new file cannot be written whole: the
// file size limit of the process (RLIMIT_FSIZE) cuts every write short, whoever runs the test,
// and the player's file must stay as it was, byte for byte, with nothing left beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "launcher/browser/loopback_access.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Lowers the soft file size limit for its lifetime, with SIGXFSZ ignored, so that a write past
// the limit fails with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(LoopbackPreferencesPosix, AFailedWriteLeavesThePlayersFileAsItWas) {
  // A player's file with a Block for the game origin, which the launcher means to replace.
  const std::string players =
      R"({"browser":{"window_placement":{"left":10}},"profile":{"name":"Joueur été",)"
      R"("content_settings":{"exceptions":{"loopback_network":{)"
      R"("https://minibia.com:443,*":{"last_modified":"13441812605093131","setting":2}}}}}})";
  struct Case {
    const char* name;
    rlim_t limit;
  };
  const Case cases[] = {
      {"nothing can be written", 0},
      {"the write stops part way", 40},
  };
  for (const auto& c : cases) {
    TempDir profile;
    profile.write_file("Default/Preferences", players);
    bool written = true;
    {
      FileSizeLimit limit(c.limit);
      written = allow_loopback_in_preferences(profile.path(), "https://minibia.com/play?pwa=1");
    }
    EXPECT_FALSE(written) << c.name;
    EXPECT_EQ(profile.read_file("Default/Preferences"), players) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(profile / "Default"), fs::directory_iterator()),
              1)
        << c.name << ": something was left beside the file";
  }
}

}  // namespace
}  // namespace palvorn::browser
