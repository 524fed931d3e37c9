// The local server against a raw-socket client: every answer is compared byte for byte (status
// line, header order, body), with only the Date value masked.
#include "launcher/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "launcher/config/resources.h"
#include "launcher/platform/os.h"
#include "launcher/platform/socket.h"
#include "launcher/server/taskbar.h"
#include "launcher/util/digest.h"
#include "tests/support/launcher_run.h"
#include "tests/support/local_server_fixture.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::mask_http_date;
using test_support::raw_exchange;
using test_support::RawConnection;
using test_support::ScopedHome;
using test_support::TempDir;

using namespace local_server_test;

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
  char c = secret[0];
  std::string swapped = secret;
  swapped[0] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
  if (swapped == secret) swapped[0] = secret[0] == 'A' ? 'B' : 'A';
  char hex[4];
  std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
  for (const auto& tc : cases) {
    std::string target = tc.target;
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
  start({}, "https://api.palvorn.test/v1//", checked_status("1.0.0"));
  const std::string version = RUN_VERSION;
  const std::string png = test_support::read_file_or_empty(config::resource_path(config::LOGO_PNG));
  const std::string ico = test_support::read_file_or_empty(config::resource_path(config::LOGO_ICO));
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(ico.empty());
  const std::string js = "application/javascript; charset=utf-8";
  struct Case {
    std::string target;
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
  start({}, "", update::UpdateStatus{});
  EXPECT_EQ(get("/palvorn/config"),
            json_answer("HTTP/1.0 200 OK",
                        R"({"mode": "production", "authRequired": true, )"
                        R"("localProfilesEnabled": false, "apiConfigured": false, )"
                        R"("loginMode": "credentials", "version": "4.5.6", "update": )"
                        R"({"checked": false, "outdated": false, "currentVersion": "", )"
                        R"("manifestUrl": ""}})"));
}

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
    if (target.rfind("{prefix}", 0) == 0) target = prefix() + target.substr(8);
    EXPECT_EQ(request("OPTIONS", target, "", tc.fields), tc.expected) << tc.target;
  }
}

TEST_F(LocalServer, PostAndDeleteRowsThatNoRouteServes) {
  start();
  for (const char* path : {"/scripts", "/profiles", "/palvorn/attention/", "/nothing"}) {
    EXPECT_EQ(post(path, "{}"), NOT_FOUND) << path;
  }
  for (const char* path : {"/auth/refresh", "/auth/attach", "/auth/logout", "/palvorn/health"}) {
    EXPECT_EQ(request("DELETE", prefix() + path), NOT_FOUND) << path;
  }
}

TEST_F(LocalServer, LayerAnswersOtherMethodsAndMalformedRequests) {
  start();
  const std::string p = std::to_string(port_);
  const std::string not_implemented =
      text_answer("HTTP/1.0 501 Not Implemented", "Not implemented", false);
  const std::string bad = text_answer("HTTP/1.0 400 Bad Request", "Bad request", false);
  const std::string huge = text_answer("HTTP/1.0 431 Request Header Fields Too Large",
                                       "Request header fields too large", false);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"PUT",
       "PUT /" + server_->secret + "/ HTTP/1.1\r\nHost: localhost:" + p +
           "\r\nOrigin: https://minibia.com\r\n\r\n",
       not_implemented},
      {"PATCH without any gate field", "PATCH / HTTP/1.1\r\n\r\n", not_implemented},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", not_implemented},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", not_implemented},
      {"garbage request line", "GARBAGE\r\n\r\n", bad},
      {"no version", "GET /\r\n\r\n", bad},
      {"bad version", "GET / HTTX/1.0\r\n\r\n", bad},
      {"empty request line", "\r\nGET / HTTP/1.0\r\n\r\n", bad},
      {"header without a colon", "GET / HTTP/1.0\r\nNoColonHere\r\n\r\n", bad},
      {"bare line feeds", "GET / HTTP/1.0\nHost: localhost:" + p + "\n\n", bad},
      {"bare line feed after the request line", "GET / HTTP/1.0\r\nHost: x\n\r\n", bad},
      {"folded header", "GET / HTTP/1.0\r\nHost: x\r\n folded\r\n\r\n", bad},
      {"conflicting Content-Length",
       "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad},
      {"space before the colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", bad},
      {"huge header", "GET / HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", huge},
      {"huge request line", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.0\r\n\r\n", huge},
  };
  for (const auto& tc : cases) EXPECT_EQ(raw(tc.bytes), tc.expected) << tc.name;
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, ContentLengthThatIsNotAnIntegerEndsTheRequestWithoutAnAnswer) {
  start();
  const std::string fields = "Host: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n";
  for (const char* length : {"abc", "-1", "1.5", "", "+5", "0x10", "1, 1", "5 5"}) {
    testing::internal::CaptureStderr();
    std::string got = raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\n" + fields +
                          "Content-Length: " + length + "\r\n\r\n{}");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "") << length;
    EXPECT_EQ(err,
              "PalVorn local server: request failed: the request's Content-Length is not a "
              "non-negative integer\n")
        << length;
  }
  // GET reads no body, and the gate runs before any body is read.
  EXPECT_EQ(raw("GET " + prefix() + "/ HTTP/1.1\r\n" + fields + "Content-Length: abc\r\n\r\n"),
            RUNNING);
  EXPECT_EQ(raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                "\r\nContent-Length: abc\r\n\r\n"),
            FORBIDDEN);
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, RequestBodyByContentLength) {
  start();
  const std::string fields = "Host: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n";
  const std::string target = "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\n" + fields;
  const std::string ok = json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": false})");
  // Only Content-Length bytes are the body; what follows is ignored.
  EXPECT_EQ(raw(target + "Content-Length: 20\r\n\r\n" + R"({"title": "PalVorn"}trailing)"), ok);
  EXPECT_EQ(raw(target + "content-length:  20 \r\n\r\n" + R"({"title": "PalVorn"})"), ok);
  EXPECT_EQ(raw(target + "Content-Length: 0\r\n\r\n"), INVALID_ATTENTION_ANSWER);
  EXPECT_EQ(raw(target + "\r\n"), INVALID_ATTENTION_ANSWER);  // no length: an empty body
  EXPECT_EQ(
      raw(target + "Content-Length: 16777217\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
  EXPECT_EQ(
      raw(target + "Content-Length: 99999999999999999999999999\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
  // A body shorter than its Content-Length, then the peer's end of stream: no answer.
  RawConnection c(port_);
  c.send_all(target + "Content-Length: 50\r\n\r\n{\"title\"");
  c.shutdown_write();
  EXPECT_EQ(c.read_all(5), "");
}

TEST_F(LocalServer, AttentionRoute) {
  start();
  std::string title200 = "PalVorn";
  while (title200.size() < 7 + 2 * 193) title200 += "\xc3\xa9";  // 193 two-byte code points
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
  EXPECT_EQ(flashed().size(), 4u);
  set_flash_result(true);
  EXPECT_EQ(post("/palvorn/attention", R"({"title": "PalVorn"})"),
            json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": true})"));
  EXPECT_EQ(flashed().back(), "PalVorn");
}

TEST_F(LocalServer, AttentionBodyIsBoundedAndParsedWithADepthLimit) {
  start();
  const std::string ok_false = json_answer("HTTP/1.0 200 OK", R"({"ok": true, "flashed": false})");
  const std::string too_large =
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})");
  auto padded = [](std::size_t size) {
    std::string body = R"({"title": "PalVorn")";
    return body + std::string(size - body.size() - 1, ' ') + "}";
  };
  auto nested = [](int depth) {  // the object itself is one level
    return R"({"title": "PalVorn", "x": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"4096 bytes", padded(MAX_ATTENTION_BODY_BYTES), ok_false},
      {"4097 bytes", padded(MAX_ATTENTION_BODY_BYTES + 1), too_large},
      {"4097 brackets", std::string(MAX_ATTENTION_BODY_BYTES + 1, '['), too_large},
      {"nested 32 deep", nested(32), ok_false},
      {"nested 33 deep", nested(33), INVALID_ATTENTION_ANSWER},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(post("/palvorn/attention", tc.body), tc.expected) << tc.name;
  // A body that other routes would take is refused by its length alone, before it is read.
  EXPECT_EQ(raw("POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                "\r\nOrigin: " + ORIGIN + "\r\nContent-Length: 16777216\r\n\r\n[[[["),
            too_large);
}

// Answers with the size of the body it was given.
class BodySizeRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string& body) override {
    return handler.send_text(std::to_string(body.size()), "text/plain; charset=utf-8");
  }
};

TEST_F(LocalServer, RequestBodiesUpToSixteenMebibytesAreAcceptedAndNotOneByteMore) {
  server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{});
  server_->controller_routes = std::make_shared<BodySizeRoutes>();
  server_->start();
  port_ = server_->port;
  const std::size_t bound = 16u * 1024u * 1024u;
  EXPECT_EQ(post("/scripts/x", std::string(bound, 'b')),
            text_answer("HTTP/1.0 200 OK", std::to_string(bound)));
  // One byte more is refused by its length alone, before any byte of it is read.
  EXPECT_EQ(
      raw("POST " + prefix() + "/scripts/x HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN +
          "\r\nContent-Length: " + std::to_string(bound + 1) + "\r\n\r\n"),
      json_answer("HTTP/1.0 413 Payload Too Large", R"({"error": "Request body is too large."})"));
}

TEST_F(LocalServer, ASlowReaderHoldsUpNoOtherClient) {
  const std::string big(5 * 1024 * 1024, 'b');
  dir_.write_file("dist/bundle.js", big);
  start();
  RawConnection slow(port_);
  slow.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
  // The slow client reads nothing yet: its answer waits in the loop, not in the way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/"), RUNNING);
  EXPECT_EQ(mask_http_date(slow.read_all(10)),
            answer("HTTP/1.0 200 OK", CORS, "application/javascript; charset=utf-8", big));
}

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
    s.current_version = s.manifest_url = k;
    s.latest_version = s.released_at = s.download_url = s.approved_origin = s.error = k;
    return s;
  };
  start(tuning);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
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
    return handler.send_text(method + " " + path + " " + body, "text/plain; charset=utf-8");
  }
};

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
  EXPECT_EQ(request("GET", "/scripts/a"), NOT_FOUND);  // the gate still runs first
}

// Holds the request until the test has reset the connection, then tries to answer.
class LateAnswerRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string&) override {
    go.get_future().wait();
    bool first = handler.send_bytes(std::string(1 << 20, 'x'), "text/plain; charset=utf-8");
    bool second = handler.send_text("again", "text/plain; charset=utf-8");
    results.set_value({first, second});
    return true;
  }
  std::promise<void> go;
  std::promise<std::pair<bool, bool>> results;
};

TEST_F(LocalServer, SendReportsAConnectionThatThePageHasReset) {
  auto routes = std::make_shared<LateAnswerRoutes>();
  server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{});
  server_->controller_routes = routes;
  server_->start();
  port_ = server_->port;
  {
    RawConnection c(port_);
    c.send_all("GET " + prefix() + "/late HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN +
               "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  routes->go.set_value();
  auto future = routes->results.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [first, second] = future.get();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(get("/"), RUNNING);
}

// The first request holds its thread until the second has been answered: requests that share
// threads one after another would never finish.
class WaitForSecondRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string& path,
             const std::string&) override {
    if (path == "/first") {
      bool seen =
          second_done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      return handler.send_text(seen ? "after second" : "alone", "text/plain; charset=utf-8");
    }
    bool sent = handler.send_text("second", "text/plain; charset=utf-8");
    second_done.set_value();
    return sent;
  }
  std::promise<void> second_done;
};

TEST_F(LocalServer, RequestsNeverWaitForEachOther) {
  for (double idle : {2.0, 0.0}) {
    auto routes = std::make_shared<WaitForSecondRoutes>();
    ServerTuning tuning;
    tuning.http.idle_thread_seconds = idle;
    server_ =
        std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{},
                                                config::DEFAULT_GAME_URL, ServerContext{}, tuning);
    server_->controller_routes = routes;
    server_->start();
    port_ = server_->port;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/"), RUNNING);  // leaves threads idle, if kept
    auto first = std::async(std::launch::async, [&] { return get("/first"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get("/second"), text_answer("HTTP/1.0 200 OK", "second")) << idle;
    EXPECT_EQ(first.get(), text_answer("HTTP/1.0 200 OK", "after second")) << idle;
  }
}

// The threads of this process now, from /proc/self/status; -1 without it.
int own_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Under a steady load the threads that a burst left idle end after their wait, because each
// request goes to the thread that became idle last. Handed out in turn, the requests would give
// every idle thread work before its wait ran out, and the threads would stay at the most that
// any burst ever needed.
TEST_F(LocalServer, ThreadsLeftFromABurstEndUnderASteadyLoad) {
  if (own_threads() < 0) GTEST_SKIP() << "no /proc/self/status to count threads";
  // The attention route answers on a request thread; while `hold` is set each of them waits,
  // so a burst of them holds one thread each.
  std::mutex hold_mutex;
  std::condition_variable released;
  bool hold = true;
  ServerTuning tuning;
  tuning.http.idle_thread_seconds = 1.0;
  tuning.flash_taskbar = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(hold_mutex);
    released.wait(lock, [&] { return !hold; });
    return false;
  };
  start(tuning);
  const int before = own_threads();
  constexpr int BURST = 20;
  const std::string body = R"({"title": "PalVorn"})";
  const std::string attention =
      "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
      "\r\nOrigin: " + ORIGIN +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  {
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < BURST; ++i) {
      burst.push_back(std::make_unique<RawConnection>(port_));
      burst.back()->send_all(attention);
    }
    for (int i = 0; i < 100 && own_threads() < before + BURST; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(own_threads(), before + BURST);
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      hold = false;
    }
    released.notify_all();
    for (auto& c : burst) EXPECT_NE(c->read_all(10).find("HTTP/1.0 200 OK"), std::string::npos);
  }
  // One request after another for three times the idle wait. A few threads take turns; the rest
  // of the burst's threads end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_NE(post("/palvorn/attention", body).find("HTTP/1.0 200 OK"), std::string::npos);
  }
  EXPECT_LT(own_threads(), before + BURST / 2);
}

// Every call waits, as a call to a slow controller API does, until the test releases them all.
class HeldRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string&) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    return handler.send_text("done", "text/plain; charset=utf-8");
  }
  // True once `count` calls are held.
  bool wait_until_held(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

// While every request thread waits on an outside call, the next request that needs one is
// answered 503 at once, whatever its route, and the routes that answer on the loop are not
// delayed; no thread is started past the bound.
TEST_F(LocalServer, RequestThreadsAreBoundedAndACallPastThemIsRefusedAtOnce) {
  auto routes = std::make_shared<HeldRoutes>();
  ServerTuning tuning;
  tuning.update_checker = [](const std::string&, const std::string&) {
    return update::UpdateStatus{};
  };
  tuning.flash_taskbar = [](const std::string&) { return false; };
  server_ = std::make_unique<EmbeddedPalvornServer>(
      0, bundle_, "", "", update::UpdateStatus{}, config::DEFAULT_GAME_URL, run_context(), tuning);
  server_->controller_routes = routes;
  server_->start();
  port_ = server_->port;
  const int threads_before = own_threads();

  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < MAX_REQUEST_THREADS; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send_all("GET " + prefix() + "/scripts HTTP/1.1\r\nHost: " + host() +
                          "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
  }
  ASSERT_TRUE(routes->wait_until_held(MAX_REQUEST_THREADS));

  const std::string busy =
      json_answer("HTTP/1.0 503 Service Unavailable",
                  R"({"error": "Too many controller requests at once. Try again shortly."})");
  EXPECT_EQ(get("/scripts"), busy);
  EXPECT_EQ(post("/auth/login", R"({"email": "a@b", "password": "pw"})"), busy);
  EXPECT_EQ(request("DELETE", prefix() + "/scripts/a"), busy);
  EXPECT_EQ(get("/palvorn/update"), busy);
  EXPECT_EQ(post("/palvorn/attention", R"({"title": "PalVorn"})"), busy);
  EXPECT_EQ(get("/"), RUNNING);
  EXPECT_EQ(get("/palvorn/health"),
            json_answer("HTTP/1.0 200 OK", R"({"app": "palvorn", "mode": "embedded", "port": )" +
                                               std::to_string(port_) + R"(, "version": ")" +
                                               RUN_VERSION + R"("})"));
  if (threads_before >= 0) {
    EXPECT_LE(own_threads(), threads_before + static_cast<int>(MAX_REQUEST_THREADS));
  }

  routes->release();
  const std::string done = text_answer("HTTP/1.0 200 OK", "done");
  for (auto& c : held) EXPECT_EQ(mask_http_date(c->read_all(10)), done);
  EXPECT_EQ(get("/scripts"), done);  // the threads are free again
}

TEST_F(LocalServer, ClientThatClosesBeforeTheAnswerLeavesTheServerServing) {
  dir_.write_file("dist/bundle.js", std::string(5 * 1024 * 1024, 'b'));
  start();
  for (int i = 0; i < 5; ++i) {
    RawConnection reset_early(port_);
    reset_early.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                         "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    reset_early.reset();
    RawConnection closed_early(port_);
    closed_early.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                          "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    closed_early.close();
    RawConnection half_head(port_);
    half_head.send_all("GET " + prefix());
    half_head.reset();
  }
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, SlowPeersAreDisconnectedAfterTheReadTimeOut) {
  ServerTuning tuning;
  tuning.http.read_timeout_seconds = 0.3;
  start(tuning);
  const std::string head = "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                           "\r\nOrigin: " + ORIGIN + "\r\n";
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"part of the head", "GET / HTT"},
      {"head without its end", head},
      {"part of the body", head + "Content-Length: 40\r\n\r\n{\"title\""},
  };
  for (const auto& tc : cases) {
    RawConnection c(port_);
    c.send_all(tc.sent);
    bool timed_out = true;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_all(5, &timed_out), "") << tc.name;
    EXPECT_FALSE(timed_out) << tc.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200)) << tc.name;
  }
  EXPECT_EQ(get("/"), RUNNING);
}

// Connections that never send a byte cannot keep the page out: past the bound on open
// connections, each new one makes the server close the one that has waited longest in silence.
// An older connection that has sent its request (here one that waits on its route) stays.
TEST_F(LocalServer, PastTheConnectionBoundTheOldestSilentConnectionMakesRoom) {
  auto routes = std::make_shared<HeldRoutes>();
  ServerTuning tuning;
  tuning.http.max_connections = 8;
  server_ = std::make_unique<EmbeddedPalvornServer>(
      0, bundle_, "", "", update::UpdateStatus{}, config::DEFAULT_GAME_URL, run_context(), tuning);
  server_->controller_routes = routes;
  server_->start();
  port_ = server_->port;
  RawConnection waiting(port_);
  waiting.send_all("GET " + prefix() + "/scripts HTTP/1.1\r\nHost: " + host() +
                   "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
  ASSERT_TRUE(routes->wait_until_held(1));
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
  // 13 connections and the request below: the six oldest silent ones are closed, in order.
  EXPECT_EQ(get("/"), RUNNING);
  for (int i = 0; i < 6; ++i) {
    bool timed_out = true;
    EXPECT_EQ(silent[i]->read_all(10, &timed_out), "") << i;
    EXPECT_FALSE(timed_out) << "silent connection " << i << " is still open";
  }
  // The rest are still open: the server answers each once it has its request.
  for (int i = 6; i < 12; ++i) {
    silent[i]->send_all("GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() +
                        "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    EXPECT_EQ(mask_http_date(silent[i]->read_all(10)), RUNNING) << i;
  }
  routes->release();
  EXPECT_EQ(mask_http_date(waiting.read_all(10)), text_answer("HTTP/1.0 200 OK", "done"));
}

// A head that passes its bound before its end is refused at once, not buffered until the read
// time-out; the peer may go on sending.
TEST_F(LocalServer, AHeadPastItsBoundIsRefusedBeforeItEnds) {
  start();
  const std::string huge = text_answer("HTTP/1.0 431 Request Header Fields Too Large",
                                       "Request header fields too large", false);
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"request line without its end", "GET /" + std::string(70 * 1024, 'a')},
      {"header lines without the empty line", "GET / HTTP/1.1\r\n" +
                                                  [] {
                                                    std::string lines;
                                                    for (int i = 0; i < 1100; ++i)
                                                      lines += "X-Field-" + std::to_string(i) +
                                                               ": " + std::string(50, 'v') + "\r\n";
                                                    return lines;
                                                  }()},
  };
  for (const auto& tc : cases) {
    RawConnection c(port_);
    c.send_all(tc.sent);
    bool timed_out = false;
    EXPECT_EQ(mask_http_date(c.read_all(10, &timed_out)), huge) << tc.name;
    EXPECT_FALSE(timed_out) << tc.name;
  }
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, StartChecksFilesAndBind) {
  {
    EmbeddedPalvornServer s(0, bundle_, "", "", update::UpdateStatus{});
    std::filesystem::remove(bundle_);
    try {
      s.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Production bundle not found: " + bundle_.string());
    }
  }
  dir_.write_file("dist/bundle.js", BUNDLE);
  for (bool png_missing : {true, false}) {
    EmbeddedPalvornServer s(0, bundle_, "", "", update::UpdateStatus{});
    (png_missing ? s.logo_png : s.logo_ico) = dir_ / "assets/none";
    try {
      s.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Palvorn logo assets are missing from the installer package.");
    }
  }
  start();
  EmbeddedPalvornServer second(port_, bundle_, "", "", update::UpdateStatus{});
  try {
    second.start();
    ADD_FAILURE() << "a second server bound the same port";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Address already in use");
  }
  EXPECT_EQ(second.port, port_);
  EXPECT_EQ(get("/"), RUNNING);
}

// The page is told "localhost", which the browser may try on [::1] first: the server holds both
// loopback addresses of its port and answers the page on each.
TEST_F(LocalServer, HoldsAndServesBothLoopbackAddressesOfItsPort) {
  start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(platform::can_bind_tcp(address, port_));
    const std::string bytes =
        "GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n\r\n";
    EXPECT_EQ(mask_http_date(raw_exchange(port_, bytes, 10, address)), RUNNING);
  }
}

// Another program that holds either loopback address of the port keeps the server from
// starting, with the text of a port in use, and the server leaves the other address free.
TEST_F(LocalServer, DoesNotStartWhenAnotherProgramHoldsEitherLoopbackAddress) {
  const struct {
    const char* held;
    const char* other;
  } cases[] = {{"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.held);
    platform::Socket holder = platform::listen_tcp(tc.held, 0);
    const int port = holder.local_port();
    EmbeddedPalvornServer s(port, bundle_, "", "", update::UpdateStatus{});
    try {
      s.start();
      ADD_FAILURE() << "started beside a program on " << tc.held;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Address already in use");
    }
    EXPECT_TRUE(platform::can_bind_tcp(tc.other, port));
  }
}

TEST_F(LocalServer, ConstructorFailsOnAnUnreadableBundle) {
  try {
    EmbeddedPalvornServer s(0, dir_ / "missing.js", "", "", update::UpdateStatus{});
    ADD_FAILURE() << "constructed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No such file or directory: " + (dir_ / "missing.js").string());
  }
}

TEST_F(LocalServer, StopEndsTheAcceptLoop) {
  start();
  server_->stop();
  EXPECT_THROW(RawConnection c(port_), std::runtime_error);
  server_->stop();  // a second stop does nothing
  EmbeddedPalvornServer never_started(0, bundle_, "", "", update::UpdateStatus{});
  never_started.stop();
}

TEST_F(LocalServer, EachServerHasItsOwnSecret) {
  EmbeddedPalvornServer a(0, bundle_, "", "", update::UpdateStatus{});
  EmbeddedPalvornServer b(0, bundle_, "", "", update::UpdateStatus{});
  for (const auto* s : {&a, &b}) {
    EXPECT_EQ(s->secret.size(), 43u);
    EXPECT_EQ(s->secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.secret, b.secret);
}

TEST(LocalServerGameOrigin, SchemeLowerCasedAuthorityAsWritten) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"https://minibia.com/play?pwa=1", "https://minibia.com"},
      {"HTTPS://Minibia.com:443/play", "https://Minibia.com:443"},
      {"http://127.0.0.1:8080/play", "http://127.0.0.1:8080"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"https://user:pw@minibia.com/play", "https://minibia.com"},
      {"https://minibia.com", "https://minibia.com"},
  };
  for (const auto& tc : cases) EXPECT_EQ(game_origin_of(tc.url), tc.origin) << tc.url;
}

TEST(LocalServerGameOrigin, GateUsesTheOriginOfTheGameUrl) {
  ScopedHome home;
  TempDir dir;
  auto bundle = dir.write_file("b.js", BUNDLE);
  EmbeddedPalvornServer s(0, bundle, "", "", update::UpdateStatus{}, "HTTP://127.0.0.1:8443/play");
  s.start();
  const std::string fields = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  auto got = [&](const std::string& origin) {
    return mask_http_date(raw_exchange(
        s.port, "GET /" + s.secret + "/ HTTP/1.0\r\n" + fields + "Origin: " + origin + "\r\n\r\n"));
  };
  std::string ok = got("http://127.0.0.1:8443");
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_NE(ok.find("Access-Control-Allow-Origin: http://127.0.0.1:8443\r\n"), std::string::npos);
  EXPECT_EQ(got("https://minibia.com"), FORBIDDEN);
}

TEST(LocalServerBundleVerification, HashChecks) {
  TempDir dir;
  auto bundle = dir.write_file("b.js", BUNDLE);
  const std::string hash = util::sha256_hex(BUNDLE);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing = "Packaged installer is missing the production bundle hash.";
  const std::string failed = "Production bundle verification failed.";
  struct Case {
    std::string name, expected_hash, error;  // error empty: accepted
  } cases[] = {
      {"exact", hash, ""},
      {"upper case with blanks", "  " + upper + "\t\n", ""},
      {"63 characters", hash.substr(1), missing},
      {"65 characters", hash + "0", missing},
      {"empty", "", missing},
      {"blanks only", "   ", missing},
      {"mismatch", std::string(64, '0'), failed},
      {"not hexadecimal", std::string(64, 'z'), failed},
  };
  for (const auto& tc : cases) {
    try {
      verify_production_bundle(bundle, tc.expected_hash);
      EXPECT_EQ(tc.error, "") << tc.name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.error) << tc.name;
    }
  }
  try {
    verify_production_bundle(dir / "none.js", hash);
    ADD_FAILURE() << "verified a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: " + (dir / "none.js").string());
  }
}

TEST(LocalServerTaskbar, WindowTextMatching) {
  struct Case {
    std::u16string text;
    bool matches;
  } cases[] = {
      {u"PalVorn", true},
      {u"PalVorn - Minibia", true},
      {u"PalVorn - ", true},
      {u"PalVorn Minibia", false},
      {u"PalVornX", false},
      {u"PalVorn -", false},
      {u"palvorn - Minibia", false},
      {u"A PalVorn", false},
      {u"", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(window_text_matches(tc.text, u"PalVorn"), tc.matches)
        << std::string(tc.text.begin(), tc.text.end());
  }
  if (platform::current_os() != platform::Os::WINDOWS) {
    EXPECT_FALSE(flash_taskbar_window("PalVorn"));  // only Windows has a taskbar flash
  }
  EXPECT_FALSE(flash_taskbar_window("Other"));
}

}  // namespace
}  // namespace palvorn::server
