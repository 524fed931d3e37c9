/*
 * Tests for the watch loop drive it with FakeOps, a scripted browser, update check and clock that
 * record each call as a string, so each test compares the exact order of listings, openings,
 * probes, injections and closes. Time moves only through sleep, which adds its pause to the fake
 * clock and throws StopWatching once the scripted scans are spent. watch() turns that throw into
 * false and a watcher that ended by itself into true. The pause right after opening a client is
 * not counted as a scan. Separate tests cover the new-client prompt and is_connection_refused.
 */
#include "launcher/injection/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <sstream>

#include "launcher/injection/injection.h"
#include "launcher/net/http_errors.h"
#include "launcher/platform/errors.h"

namespace palvorn::injection {
namespace {

using ::testing::ElementsAre;

// Ends the watcher after the scripted number of scans, the way an interrupt would.
struct StopWatching : Interrupted {};

PageTarget page(const std::string& id) {
  // Every page shares one URL and differs only in the last segment of its WebSocket endpoint,
  // which id_of reads back.
  return PageTarget{"https://game.test/play", "ws://127.0.0.1:9222/devtools/page/" + id};
}

// The id that `page` gave the target.
std::string id_of(const PageTarget& target) {
  const std::string& endpoint = target.web_socket_debugger_url;
  return endpoint.substr(endpoint.rfind('/') + 1);
}

// The fake grace rule reads this mark, so that each test states whether the grace has run out.
const char GRACE_EXPIRED[] = "grace expired";

// An outdated status that carries the mark in released_at, so the fake grace rule reports the
// grace as over.
update::UpdateStatus grace_expired() {
  update::UpdateStatus status;
  status.outdated = true;
  status.released_at = GRACE_EXPIRED;
  return status;
}

// A status carrying only an error is not outdated, so it shows what a failed re-check puts in
// place of a stored outdated status.
update::UpdateStatus failed_check(const std::string& error) {
  update::UpdateStatus status;
  status.error = error;
  return status;
}

NetworkError refused() {
  // The refused flag together with ECONNREFUSED makes is_connection_refused count this failure.
  return NetworkError("[Errno 111] Connection refused", true, ECONNREFUSED);
}

// A scripted browser, update check and clock. Every call is recorded in `calls`.
class FakeOps : public WatcherOps {
 public:
  // Listings answered in order; the last one repeats.
  std::deque<std::function<std::vector<PageTarget>()>> listings;
  // By default an injection succeeds and every page answers that no player is in it, so an expired
  // grace leads straight to a close.
  std::function<void(const PageTarget&)> on_inject = [](const PageTarget&) {};
  std::function<std::optional<bool>(const PageTarget&)> has_player = [](const PageTarget&) {
    return std::optional<bool>(false);
  };
  std::function<update::UpdateStatus()> update_check = [] { return update::UpdateStatus{}; };
  // Lowered by each counted sleep; the sleep that brings it to zero ends the run.
  int scans_left = 1;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> calls;
  std::vector<double> pauses;
  // Set by either opener so that the next sleep, the pause after opening, does not use up a scan.
  bool just_opened = false;
  // How many calls had been made when each grant was asked for; grants are kept out of `calls`.
  std::vector<std::size_t> grants_at;
  std::function<void()> on_grant = [] {};

  void ensure_loopback_grant() override {
    // Records how many calls came before the grant; for example 1 means right after the first
    // "list" and before any injection.
    grants_at.push_back(calls.size());
    on_grant();
  }
  std::vector<PageTarget> list_minibia_targets(int, const std::string&) override {
    calls.push_back("list");
    auto next = listings.front();
    // The last listing is never removed, so it answers every later scan.
    if (listings.size() > 1) listings.pop_front();
    // A listing may throw, which stands in for a failing scan.
    return next();
  }
  void inject_tab(const PageTarget& target, const InjectionSettings&) override {
    calls.push_back("inject " + id_of(target));
    on_inject(target);
  }
  void create_target(int, const std::string&) override {
    calls.push_back("create_target");
    just_opened = true;
  }
  void open_chrome_instance(int, const std::string&, const std::string&, bool) override {
    calls.push_back("open_chrome_instance");
    just_opened = true;
  }
  std::optional<bool> target_has_player(const PageTarget& target) override {
    calls.push_back("probe " + id_of(target));
    return has_player(target);
  }
  void close_minibia_client(int) override { calls.push_back("close"); }
  update::UpdateStatus check_for_update(const std::string&, const std::string&) override {
    calls.push_back("check");
    return update_check();
  }
  bool is_outdated_client_grace_expired(const update::UpdateStatus& status) override {
    // The fake grace rule: only a status carrying the mark counts as expired.
    return status.released_at == GRACE_EXPIRED;
  }
  // The clock starts at the steady clock's zero point and moves only in sleep.
  std::chrono::steady_clock::time_point now() override { return clock; }
  void sleep(double seconds) override {
    pauses.push_back(seconds);
    // With a 100-second poll interval, three counted sleeps bring the clock to 300, the first time
    // a re-check is due.
    clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    if (just_opened) {  // the pause after opening a client is part of the scan
      just_opened = false;
      return;
    }
    // Pre-decrement: with scans_left at 2, the first scan's sleep leaves 1 and the second's
    // reaches 0 and throws, so watch(2) runs exactly two scans.
    if (--scans_left <= 0) throw StopWatching();
  }
};

// The fixture runs as a packaged build with a manifest URL, so the update re-check and the
// outdated-client rule are active unless a test turns them off.
struct WatcherTest : ::testing::Test {
  FakeOps ops;
  WatchSettings settings;
  std::ostringstream out, err;

  WatcherTest() {
    settings.url = "https://game.test/play";
    settings.update_manifest_url = "https://updates.test/latest.json";
    settings.packaged = true;
  }
  // Runs until the scripted scans are used up; true when the watcher returned by itself.
  bool watch(int scans) {
    // Set on every call because some tests run watch several times on the same fake.
    ops.scans_left = scans;
    try {
      watch_minibia_targets(settings, ops, out, err);
      // Reached only when the watcher returns by itself, which it does only after closing an
      // outdated client.
      return true;
    } catch (const StopWatching&) {
      return false;
    }
  }
  void list_always(std::vector<PageTarget> pages) {
    // A single listing that then repeats on every scan.
    ops.listings = {[pages] { return pages; }};
  }
};

TEST_F(WatcherTest, InjectsEveryListedPageInOrderAndPausesThePollInterval) {
  list_always({page("a"), page("b")});
  settings.poll_interval = 2.5;
  // Two scans, each listing and then injecting both pages in listing order; each is followed by
  // the 2.5-second poll pause, and nothing is written.
  EXPECT_FALSE(watch(2));
  EXPECT_THAT(ops.calls,
              ElementsAre("list", "inject a", "inject b", "list", "inject a", "inject b"));
  EXPECT_THAT(ops.pauses, ElementsAre(2.5, 2.5));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST_F(WatcherTest, PollIntervalNeverFallsBelowTheFloor) {
  // Every value is at or below 0.25, so max(interval, 0.25) gives the floor; -3.0 shows that
  // negative intervals are raised to it as well.
  for (double interval : {0.0, 0.1, 0.25, -3.0}) {
    ops.pauses.clear();
    list_always({page("a")});
    settings.poll_interval = interval;
    watch(1);
    EXPECT_THAT(ops.pauses, ElementsAre(0.25)) << interval;
  }
}

TEST_F(WatcherTest, UpdateIsRecheckedEvery300SecondsOnTheMonotonicClock) {
  list_always({page("a")});
  settings.poll_interval = 100;
  // The first check is due at 300. Scans at 0, 100 and 200 skip it, the scan at 300 checks and
  // moves the next check to 600, and the scan at 600 checks again. The first three scans make six
  // calls (list, inject), so index 7 falls right after the fourth list.
  watch(7);  // scans at t = 0, 100, ..., 600
  int checks = 0;
  for (const auto& call : ops.calls) checks += call == "check";
  EXPECT_EQ(checks, 2);                                   // at 300 and 600
  EXPECT_EQ(ops.calls[std::size_t(3 * 2 + 1)], "check");  // the fourth scan, right after its list
}

TEST_F(WatcherTest, NoRecheckWithoutAManifestUrl) {
  list_always({page("a")});
  // The interval passes 300 at once, yet without a manifest URL the re-check returns before it
  // reads the clock.
  settings.poll_interval = 400;
  settings.update_manifest_url = "";
  watch(3);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "check"), 0);
}

TEST_F(WatcherTest, FailedRecheckReplacesAnOutdatedStatus) {
  list_always({page("a")});
  settings.poll_interval = 300;
  settings.update_status = grace_expired();
  ops.has_player = [](const PageTarget&) { return std::optional<bool>(true); };
  ops.update_check = [] { return failed_check("network down"); };
  // The first scan probes because the starting status is expired; the player keeps the page. The
  // re-checks at 300 and 600 fail and replace the status with one that is not outdated, so no
  // later scan probes.
  EXPECT_FALSE(watch(3));
  // Probed while the gate's status held; after the failed re-check the status is not outdated.
  EXPECT_THAT(ops.calls, ElementsAre("list", "probe a", "inject a", "list", "check", "inject a",
                                     "list", "check", "inject a"));
}

TEST_F(WatcherTest, OutdatedRecheckClosesTheClientWhenEveryPageHasNoPlayer) {
  list_always({page("a"), page("b")});
  settings.poll_interval = 300;
  ops.update_check = [] { return grace_expired(); };
  // The scan at 0 only injects. The scan at 300 re-checks, gets an expired status, probes both
  // pages, closes the client and returns before injecting, so watch(10) returns true early.
  EXPECT_TRUE(watch(10));
  EXPECT_THAT(ops.calls, ElementsAre("list", "inject a", "inject b", "list", "check", "probe a",
                                     "probe b", "close"));
  EXPECT_EQ(out.str(),
            "PalVorn closed the inactive Minibia client because this version has been outdated "
            "for more than 8 hours.\n");
}

TEST_F(WatcherTest, OutdatedClientIsKeptUnlessEveryProbeSaysNoPlayer) {
  struct Case {
    const char* name;
    std::optional<bool> second_page;
    bool probe_fails;
  };
  for (const Case& c :
       {Case{"player logged in", true, false}, Case{"no game client", std::nullopt, false},
        Case{"probe fails", false, true}}) {
    // Assigning a fresh fake resets the scripts, the calls and the clock for each case.
    FakeOps fresh;
    ops = fresh;
    out.str("");
    err.str("");
    list_always({page("a"), page("b")});
    settings.update_status = grace_expired();
    ops.has_player = [&c](const PageTarget& t) -> std::optional<bool> {
      // Page a always answers no player, so the outcome rests on page b alone: a player, no game
      // client, or a failed probe.
      if (id_of(t) == "a") return false;
      // A throwing probe escapes the scan and is reported as a scan failure, once in each of the
      // two scans, as the final check expects.
      if (c.probe_fails) throw Error("probe connection lost");
      return c.second_page;
    };
    EXPECT_FALSE(watch(2)) << c.name;
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "close"), 0) << c.name;
  }
  EXPECT_EQ(err.str(),
            "Palvorn target scan failed: probe connection lost\n"
            "Palvorn target scan failed: probe connection lost\n");
}

TEST_F(WatcherTest, OutdatedRuleNeverAppliesInDevUnpackagedOrWithoutPages) {
  struct Case {
    const char* name;
    bool dev;
    bool packaged;
    bool pages;
  };
  for (const Case& c : {Case{"dev", true, true, true}, Case{"unpackaged", false, false, true},
                        Case{"empty list", false, true, false}}) {
    FakeOps fresh;
    ops = fresh;
    settings.packaged = c.packaged;
    settings.injection.dev = c.dev;
    settings.update_status = grace_expired();
    if (c.pages) {
      list_always({page("a")});
    } else {
      list_always({});
    }
    EXPECT_FALSE(watch(2)) << c.name;
    for (const auto& call : ops.calls) {
      // rfind from position 0 returns 0 only when the call starts with "probe".
      EXPECT_NE(call.rfind("probe", 0), 0u) << c.name;
      EXPECT_NE(call, "close") << c.name;
    }
  }
}

TEST_F(WatcherTest, EmptyListOpensAClientThenListsAgainAfterOneSecond) {
  struct Case {
    bool attach;
    bool app_window;
    const char* opener;
  };
  for (const Case& c : {Case{false, true, "open_chrome_instance"},
                        Case{true, true, "create_target"}, Case{false, false, "create_target"}}) {
    FakeOps fresh;
    ops = fresh;
    settings.attach = c.attach;
    settings.app_window = c.app_window;
    ops.listings = {[] { return std::vector<PageTarget>{}; },
                    [] { return std::vector<PageTarget>{page("n")}; }};
    watch(1);
    EXPECT_THAT(ops.calls, ElementsAre("list", c.opener, "list", "inject n")) << c.opener;
    // The first pause is the one second after opening, which is not counted as a scan; the second
    // is the default one-second poll pause.
    EXPECT_THAT(ops.pauses, ElementsAre(1.0, 1.0));
  }
}

// Scans 1 to 3 each open a client and list nothing. Scan 4 finds the count at 3, writes the line
// once and raises the count to 4. Scan 5 stays silent. Scan 6 lists page a, which resets the
// count, and scan 7 opens a client again. In all, the scans consume eleven listings.
TEST_F(WatcherTest, PeerThatKeepsListingNoGamePageGetsAFewClientsAndThenNoMore) {
  struct Case {
    bool app_window;
    const char* opener;
  };
  for (const Case& c : {Case{true, "open_chrome_instance"}, Case{false, "create_target"}}) {
    FakeOps fresh;
    ops = fresh;
    out.str("");
    settings.app_window = c.app_window;
    const auto none = [] { return std::vector<PageTarget>{}; };
    // Three scans that each open a client and list again, two that open nothing, one with a
    // game page, and one that opens a client again.
    ops.listings = {none, none, none,
                    none, none, none,
                    none, none, [] { return std::vector<PageTarget>{page("a")}; },
                    none, none};
    watch(7);
    const std::string o = c.opener;
    EXPECT_THAT(ops.calls, ElementsAre("list", o, "list", "list", o, "list", "list", o, "list",
                                       "list", "list", "list", "inject a", "list", o, "list"));
    // The port in the line is the default debug port of WatchSettings.
    EXPECT_EQ(out.str(),
              "The browser on port 9222 lists none of the 3 Minibia clients opened for it. Press "
              "ENTER to open new client.\n");
  }
}

TEST_F(WatcherTest, DebugPortOfAnotherUserIsSkippedAndAnnouncedOnce) {
  const auto foreign = []() -> std::vector<PageTarget> {
    throw browser::ForeignDevToolsPort(9222, platform::ListenerOwner::OTHER_USER);
  };
  // Scan 1 writes the warning; scans 2 and 3 stay silent; scan 4 meets no foreign port and clears
  // the mark; scan 5 writes the warning again.
  ops.listings = {foreign, foreign, foreign, [] { return std::vector<PageTarget>{page("a")}; },
                  foreign};
  watch(5);
  // The expected text comes from the exception's own what(), so the test does not depend on its
  // wording.
  const std::string line =
      std::string(browser::ForeignDevToolsPort(9222, platform::ListenerOwner::OTHER_USER).what()) +
      "\n";
  // Said once, and again after a scan that met the browser of this user.
  EXPECT_EQ(err.str(), line + line);
  EXPECT_THAT(ops.calls, ElementsAre("list", "list", "list", "list", "inject a", "list"));
  EXPECT_EQ(out.str(), "");
}

TEST_F(WatcherTest, NoClientWarningIsShownOnceUntilAScanRunsClean) {
  bool browser_up = false;
  ops.listings = {[&]() -> std::vector<PageTarget> {
    if (!browser_up) throw refused();
    return {page("a")};
  }};
  // Three refused listings write the warning only once.
  watch(3);
  EXPECT_EQ(out.str(), std::string(NO_CLIENT_WARNING) + "\n");
  browser_up = true;
  watch(1);  // a clean scan clears the mark
  browser_up = false;
  watch(2);
  EXPECT_EQ(out.str(), std::string(NO_CLIENT_WARNING) + "\n" + NO_CLIENT_WARNING + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(WatcherTest, RefusedInjectionWarnsButTheOtherPagesAreStillTried) {
  list_always({page("a"), page("b"), page("c")});
  ops.on_inject = [](const PageTarget& t) {
    if (id_of(t) == "a") throw refused();
    if (id_of(t) == "b") throw Error("Palvorn bundle verification failed");
  };
  // Page a's refusal writes the no-client line once, because that scan ends with the client
  // counted as unavailable; page b's other failure is reported in each scan; page c is still
  // injected after both.
  watch(2);
  EXPECT_THAT(ops.calls, ElementsAre("list", "inject a", "inject b", "inject c", "list", "inject a",
                                     "inject b", "inject c"));
  EXPECT_EQ(out.str(), std::string(NO_CLIENT_WARNING) + "\n");
  EXPECT_EQ(err.str(),
            "Palvorn injection failed: Palvorn bundle verification failed\n"
            "Palvorn injection failed: Palvorn bundle verification failed\n");
}

TEST_F(WatcherTest, ScanFailureIsReportedEveryScanAndTheWatcherGoesOn) {
  ops.listings = {
      []() -> std::vector<PageTarget> { throw Error("HTTP Error 500: Internal Server Error"); }};
  // An Error that is not a network refusal is reported on every scan, and the poll pause still
  // follows each one.
  watch(2);
  EXPECT_EQ(err.str(),
            "Palvorn target scan failed: HTTP Error 500: Internal Server Error\n"
            "Palvorn target scan failed: HTTP Error 500: Internal Server Error\n");
  EXPECT_THAT(ops.pauses, ElementsAre(1.0, 1.0));
}

TEST_F(WatcherTest, EveryScanWithPagesAsksForTheGrantBeforeInjecting) {
  // Scan 1 lists two pages; scan 2 finds none, opens a client and injects the one it lists;
  // scan 3 opens a client that is not listed yet, so it has nothing to grant or inject.
  ops.listings = {[] {
                    return std::vector<PageTarget>{page("a"), page("b")};
                  },
                  [] { return std::vector<PageTarget>{}; },
                  [] { return std::vector<PageTarget>{page("n")}; },
                  [] { return std::vector<PageTarget>{}; }};
  // Calls before each grant: 1 after scan 1's listing, and 6 after list, inject a, inject b, list,
  // open, list. Scan 3 lists nothing after opening, so it asks for no grant.
  watch(3);
  EXPECT_THAT(ops.calls, ElementsAre("list", "inject a", "inject b", "list", "open_chrome_instance",
                                     "list", "inject n", "list", "open_chrome_instance", "list"));
  EXPECT_THAT(ops.grants_at, ElementsAre(1, 6));
}

TEST_F(WatcherTest, AFailedGrantEndsTheScanAsAListingFailureWould) {
  list_always({page("a")});
  struct Case {
    std::function<void()> grant;
    std::string out, err;
  };
  const Case cases[] = {
      {[] { throw refused(); }, std::string(NO_CLIENT_WARNING) + "\n", ""},
      {[] { throw Error("Chrome did not expose a browser DevTools WebSocket URL."); }, "",
       "Palvorn target scan failed: Chrome did not expose a browser DevTools WebSocket URL.\n"
       "Palvorn target scan failed: Chrome did not expose a browser DevTools WebSocket URL.\n"},
  };
  for (const auto& c : cases) {
    ops.calls.clear();
    out.str("");
    err.str("");
    ops.on_grant = c.grant;
    watch(2);
    // The grant is asked for outside the per-page handling, so its failure escapes the scan before
    // any injection and is handled like a failed listing.
    EXPECT_THAT(ops.calls, ElementsAre("list", "list"));
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(WatcherTest, RefusedLoopbackAccessWarnsOnceUntilAScanInjectsWithoutIt) {
  list_always({page("a"), page("b")});
  bool refusing = true;
  ops.on_inject = [&](const PageTarget& t) {
    if (refusing) throw LoopbackAccessRefused("https://game.test");
    if (id_of(t) == "b") throw Error("Palvorn bundle did not finish initializing");
  };
  // Within one run, the refusal is written once even though both pages are refused in each of
  // three scans.
  watch(3);
  // The expected text comes from the same message builder with the same origin.
  const std::string warning = loopback_refused_message("https://game.test") + "\n";
  EXPECT_EQ(err.str(), warning);
  refusing = false;
  watch(1);  // a scan without the refusal clears the mark, other failures notwithstanding
  refusing = true;
  watch(1);
  EXPECT_EQ(err.str(), warning +
                           "Palvorn injection failed: Palvorn bundle did not finish "
                           "initializing\n" +
                           warning);
  EXPECT_EQ(out.str(), "");
}

TEST(NewClientPromptTest, OpensOneClientPerLineAndEndsWithTheInput) {
  struct Case {
    bool attach;
    const char* opener;
  };
  for (const Case& c : {Case{false, "open_chrome_instance"}, Case{true, "create_target"}}) {
    FakeOps ops;
    // Two lines, one of them empty; the prompt ignores what a line says.
    std::istringstream in("\nanything\n");
    std::ostringstream out, err;
    // With attach false the prompt launches an instance; the app-window flag is only passed along
    // to the opener.
    watch_for_new_instances(9222, "/p", "https://game.test/play", true, c.attach, ops, in, out,
                            err);
    EXPECT_THAT(ops.calls, ElementsAre(c.opener, c.opener));
    EXPECT_TRUE(ops.grants_at.empty());  // the watcher grants; the prompt never does
    EXPECT_EQ(out.str(), "Opened new Minibia Client.\nOpened new Minibia Client.\n");
  }
}

TEST(NewClientPromptTest, FailureToOpenIsReportedAndThePromptGoesOn) {
  struct Refusing : FakeOps {
    // Each line's failure is written to err and the prompt reads on; a refusal is not treated
    // differently here.
    void create_target(int, const std::string&) override {
      throw NetworkError("<urlopen error [Errno 111] Connection refused>", true, ECONNREFUSED);
    }
  } ops;
  std::istringstream in("\n\n");
  std::ostringstream out, err;
  watch_for_new_instances(9222, "/p", "u", true, true, ops, in, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Could not open another Minibia PWA instance: <urlopen error [Errno 111] Connection "
            "refused>\n"
            "Could not open another Minibia PWA instance: <urlopen error [Errno 111] Connection "
            "refused>\n");
}

TEST(ConnectionRefusedTest, OnlyRefusedNetworkFailuresCount) {
  EXPECT_TRUE(is_connection_refused(NetworkError("refused", true, ECONNREFUSED)));
  // The errno alone is enough even when the refused flag is false; the same holds for the Windows
  // code 10061.
  EXPECT_TRUE(is_connection_refused(NetworkError("refused", false, ECONNREFUSED)));
  EXPECT_TRUE(is_connection_refused(NetworkError("refused", false, WINDOWS_CONNECTION_REFUSED)));
  EXPECT_FALSE(is_connection_refused(NetworkError("timed out", false, ETIMEDOUT)));
  // A plain Error is not a NetworkError, so the words "Connection refused" in its text do not
  // count.
  EXPECT_FALSE(is_connection_refused(Error("Connection refused")));
  EXPECT_FALSE(is_connection_refused(net::HttpStatusError(503, "Service Unavailable", {}, "")));
}

}  // namespace
}  // namespace palvorn::injection
