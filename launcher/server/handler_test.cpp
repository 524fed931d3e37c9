// The local server's gate and its own routes against a raw-socket client: every answer is
// compared byte for byte (status line, header order, body), with only the Date value masked.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/config/resources.h"
#include "launcher/server/server.h"
#include "launcher/util/digest.h"
#include "tests/support/launcher_run.h"
#include "tests/support/local_server_fixture.h"

namespace palvorn::server {
namespace {

using namespace local_server_test;

// Each case sends a GET with its own Host and Origin lines, and a target whose placeholder is
// filled from the run's secret. A deviation in Host or Origin gives 403 before the path is looked
// at. A path outside "/" + secret, unless followed by its end, a slash, a query or a fragment,
// gives 404.
TEST_F(LocalServer, GateChecksHostOriginAndSecretPrefix) {
  start();
  const std::string p = std::to_string(port_);
  const std::string good = "Origin: " + std::string(ORIGIN) + "\r\n";
  struct Case {
    std::string name;
    std::string fields;  // the Host and Origin lines
    std::string target;  // "{prefix}" stands for "/" + secret
    std::string expected;
  };
  // "no Origin outside the secret" answers 403 and not 404, which shows that the Host and Origin
  // check runs before the prefix check.
  const std::vector<Case> cases = {
      {"no Origin", "Host: localhost:" + p + "\r\n", "{prefix}/", FORBIDDEN},
      {"no Origin outside the secret", "Host: localhost:" + p + "\r\n", "/", FORBIDDEN},
      {"no Host", good, "{prefix}/", FORBIDDEN},
      {"Host without port", "Host: localhost\r\n" + good, "{prefix}/", FORBIDDEN},
      {"Host in upper case", "Host: LOCALHOST:" + p + "\r\n" + good, "{prefix}/", FORBIDDEN},
      {"IPv6 loopback Host", "Host: [::1]:" + p + "\r\n" + good, "{prefix}/", FORBIDDEN},
      {"Host with another port", "Host: localhost:1\r\n" + good, "{prefix}/", FORBIDDEN},
      {"Origin in upper case", "Host: localhost:" + p + "\r\nOrigin: HTTPS://MINIBIA.COM\r\n",
       "{prefix}/", FORBIDDEN},
      {"Origin with a slash", "Host: localhost:" + p + "\r\nOrigin: https://minibia.com/\r\n",
       "{prefix}/", FORBIDDEN},
      {"null Origin", "Host: localhost:" + p + "\r\nOrigin: null\r\n", "{prefix}/", FORBIDDEN},
      {"127.0.0.1 Host", "Host: 127.0.0.1:" + p + "\r\n" + good, "{prefix}", RUNNING},
      {"prefix alone", "Host: localhost:" + p + "\r\n" + good, "{prefix}", RUNNING},
      {"prefix and slash", "Host: localhost:" + p + "\r\n" + good, "{prefix}/", RUNNING},
      {"prefix and query", "Host: localhost:" + p + "\r\n" + good, "{prefix}?t=1", RUNNING},
      {"index.html", "Host: localhost:" + p + "\r\n" + good, "{prefix}/index.html", RUNNING},
      {"prefix then another character", "Host: localhost:" + p + "\r\n" + good, "{prefix}x",
       NOT_FOUND},
      {"no prefix", "Host: localhost:" + p + "\r\n" + good, "/palvorn/health", NOT_FOUND},
      {"root", "Host: localhost:" + p + "\r\n" + good, "/", NOT_FOUND},
      {"secret cut short", "Host: localhost:" + p + "\r\n" + good, "{short}/", NOT_FOUND},
      {"secret percent-encoded", "Host: localhost:" + p + "\r\n" + good, "{encoded}/", NOT_FOUND},
      {"secret in another case", "Host: localhost:" + p + "\r\n" + good, "{swapped}/", NOT_FOUND},
  };
  const std::string secret = server_->secret;
  // `swapped` flips the case of the first character. A first character without case, such as a
  // digit, is left unchanged by `toupper` and `tolower`, so it is replaced by 'A', or by 'B' when
  // it already is 'A'; either way `swapped` differs from the secret.
  char c = secret[0];
  std::string swapped = secret;
  swapped[0] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  if (swapped == secret) swapped[0] = secret[0] == 'A' ? 'B' : 'A';
  char hex[4];
  // Writes "%" and two upper-case hex digits of the first byte, so 'a' (0x61) gives "%61". Four
  // bytes hold the three characters and the terminator. The server does not decode the path, so
  // the encoded target must give 404.
  std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
  for (const auto& tc : cases) {
    std::string target = tc.target;
    // `put` replaces the first occurrence of its key only. Each target holds at most one
    // placeholder, so the other three calls do nothing.
    auto put = [&](const std::string& key, const std::string& value) {
      if (auto at = target.find(key); at != std::string::npos)
        target.replace(at, key.size(), value);
    };
    put("{prefix}", "/" + secret);
    put("{short}", "/" + secret.substr(0, secret.size() - 1));
    put("{encoded}", "/" + std::string(hex) + secret.substr(1));
    put("{swapped}", "/" + swapped);
    EXPECT_EQ(request("GET", target, "", tc.fields), tc.expected) << tc.name;
  }
}

TEST_F(LocalServer, LocalGetRoutes) {
  // The API URL ends in two slashes, and the last check shows the server keeps it without them.
  // `checked_status("1.0.0")` gives the "latestVersion" that the config answer reports.
  start({}, "https://api.palvorn.test/v1//", checked_status("1.0.0"));
  const std::string version = RUN_VERSION;
  const std::string png = test_support::read_file_or_empty(config::resource_path(config::LOGO_PNG));
  const std::string ico = test_support::read_file_or_empty(config::resource_path(config::LOGO_ICO));
  // A failed read would leave an empty expectation; these asserts stop the test before the logo
  // rows compare against it.
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(ico.empty());
  const std::string js = "application/javascript; charset=utf-8";
  struct Case {
    std::string target;
    // The rows are matched exactly and case-sensitively: "/palvorn/Health", a trailing slash and
    // "/bundle.js/x" give 404, while a query after the bundle path is dropped.
    std::string expected;
  } cases[] = {
      {"/palvorn/health",
       json_answer("HTTP/1.0 200 OK", R"({"app": "palvorn", "mode": "embedded", "port": )" +
                                          std::to_string(port_) + R"(, "version": ")" + version +
                                          R"("})")},
      {"/palvorn/config",
       json_answer("HTTP/1.0 200 OK",
                   R"({"mode": "production", "authRequired": true, "localProfilesEnabled": false, )"
                   R"("apiConfigured": true, "loginMode": "credentials", "version": ")" +
                       version +
                       R"(", "update": {"checked": true, "outdated": false, "currentVersion": )"
                       R"("4.5.6", "manifestUrl": "https://u.test/latest.json", )"
                       R"("latestVersion": "1.0.0"}})")},
      {"/favicon.ico", answer("HTTP/1.0 200 OK", CORS, "image/x-icon", ico)},
      {"/palvorn-logo.png", answer("HTTP/1.0 200 OK", CORS, "image/png", png)},
      {"/palvorn.production.js", answer("HTTP/1.0 200 OK", CORS, js, BUNDLE)},
      {"/palvorn.production.js?t=1712345678901", answer("HTTP/1.0 200 OK", CORS, js, BUNDLE)},
      {"/bundle.js", answer("HTTP/1.0 200 OK", CORS, js, BUNDLE)},
      {"/auth/login", text_answer("HTTP/1.0 405 Method Not Allowed", "Method not allowed")},
      {"/auth/refresh", NOT_FOUND},
      {"/auth/attach", NOT_FOUND},
      {"/auth/logout", NOT_FOUND},
      {"/palvorn/Health", NOT_FOUND},
      {"/palvorn/health/", NOT_FOUND},
      {"/bundle.js/x", NOT_FOUND},
  };
  for (const auto& tc : cases) EXPECT_EQ(get(tc.target), tc.expected) << tc.target;
  EXPECT_EQ(server_->api_url, "https://api.palvorn.test/v1");
}

TEST_F(LocalServer, ConfigReportsNoApiWhenNoneIsConfigured) {
  // An empty API URL makes "apiConfigured" false. A default `UpdateStatus` reports "checked":
  // false with empty strings, and its answer has no "latestVersion" member.
  start({}, "", update::UpdateStatus{});
  EXPECT_EQ(get("/palvorn/config"),
            json_answer("HTTP/1.0 200 OK",
                        R"({"mode": "production", "authRequired": true, )"
                        R"("localProfilesEnabled": false, "apiConfigured": false, )"
                        R"("loginMode": "credentials", "version": "4.5.6", "update": )"
                        R"({"checked": false, "outdated": false, "currentVersion": "", )"
                        R"("manifestUrl": ""}})"));
}

// `do_OPTIONS` runs only the gate, so any path under the prefix answers 204. A path outside it
// answers 404, and a request without Origin answers 403.
TEST_F(LocalServer, OptionsAnswersNoContentUnderTheSecret) {
  start();
  struct Case {
    std::string target;
    std::optional<std::string> fields;
    std::string expected;
  } cases[] = {
      {"{prefix}/nothing/serves/this", std::nullopt, NO_CONTENT},
      {"{prefix}", std::nullopt, NO_CONTENT},
      {"{prefix}/scripts/x", std::nullopt, NO_CONTENT},
      {"/elsewhere", std::nullopt, NOT_FOUND},
      {"{prefix}/", "Host: localhost:" + std::to_string(port_) + "\r\n", FORBIDDEN},
  };
  for (auto& tc : cases) {
    std::string target = tc.target;
    // `substr(8)` drops the eight characters of "{prefix}" and keeps the rest of the target.
    if (target.rfind("{prefix}", 0) == 0) target = prefix() + target.substr(8);
    EXPECT_EQ(request("OPTIONS", target, "", tc.fields), tc.expected) << tc.target;
  }
}

// No controller routes are installed, so these rows reach the final 404. "/palvorn/attention/"
// with a trailing slash is not the attention row, and DELETE has no local rows at all.
TEST_F(LocalServer, PostAndDeleteRowsThatNoRouteServes) {
  start();
  for (const char* path : {"/scripts", "/profiles", "/palvorn/attention/", "/nothing"}) {
    EXPECT_EQ(post(path, "{}"), NOT_FOUND) << path;
  }
  for (const char* path : {"/auth/refresh", "/auth/attach", "/auth/logout", "/palvorn/health"}) {
    EXPECT_EQ(request("DELETE", prefix() + path), NOT_FOUND) << path;
  }
}

TEST_F(LocalServer, AttentionRoute) {
  start();
  // The loop stops at 393 bytes, which is "PalVorn" plus 193 copies of "é": 200 code points,
  // exactly the limit. Appending "x" makes 201.
  std::string title200 = "PalVorn";
  while (title200.size() < 7 + 2 * 193) title200 += "\xc3\xa9";  // 193 two-byte code points
  // The fixture's flash answers false until `set_flash_result(true)` is called below.
  const std::string ok_false = json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": false})");
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"empty body", "", INVALID_ATTENTION_ANSWER},
      {"empty object", "{}", INVALID_ATTENTION_ANSWER},
      {"title alone", R"({"title": "PalVorn"})", ok_false},
      {"title and more", R"({"title": "PalVorn - Minibia", "x": 1})", ok_false},
      {"200 code points", R"({"title": ")" + title200 + R"("})", ok_false},
      {"201 code points", R"({"title": ")" + title200 + "x\"}", INVALID_ATTENTION_ANSWER},
      {"escaped non-ASCII", R"({"title": "PalVorn \u00e9"})", ok_false},
      {"lower-case start", R"({"title": "palvorn"})", INVALID_ATTENTION_ANSWER},
      {"title not at the start", R"({"title": "My PalVorn"})", INVALID_ATTENTION_ANSWER},
      {"title a number", R"({"title": 5})", INVALID_ATTENTION_ANSWER},
      {"title null", R"({"title": null})", INVALID_ATTENTION_ANSWER},
      {"array", R"(["PalVorn"])", INVALID_ATTENTION_ANSWER},
      {"string", R"("PalVorn")", INVALID_ATTENTION_ANSWER},
      {"null", "null", INVALID_ATTENTION_ANSWER},
      {"invalid JSON", R"({"title": "PalVorn")", INVALID_ATTENTION_ANSWER},
      {"blanks only", "   ", INVALID_ATTENTION_ANSWER},
      {"invalid UTF-8", "{\"title\": \"PalVorn\xff\"}", INVALID_ATTENTION_ANSWER},
      {"overlong UTF-8", "{\"title\": \"PalVorn\xc0\xaf\"}", INVALID_ATTENTION_ANSWER},
      {"lone surrogate", R"({"title": "PalVorn \ud800"})", INVALID_ATTENTION_ANSWER},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(post("/palvorn/attention", tc.body), tc.expected) << tc.name;
  // Four cases pass the title check (title alone, title and more, 200 code points, escaped
  // non-ASCII). Invalid bodies never reach the flash, so exactly four titles were flashed.
  EXPECT_EQ(flashed().size(), 4u);
  set_flash_result(true);
  EXPECT_EQ(post("/palvorn/attention", R"({"title": "PalVorn"})"),
            json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": true})"));
  EXPECT_EQ(flashed().back(), "PalVorn");
}

// The bundle's hash is taken at start and does not follow the file, while every GET serves the
// bytes on disk at that moment.
TEST_F(LocalServer, FilesAreReadAnewForEveryRequest) {
  start();
  const std::string hash = server_->bundle_sha256;
  EXPECT_EQ(hash, util::sha256_hex(BUNDLE));
  dir_.write_file("dist/bundle.js", "changed();\n");
  EXPECT_EQ(get("/bundle.js"), answer("HTTP/1.0 200 OK", CORS,
                                      "application/javascript; charset=utf-8", "changed();\n"));
  EXPECT_EQ(server_->bundle_sha256, hash);
  // A file that has become unreadable ends that request without an answer, and only that one.
  std::filesystem::remove(bundle_);
  // The failed request is logged to stderr. The log names the file and must not contain the
  // secret, and the next request is still answered.
  testing::internal::CaptureStderr();
  EXPECT_EQ(get("/palvorn.production.js"), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "PalVorn local server: request failed: No such file or directory: " +
                     bundle_.string() + "\n");
  EXPECT_EQ(err.find(server_->secret), std::string::npos);
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, UpdateRouteReplacesTheStatusThatConfigReports) {
  std::atomic<int> checks{0};
  std::mutex mutex;
  std::string seen_url;
  ServerTuning tuning;
  // Each call counts up, so the first refresh yields latestVersion "1" and the direct refresh
  // below yields "2". The URL and the version it receives are copied into the record for the test
  // to check.
  tuning.update_checker = [&](const std::string& url, const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex);
    seen_url = url;
    update::UpdateStatus status = checked_status(std::to_string(++checks));
    status.current_version = version;
    status.manifest_url = url;
    return status;
  };
  server_ = std::make_unique<EmbeddedPalvornServer>(
      0, bundle_, "", "https://u.test/latest.json", update::UpdateStatus{},
      config::DEFAULT_GAME_URL, run_context(), tuning);
  server_->start();
  port_ = server_->port;
  // The check names the run's version.
  const std::string record =
      R"({"checked": true, "outdated": false, "currentVersion": "4.5.6", )"
      R"("manifestUrl": "https://u.test/latest.json", "latestVersion": "1"})";
  // GET "/palvorn/update" runs one check, and the config answer afterwards must embed the same
  // record, since both read the shared status cell.
  EXPECT_EQ(get("/palvorn/update"), json_answer("HTTP/1.0 200 OK", record));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen_url, "https://u.test/latest.json");
  }
  std::string config_answer = get("/palvorn/config");
  EXPECT_NE(config_answer.find(R"("update": )" + record + "}"), std::string::npos) << config_answer;
  auto direct = server_->refresh_update_status();
  EXPECT_EQ(direct.latest_version, "2");
  EXPECT_EQ(server_->current_update_status().latest_version, "2");
}

TEST_F(LocalServer, ConfigReadersSeeWholeUpdateRecordsDuringRefreshes) {
  // Each refresh stores a record whose members all carry the same number; a reader that saw a
  // half-replaced record would find two numbers in one answer.
  std::atomic<int> n{0};
  ServerTuning tuning;
  tuning.update_checker = [&](const std::string&, const std::string&) {
    const std::string k = std::to_string(++n);
    update::UpdateStatus s;
    // Every string member carries the number `k`, so a record mixed from two refreshes would show
    // two numbers.
    s.current_version = s.manifest_url = k;
    s.latest_version = s.released_at = s.download_url = s.approved_origin = s.error = k;
    return s;
  };
  start(tuning);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Odd threads refresh through "/palvorn/update" while even threads read "/palvorn/config", so
    // reads overlap replacements.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string a = get(t % 2 ? "/palvorn/update" : "/palvorn/config");
        // The first member written is "currentVersion", the last "error".
        const std::string first = "\"currentVersion\": \"";
        auto at = a.find(first);
        if (at == std::string::npos) continue;
        at += first.size();
        std::string k = a.substr(at, a.find('"', at) - at);
        if (k.empty()) continue;  // the start-up record, before any refresh
        // The record is whole only if the last member, "error", carries the same number as
        // "currentVersion".
        if (a.find("\"error\": \"" + k + "\"}") == std::string::npos) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
}

// Stands in for the controller routes of the session and proxy module.
class StubControllerRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string& method, const std::string& path,
             const std::string& body) override {
    // Echoes the method, the routed path and the body, so each answer shows what reached the
    // routes.
    return handler.send_text(method + " " + path + " " + body, "text/plain; charset=utf-8");
  }
};

// With controller routes installed, the local rows still win: GET "/auth/login" stays 405 and "/"
// stays the running text. POST "/auth/login" has no local row, so it reaches the stub. The query
// is dropped before routing, so "/scripts/a?x=1" arrives as "/scripts/a".
TEST_F(LocalServer, ControllerRoutesComeAfterTheLocalRows) {
  server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{});
  server_->controller_routes = std::make_shared<StubControllerRoutes>();
  server_->start();
  port_ = server_->port;
  EXPECT_EQ(get("/auth/login"),
            text_answer("HTTP/1.0 405 Method Not Allowed", "Method not allowed"));
  EXPECT_EQ(get("/"), RUNNING);
  EXPECT_EQ(get("/scripts/a?x=1"), text_answer("HTTP/1.0 200 OK", "GET /scripts/a "));
  EXPECT_EQ(post("/auth/login", R"({"u": 1})"),
            text_answer("HTTP/1.0 200 OK", R"(POST /auth/login {"u": 1})"));
  EXPECT_EQ(request("DELETE", prefix() + "/scripts/b"),
            text_answer("HTTP/1.0 200 OK", "DELETE /scripts/b "));
  // Without the secret prefix the gate answers 404, so the controller routes never see the
  // request.
  EXPECT_EQ(request("GET", "/scripts/a"), NOT_FOUND);  // the gate still runs first
}

}  // namespace
}  // namespace palvorn::server
