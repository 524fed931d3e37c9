// The local server's test fixture, shared by the tests of every platform and the POSIX-only
// ones: a server on a port of the system's choosing, serving a small bundle, and a raw-socket
// client whose answers are compared byte for byte with only the Date value masked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/config/resources.h"
#include "launcher/server/server.h"
#include "tests/support/raw_http.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server::local_server_test {

using test_support::BUNDLE;

inline constexpr char ORIGIN[] = "https://minibia.com";
inline const std::string CORS =
    std::string("Access-Control-Allow-Origin: ") + ORIGIN +
    "\r\n"
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, X-Palvorn-Controller-Session\r\n"
    "Cache-Control: no-store\r\n"
    "Vary: Origin\r\n";
inline const std::string NO_CORS = "Cache-Control: no-store\r\n";

// The exact answer: status line, Server, the masked Date, the header block, Content-Type, body.
inline std::string answer(const std::string& status_line, const std::string& block,
                          const std::string& content_type, const std::string& body) {
  return status_line + "\r\nServer: PalVornLocalServer\r\nDate: <date>\r\n" + block +
         "Content-Type: " + content_type + "\r\n\r\n" + body;
}
inline std::string text_answer(const std::string& status_line, const std::string& body,
                               bool cors = true) {
  return answer(status_line, cors ? CORS : NO_CORS, "text/plain; charset=utf-8", body);
}
inline std::string json_answer(const std::string& status_line, const std::string& body) {
  return answer(status_line, CORS, "application/json; charset=utf-8", body);
}
inline const std::string FORBIDDEN = text_answer("HTTP/1.0 403 Forbidden", "Forbidden", false);
inline const std::string NOT_FOUND = text_answer("HTTP/1.0 404 Not Found", "Not found");
inline const std::string RUNNING =
    text_answer("HTTP/1.0 200 OK", "Palvorn installer server is running.\n");
inline const std::string NO_CONTENT =
    "HTTP/1.0 204 No Content\r\nServer: PalVornLocalServer\r\nDate: <date>\r\n" + CORS + "\r\n";
inline const std::string INVALID_ATTENTION_ANSWER =
    json_answer("HTTP/1.0 400 Bad Request", R"({"error": "Invalid attention request."})");

// The version that the run hands the server; the answers must name it.
inline constexpr char RUN_VERSION[] = "4.5.6";

inline ServerContext run_context() {
  ServerContext context;
  context.version = RUN_VERSION;
  return context;
}

// A status as the update check of a run with an accepted manifest makes it.
inline update::UpdateStatus checked_status(const std::string& latest) {
  update::UpdateStatus status;
  status.checked = true;
  status.current_version = RUN_VERSION;
  status.manifest_url = "https://u.test/latest.json";
  status.latest_version = latest;
  return status;
}

class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override { bundle_ = dir_.write_file("dist/bundle.js", BUNDLE); }

  void start(ServerTuning tuning = {}, const std::string& api_url = "",
             update::UpdateStatus status = {}) {
    if (!tuning.flash_taskbar) {
      tuning.flash_taskbar = [this](const std::string& title) {
        std::lock_guard<std::mutex> lock(mutex_);
        flashed_titles_.push_back(title);
        return flash_result_;
      };
    }
    server_ = std::make_unique<EmbeddedPalvornServer>(
        0, bundle_, api_url, "", status, config::DEFAULT_GAME_URL, run_context(), tuning);
    server_->start();
    port_ = server_->port;
  }

  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string prefix() const { return "/" + server_->secret; }

  // A request with the right Host and Origin unless `head_fields` replaces them.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& body = "", std::optional<std::string> head_fields = {}) {
    std::string head =
        head_fields ? *head_fields : "Host: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n";
    if (method == "POST" && !head_fields) {
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    return test_support::mask_http_date(test_support::raw_exchange(
        port_, method + " " + target + " HTTP/1.1\r\n" + head + "\r\n" + body));
  }
  std::string get(const std::string& routed) { return request("GET", prefix() + routed); }
  std::string post(const std::string& routed, const std::string& body) {
    return request("POST", prefix() + routed, body);
  }
  std::string raw(const std::string& bytes) {
    return test_support::mask_http_date(test_support::raw_exchange(port_, bytes));
  }

  test_support::ScopedHome home_;
  test_support::TempDir dir_;
  std::filesystem::path bundle_;
  std::unique_ptr<EmbeddedPalvornServer> server_;
  int port_ = 0;
  std::mutex mutex_;  // guards what request threads write for the test to read
  std::vector<std::string> flashed_titles_;
  bool flash_result_ = false;
  std::vector<std::string> flashed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flashed_titles_;
  }
  void set_flash_result(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    flash_result_ = value;
  }
};

}  // namespace palvorn::server::local_server_test
