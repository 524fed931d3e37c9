/*
 * Exercises the process layer on POSIX in two parts: the Windows quoting functions are checked as
 * pure text against a parser built from the C runtime's rules, and real children are started
 * through start_process, mostly as `sh -c` scripts, to check argument passing, environment,
 * working directory, streams, exit statuses, signals, end_tree, output draining, interrupts,
 * collection of abandoned children and PATH search. The interrupt flag is process-wide, so the
 * fixture clears it after each test. Tests that change PATH or other variables set them back, and
 * temporary directories carry the test's pid in their names.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/process.h"

namespace palvorn::platform {
namespace {

// The C runtime's parser, written from its rules, to read a quoted argument back.
std::vector<std::string> parse_windows_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  bool in_quotes = false, have_arg = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    // A run of backslashes counts only before a double quote, where n of them give n/2 and an odd
    // n also makes the quote literal and consumes it; an even n leaves the quote for the next pass
    // to toggle quoting. For example, three backslashes then a quote give one backslash and a
    // quote.
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2) {
          current += '"';
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      have_arg = true;
    } else if (c == '"') {
      // Toggling marks an argument even when nothing follows, so `""` reads back as one empty
      // argument rather than none.
      in_quotes = !in_quotes;
      have_arg = true;
      ++i;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have_arg) args.push_back(current);
      current.clear();
      have_arg = false;
      ++i;
    } else {
      current += c;
      have_arg = true;
      ++i;
    }
  }
  // The last argument has no blank after it, so it is pushed here.
  if (have_arg) args.push_back(current);
  return args;
}

// Each case is checked twice: for the exact quoted text, and that the parser reads that text back
// as the same single argument.
TEST(ProcessQuoting, FollowsTheCRuntimeRules) {
  struct Case {
    std::string arg, quoted;
  };
  // Traces: `C:\Program Files\app\` holds a blank, so it is quoted, and its one trailing backslash
  // becomes two before the closing quote. `two\\"q` has two backslashes before a quote, giving
  // 2*2+1 = 5, which the parser turns back into two backslashes and a literal quote. `end\\` holds
  // no blank or quote and is left as it is.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"vertical\vtab", "\"vertical\vtab\""},
      {"say\"hi", "\"say\\\"hi\""},
      {R"(C:\Program Files\app\)", R"("C:\Program Files\app\\")"},
      {R"(C:\dir\file.exe)", R"(C:\dir\file.exe)"},
      {R"(back\"quote)", R"("back\\\"quote")"},
      {R"(two\\"q)", R"("two\\\\\"q")"},
      {R"(end\\)", R"(end\\)"},
      {"--app=https://minibia.com/play?pwa=1", "--app=https://minibia.com/play?pwa=1"},
      {"\"", R"("\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(parse_windows_command_line(c.quoted), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(ProcessQuoting, CommandLineReadsBackAsTheSameVector) {
  // The vectors include an empty argument and one made only of two backslashes and a quote, the
  // cases where a single argument's quoting must not leak into its neighbours.
  const std::vector<std::vector<std::string>> vectors = {
      {R"(C:\Program Files\Brave\brave.exe)", "--user-data-dir=C:\\Users\\A B\\Palvorn\\",
       "--app=https://x/play?a=1&b=\"2\""},
      {"powershell.exe", "-File", R"(C:\Temp\dir with space\apply-update.ps1)", "", "\\\\\""},
      {"a", "b c", "d\\"},
  };
  for (const auto& argv : vectors) {
    EXPECT_EQ(parse_windows_command_line(windows_command_line(argv)), argv);
  }
  // An empty argument still becomes `""`, so it keeps its place in the vector.
  EXPECT_EQ(windows_command_line({"a", "b c", ""}), "a \"b c\" \"\"");
}

// Only argv is set; the output stays DISCARD, with no new group and no end_tree.
ProcessSpec cmd(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

struct ProcessTest : ::testing::Test {
  // Without this, a test that raised the interrupt would make every later wait throw Interrupted.
  void TearDown() override { clear_interrupt(); }

  // wait() drains the pipe until the child has exited, so the returned text is complete.
  static std::string run_captured(ProcessSpec spec) {
    spec.output = ProcessOutput::CAPTURE;
    auto p = start_process(spec);
    EXPECT_EQ(p->wait(), 0);
    return p->captured_output();
  }
};

TEST_F(ProcessTest, PassesTheArgumentVectorUnchanged) {
  // The element after the script becomes $0, and `"$@"` prints the rest. No shell parses the
  // vector, so `$HOME`, `*` and the empty argument arrive exactly as given.
  const std::string out = run_captured(
      cmd({"sh", "-c", "printf '[%s]' \"$@\"", "sh", "two words", "", "$HOME", "'q\"", "*"}));
  EXPECT_EQ(out, "[two words][][$HOME]['q\"][*]");
}

TEST_F(ProcessTest, SetsVariablesOnTopOfTheOwnEnvironment) {
  setenv("PALVORN_PROCESS_TEST_KEPT", "kept", 1);
  setenv("PALVORN_PROCESS_TEST_REPLACED", "old", 1);
  ProcessSpec spec = cmd({"sh", "-c",
                          "printf '%s,%s,%s' \"$PALVORN_PROCESS_TEST_KEPT\" "
                          "\"$PALVORN_PROCESS_TEST_REPLACED\" \"$PALVORN_PROCESS_TEST_NEW\""});
  // One variable replaces an inherited one, one is new, and the third is inherited untouched:
  // "kept,new,added".
  spec.env = {{"PALVORN_PROCESS_TEST_REPLACED", "new"}, {"PALVORN_PROCESS_TEST_NEW", "added"}};
  EXPECT_EQ(run_captured(spec), "kept,new,added");
  unsetenv("PALVORN_PROCESS_TEST_KEPT");
  unsetenv("PALVORN_PROCESS_TEST_REPLACED");
}

TEST_F(ProcessTest, RunsInTheGivenWorkingDirectory) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("palvorn-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessSpec spec = cmd({"pwd"});
  spec.cwd = dir;
  // The expected text is the canonical path, since the temporary directory's path may pass through
  // a symbolic link that pwd resolves.
  EXPECT_EQ(run_captured(spec), std::filesystem::canonical(dir).string() + "\n");
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, CapturesBothStreamsAndMuchOutputWithoutBlocking) {
  // Four mebibytes on standard output, far beyond a pipe's buffer, then a line on standard error.
  const std::string out =
      run_captured(cmd({"sh", "-c", "head -c 4194304 /dev/zero | tr '\\0' x; echo done >&2"}));
  // 4194304 bytes of x plus "done\n" give 4194309. The child can only finish if the pipe is
  // drained while waiting. ASSERT stops the test here so that the substr below never runs on a
  // short string.
  ASSERT_EQ(out.size(), 4194304u + 5);
  EXPECT_EQ(out.substr(out.size() - 5), "done\n");
  EXPECT_EQ(out.find_first_not_of('x'), 4194304u);
}

TEST_F(ProcessTest, GivesTheChildAnEmptyStandardInput) {
  // With standard input left open on a terminal or pipe, cat would wait for it.
  EXPECT_EQ(run_captured(cmd({"cat"})), "");
}

TEST_F(ProcessTest, DiscardedOutputReachesNoOne) {
  ProcessSpec spec = cmd({"sh", "-c", "echo out; echo err >&2; exit 3"});
  spec.output = ProcessOutput::DISCARD;
  auto p = start_process(spec);
  // With DISCARD no pipe is made, so there is nothing to capture, yet the exit status still
  // arrives.
  EXPECT_EQ(p->wait(), 3);
  EXPECT_EQ(p->captured_output(), "");
}

// A descriptor opened without close-on-exec (as a library might) must still not reach a child:
// a browser that held the launcher's listening socket would keep its port taken.
TEST_F(ProcessTest, ChildrenGetOnlyTheStandardStreams) {
  // The closing of extra descriptors has to hold in every output mode, so all three are tried.
  for (ProcessOutput output :
       {ProcessOutput::INHERIT, ProcessOutput::DISCARD, ProcessOutput::CAPTURE}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end of a fresh pipe() has no close-on-exec. The subshell exits with 7 only if
    // writing to it succeeds.
    const std::string fd = std::to_string(fds[1]);
    ProcessSpec spec =
        cmd({"sh", "-c", "if (echo leaked >&" + fd + ") 2>/dev/null; then exit 7; fi"});
    spec.output = output;
    auto p = start_process(spec);
    EXPECT_EQ(p->wait(), 0) << "the child could write to descriptor " << fd;
    ::close(fds[1]);
    char byte;
    // Once the test's own write end is closed, read returns 0 only if nothing was written and no
    // child still holds that end.
    EXPECT_EQ(::read(fds[0], &byte, 1), 0) << "nothing but the end of the pipe";
    ::close(fds[0]);
  }
}

TEST_F(ProcessTest, ReportsExitStatusesAndSignals) {
  struct Case {
    const char* script;
    int status;
  };
  // `kill -KILL $$` ends the shell by a signal, which wait reports as minus the signal number.
  const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -KILL $$", -SIGKILL}};
  for (const auto& c : cases) {
    auto p = start_process(cmd({"sh", "-c", c.script}));
    EXPECT_EQ(p->wait(), c.status) << c.script;
    EXPECT_FALSE(p->running());
    // After the child has been reaped, a zero timeout returns the stored status at once.
    EXPECT_EQ(p->wait_for(std::chrono::seconds(0)), c.status);
  }
}

TEST_F(ProcessTest, TerminateAndKillEndARunningChild) {
  // The launcher blocks SIGTERM in its own threads; the child must not inherit that.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked only around the start, so the child would inherit the mask if the spawn
  // attributes did not reset it.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto sleeper = start_process(cmd({"sleep", "30"}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(sleeper->running());
  EXPECT_EQ(sleeper->wait_for(std::chrono::milliseconds(100)), std::nullopt);
  sleeper->terminate();
  EXPECT_EQ(sleeper->wait_for(std::chrono::seconds(5)), -SIGTERM);
  // reap() already returns true here, so no signal is sent to a pid that may have been reused.
  sleeper->terminate();  // after the end: nothing to signal, no failure

  // The shell ignores SIGTERM, but SIGKILL cannot be caught or ignored.
  auto stubborn = start_process(cmd({"sh", "-c", "trap '' TERM; sleep 30"}));
  stubborn->kill();
  EXPECT_EQ(stubborn->wait_for(std::chrono::seconds(5)), -SIGKILL);
}

// True once the process `pid` has ended (gone, or a zombie), polled for up to `seconds`.
bool ends_within(int pid, double seconds) {
  // `seconds * 20` polls of 50 ms each: 0.5 gives 10 polls. The state letter follows ") " in
  // /proc/<pid>/stat. A file that cannot be read leaves the text empty, which counts as ended.
  for (int i = 0; i < seconds * 20; ++i) {
    const std::string text =
        read_file_if_readable("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ProcessTest, EndTreeAlsoEndsWhatTheChildStarted) {
  for (const bool end_tree : {false, true}) {
    // `$!` prints the background sleep's pid. The runner then waits for it, so only a signal ends
    // the runner.
    ProcessSpec spec = cmd({"sh", "-c", "sleep 30 & echo $!; wait"});
    spec.output = ProcessOutput::CAPTURE;
    spec.end_tree = end_tree;
    auto runner = start_process(spec);
    std::string out;
    // Polls for up to 100 × 50 ms = 5 s for the first line of captured output.
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = runner->captured_output();
    }
    const int grandchild = std::atoi(out.c_str());
    ASSERT_GT(grandchild, 0) << out;
    // With end_tree, terminate signals the negated pid, which is the whole group, so the sleep
    // gets SIGTERM as well.
    runner->terminate();
    EXPECT_EQ(runner->wait_for(std::chrono::seconds(5)), -SIGTERM) << end_tree;
    // Without end_tree the grandchild outlives its parent; half a second shows it.
    EXPECT_EQ(ends_within(grandchild, end_tree ? 5 : 0.5), end_tree) << "end_tree " << end_tree;
    ::kill(grandchild, SIGKILL);
  }
}

// A runner killed from outside (only its own pid, as a user's `kill` or a crash does) leaves
// its worker behind. With end_tree, finding the runner ended ends the worker too; without it,
// the worker outlives it, which shows that the probe sees a live worker at all.
TEST_F(ProcessTest, EndTreeEndsWhatTheChildLeftWhenTheChildIsKilledFromOutside) {
  for (const bool end_tree : {false, true}) {
    ProcessSpec spec = cmd({"sh", "-c", "sleep 30 & echo $!; wait"});
    spec.output = ProcessOutput::CAPTURE;
    // Both passes give the runner a group of its own, so the only difference between them is
    // end_tree.
    spec.new_process_group = true;
    spec.end_tree = end_tree;
    auto runner = start_process(spec);
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = runner->captured_output();
    }
    const int worker = std::atoi(out.c_str());
    ASSERT_GT(worker, 0) << out;
    // Only the runner's own pid is signalled, bypassing the handle.
    ASSERT_EQ(::kill(runner->pid(), SIGKILL), 0);
    // Each running() call reaps, and with end_tree the reap sends SIGTERM to the group before
    // collecting the runner.
    for (int i = 0; i < 100 && runner->running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(runner->running()) << "end_tree " << end_tree;
    EXPECT_EQ(runner->wait_for(std::chrono::seconds(5)), -SIGKILL) << "end_tree " << end_tree;
    EXPECT_EQ(ends_within(worker, end_tree ? 5 : 0.5), end_tree) << "end_tree " << end_tree;
    ::kill(worker, SIGKILL);
  }
}

TEST_F(ProcessTest, DiscardedFurtherOutputNeverStallsTheChild) {
  const auto marker =
      std::filesystem::temp_directory_path() / ("palvorn-drain-" + std::to_string(getpid()));
  std::filesystem::remove(marker);
  ProcessSpec spec =
      cmd({"sh", "-c", "echo started; sleep 0.5; head -c 4194304 /dev/zero && touch \"$0\"",
           marker.string()});
  spec.output = ProcessOutput::CAPTURE;
  auto p = start_process(spec);
  for (int i = 0; i < 100 && p->captured_output().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Before this, only "started\n" has been read. The 0.5 s sleep keeps the bulk output from
  // arriving before the pipe is handed to the dropping thread.
  p->discard_further_output();
  // Nobody reads through the handle from here on; the child still gets its output out.
  bool written = false;
  for (int i = 0; i < 200 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = std::filesystem::exists(marker);
  }
  EXPECT_TRUE(written) << "the child stalled on a full pipe";
  EXPECT_EQ(p->wait_for(std::chrono::seconds(5)), 0);
  // What was read before the hand-off stays; nothing written afterwards is added.
  EXPECT_EQ(p->captured_output(), "started\n");
  std::filesystem::remove(marker);
}

TEST_F(ProcessTest, WaitWatchesTheInterrupt) {
  auto sleeper = start_process(cmd({"sleep", "30"}));
  // The flag is raised from another thread while wait() is blocked. wait() waits in slices capped
  // by the interrupt poll slice, so it sees the flag well within 5 s.
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sleeper->wait(), Interrupted);
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The flag is cleared before the cleanup, or the cleanup wait() would throw as well.
  clear_interrupt();
  sleeper->kill();
  sleeper->wait();
}

TEST_F(ProcessTest, DestroyingTheHandleLeavesTheChildRunning) {
  int pid = 0;
  {
    auto p = start_process(cmd({"sleep", "30"}));
    pid = p->pid();
  }
  // Signal 0 only checks that the pid exists, so it shows the child survived the destroyed handle.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// True once `pid` has left the process table: ended and collected, not a zombie.
bool collected_within(int pid, double seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    // A zombie keeps its /proc entry, so a missing directory means the child was collected.
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A browser that the user closes, or that crashes, after the launcher has let go of its handle
// must not stay behind as a zombie for the rest of the run.
TEST_F(ProcessTest, AChildWhoseHandleIsGoneIsCollectedWhenItEnds) {
  struct Case {
    const char* name;
    bool ends_before_the_handle_goes;
  };
  for (const Case& c : {Case{"ends after its handle is gone", false},
                        Case{"ends while its handle is held", true}}) {
    auto p = start_process(cmd({"sleep", "30"}));
    const int pid = p->pid();
    // In the second case the child is already a zombie when the handle goes, so the destructor's
    // own reap collects it. In the first case it is collected later, after it ends.
    if (c.ends_before_the_handle_goes) {
      ::kill(pid, SIGKILL);
      ASSERT_TRUE(ends_within(pid, 5)) << c.name;
    }
    p.reset();
    if (!c.ends_before_the_handle_goes) {
      EXPECT_EQ(::kill(pid, 0), 0) << c.name << ": the child must outlive its handle";
      ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(collected_within(pid, 5)) << c.name;
  }
}

#if defined(__linux__)
std::size_t thread_count() {
  std::size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// On Linux every child left running is waited for by the one reaper of the process: a run
// with many browser starts keeps one thread for all of them, and each child is collected when
// it ends, in whatever order.
TEST_F(ProcessTest, ChildrenWhoseHandlesAreGoneShareOneCollectorThread) {
  // The handle is a temporary that is destroyed at the end of the statement, leaving the child
  // running. Counting threads only afterwards keeps the reaper's own start out of the comparison.
  const int first = start_process(cmd({"sleep", "30"}))->pid();  // starts the reaper
  const std::size_t threads = thread_count();
  std::vector<int> pids;
  for (int i = 0; i < 8; ++i) pids.push_back(start_process(cmd({"sleep", "30"}))->pid());
  EXPECT_EQ(thread_count(), threads);
  // The children are killed in reverse order of start, which shows that each is collected whatever
  // the order.
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    ASSERT_EQ(::kill(*it, SIGKILL), 0);
    EXPECT_TRUE(collected_within(*it, 5)) << *it;
  }
  EXPECT_EQ(::kill(first, 0), 0);  // the others' ends leave it waited for
  ::kill(first, SIGKILL);
  EXPECT_TRUE(collected_within(first, 5));
}
#endif

TEST_F(ProcessTest, MissingProgramFailsWithAClearMessage) {
  try {
    start_process(cmd({"palvorn-no-such-program"}));
    FAIL() << "started a missing program";
  } catch (const Error& e) {
    // The text is start_failure with strerror(ENOENT), because the name was not found on PATH.
    EXPECT_STREQ(e.what(), "Could not start palvorn-no-such-program: No such file or directory");
  }
  // A name with a slash is taken as a path and fails the same way when it is not there. An empty
  // argv fails before any search is made.
  EXPECT_THROW(start_process(cmd({"/nonexistent/dir/program"})), Error);
  EXPECT_THROW(start_process(ProcessSpec{}), Error);
}

TEST_F(ProcessTest, FindOnPathTakesOnlyExecutableFiles) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("palvorn-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "first" / "subdir-tool");
  std::filesystem::create_directories(dir / "second");
  std::ofstream(dir / "first" / "tool") << "not executable";
  std::ofstream(dir / "second" / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "second" / "tool", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  // The leading empty entry is skipped rather than taken as the working directory. first/tool is
  // not executable, so the search goes on to second/tool. subdir-tool is a directory and never
  // matches.
  setenv("PATH", (":" + (dir / "first").string() + ":" + (dir / "second").string()).c_str(), 1);
  EXPECT_EQ(find_on_path("tool"), dir / "second" / "tool");
  EXPECT_EQ(find_on_path("subdir-tool"), std::nullopt);
  EXPECT_EQ(find_on_path("palvorn-no-such-program"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  // PATH is set back first, since names with a slash below are checked as paths without any
  // search.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(find_on_path((dir / "second" / "tool").string()), dir / "second" / "tool");
  EXPECT_EQ(find_on_path((dir / "first" / "tool").string()), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, ReplacedPathFindsTheProgramForTheChild) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("palvorn-env-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "palvorn-only-here") << "#!/bin/sh\necho found\n";
  std::filesystem::permissions(dir / "palvorn-only-here", std::filesystem::perms::owner_all);
  ProcessSpec spec = cmd({"palvorn-only-here"});
  // The program is looked up on the spec's PATH, not on the launcher's, and the same PATH reaches
  // the child.
  spec.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run_captured(spec), "found\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace palvorn::platform
