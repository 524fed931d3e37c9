// The fixture of the controller proxy tests: the controller sessions and the proxy through the
// real local server, against the stand-in controller API over HTTPS with a test CA. The
// credential store is an in-memory stand-in here that logs every call, so that tests can see what
// reaches it; the Secret Service itself is exercised by the keyring tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "launcher/server/server.h"
#include "launcher/util/json_writer.h"
#include "tests/support/controller_api.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server::controller_proxy_test {

using test_support::ControllerApiStandIn;
using test_support::EchoForm;
using test_support::parse_raw_answer;
using test_support::RawAnswer;
using test_support::TestResponse;

// The Origin header that request() puts on every page call.
inline constexpr char ORIGIN[] = "https://minibia.com";
// The default body of login(); its e-mail is the one SUBJECT is derived from.
inline constexpr char CREDENTIALS[] = R"({"email": "knight@example.com", "password": "pw"})";
inline const std::string SUBJECT = ControllerApiStandIn::subject_of("knight@example.com");
inline const std::string EXPIRED_BODY = R"({"error": "Session expired. Sign in again."})";

// The credential store stand-in: entries in memory and a log of every call ("read id", ...).
class MemoryCredentialStore : public CredentialStore {
 public:
  // Entries are keyed by service, a newline and account, so one account name under two services
  // stays two entries; only the account goes into the log line, e.g. "read id1".
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("read " + account);
    auto it = entries_.find(service + "\n" + account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("write " + account);
    // A second write for the same key replaces the secret; each call adds its own log line.
    entries_[service + "\n" + account] = secret;
  }
  void remove(const std::string& service, const std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("remove " + account);
    // Removing an absent entry changes nothing but is still logged.
    entries_.erase(service + "\n" + account);
  }
  // Looks only under ControllerAuthSessionStore::SERVICE and writes no log line, so a test's own
  // inspection never shows up in log() or mentions().
  std::optional<std::string> entry(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(std::string(ControllerAuthSessionStore::SERVICE) + "\n" + account);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Seeds an entry under the session store's service without a log line, as if an earlier run had
  // written it.
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[std::string(ControllerAuthSessionStore::SERVICE) + "\n" + account] = secret;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Compares the text after the first space of each line, so "remove id1" matches "id1"; it works
  // on the copy log() returns, so the lock is not held during the loop.
  bool mentions(const std::string& account) {
    for (const auto& line : log()) {
      if (line.substr(line.find(' ') + 1) == account) return true;
    }
    return false;
  }
  // Counts the entries of every service, not just the session store's.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::vector<std::string> log_;
};

struct StartOptions {
  bool packaged = true;
  // False clears the URL after it is chosen, so it also overrides a given api_url.
  bool api_configured = true;
  std::string api_url{};  // empty: the stand-in's, with a trailing "/"
  std::chrono::milliseconds api_timeout = CONTROLLER_API_TIMEOUT;
};

class ControllerProxyTest : public ::testing::Test {
 protected:
  // Writes the bundle, builds the server on port 0, then links the sessions to the URL the server
  // kept, with the test CA as trust, and installs the proxy before server_->start().
  void start(StartOptions options = {}) {
    bundle_ = dir_.write_file("dist/bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
    std::string api_url = options.api_url.empty() ? api_.base_url() + "/" : options.api_url;
    if (!options.api_configured) api_url.clear();
    server_ =
        std::make_unique<EmbeddedPalvornServer>(0, bundle_, api_url, "", update::UpdateStatus{});
    ControllerApiLink link{.api_url = server_->api_url,
                           .http = {.ca_bundle = ca_.ca_cert_path(), .user_agent = "PalVorn/t"},
                           .timeout = options.api_timeout};
    sessions_ = std::make_shared<ControllerSessions>(
        ControllerAuthSessionStore(options.packaged, keyring_), link);
    server_->controller_routes = std::make_shared<ControllerProxy>(sessions_);
    server_->start();
  }

  // The parsed answer has status 0 when the raw exchange returns no status line.
  RawAnswer page(const std::string& method, const std::string& routed, const std::string& body = "",
                 const std::string& fields = "") {
    return parse_raw_answer(
        test_support::raw_exchange(server_->port, request(method, routed, body, fields), 40));
  }
  // Builds the raw request the page would send, e.g. "POST /{secret}/auth/login HTTP/1.1", with
  // Host and Origin first, then `fields` (each ending in "\r\n"), then the blank line and body.
  std::string request(const std::string& method, const std::string& routed, const std::string& body,
                      const std::string& fields) {
    std::string head = method + " /" + server_->secret + routed +
                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port) +
                       "\r\nOrigin: " + ORIGIN + "\r\n" + fields;
    // Content-Length is written only for POST; a body given with another method goes out without
    // one.
    if (method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
  }
  static std::string session_field(const std::string& id) {
    return "X-Palvorn-Controller-Session: " + id + "\r\n";
  }
  RawAnswer call(const std::string& method, const std::string& routed, const std::string& id,
                 const std::string& body = "") {
    return page(method, routed, body, session_field(id));
  }

  // Signs in through the page and returns the controller session id.
  std::string login(const std::string& credentials = CREDENTIALS) {
    // A non-200 answer is recorded as a test failure but the body is still parsed.
    RawAnswer answer = page("POST", "/auth/login", credentials);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Parsing with exceptions off yields a non-object on bad JSON, so a broken body returns ""
    // instead of throwing.
    auto value = Json::parse(answer.body, nullptr, false);
    if (!value.is_object() || !value.contains("controller_session_id")) return "";
    return value["controller_session_id"].get<std::string>();
  }

  // Both read the sessions table directly, not through the proxy.
  std::vector<std::string> table_ids() { return sessions_->ids(); }
  AuthSessionRef table_record(const std::string& id) { return sessions_->find(id); }

  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  test_support::TestCa ca_;
  // Declared after ca_ because its constructor takes &ca_, and members are built in declaration
  // order.
  ControllerApiStandIn api_{&ca_};
  // Shared with the ControllerAuthSessionStore made in start(), so tests see every call the
  // sessions make.
  std::shared_ptr<MemoryCredentialStore> keyring_ = std::make_shared<MemoryCredentialStore>();
  std::filesystem::path bundle_;
  std::unique_ptr<EmbeddedPalvornServer> server_;
  std::shared_ptr<ControllerSessions> sessions_;
};

// For example token_body("a", "r") gives {"access_token": "a", "refresh_token": "r"}; `rest` goes
// before the closing brace unchanged, so it must start with ", ", and no value is escaped.
inline std::string token_body(const std::string& access, const std::string& refresh,
                              const std::string& rest = "") {
  return R"({"access_token": ")" + access + R"(", "refresh_token": ")" + refresh + "\"" + rest +
         "}";
}

}  // namespace palvorn::server::controller_proxy_test
