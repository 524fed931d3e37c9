// No token ever reaches the page: a property over random sequences of logins, refreshes,
// forwarded calls, 401s, error answers that carry tokens, and answers that are not JSON, driven
// through the real launcher against the stand-in controller API. Over every byte the page
// receives (headers and bodies), and over the launcher's standard output, standard error and
// log file, none of the access and refresh tokens that the API handed out appears. The seed is
// printed and PALVORN_PROPERTY_SEED replays one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "launcher/util/digest.h"
#include "tests/support/attached_run.h"
#include "tests/support/controller_api.h"
#include "tests/support/launcher_run.h"

namespace palvorn::test_support {
namespace {

using Json = nlohmann::ordered_json;

constexpr char BUNDLE[] = "window.__PALVORN_RUNTIME_READY__ = true;\n";

std::string id_of(const RawAnswer& answer) {
  auto value = Json::parse(answer.body, nullptr, false);
  if (!value.is_object() || !value["controller_session_id"].is_string()) return "";
  return value["controller_session_id"].get<std::string>();
}

// A body that names a token in the place where a careless API might: the error answer of a
// login or refresh, with the tokens and the user beside the error.
std::string token_bearing_error(const std::string& login_body) {
  Json value = Json::parse(login_body);
  value["error"] = "Something went wrong";
  value["code"] = "SOMETHING";
  return value.dump();
}

TEST(ControllerNoTokenE2e, NoTokenReachesThePageOrTheConsole) {
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("PALVORN_PROPERTY_SEED"))
    seed = std::strtoul(fixed, nullptr, 10);
  std::cout << "property seed " << seed << std::endl;
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };

  ControllerApiStandIn api;  // plain HTTP: an unpackaged run trusts only the system store
  AttachedUnpackagedRun run(api.base_url(), BUNDLE);
  ASSERT_FALSE(run.origin.empty());
  LauncherProcess& launcher = *run.launcher;
  const PageClient page = run.page();

  std::string seen;  // every byte the page received
  std::vector<std::string> ids;
  auto any_id = [&]() -> std::string { return ids.empty() ? "" : ids[pick(ids.size())]; };
  const std::vector<std::pair<std::string, std::string>> forwarded = {
      {"GET", "/scripts"},         {"GET", "/profiles"},          {"GET", "/profiles/My%20Tank"},
      {"GET", "/account/profile"}, {"POST", "/captcha-registry"}, {"POST", "/session"},
      {"POST", "/heartbeat"},      {"POST", "/scripts/alpha"},    {"DELETE", "/scripts/beta"},
      {"GET", "/scripts/alpha"}};
  auto forward = [&](const std::string& id) {
    const auto& [method, path] = forwarded[pick(forwarded.size())];
    page.call(method, path, id, method == "POST" ? R"({"n": 1})" : "", "", &seen);
  };
  const std::string email = "prop" + std::to_string(seed) + "@example.com";
  const std::vector<std::function<void()>> operations = {
      [&] {  // a login
        auto answer = page.call("POST", "/auth/login", "",
                                R"({"email": ")" + email + R"(", "password": "pw"})", "", &seen);
        if (!id_of(answer).empty()) ids.push_back(id_of(answer));
      },
      [&] {  // a refused login
        page.call("POST", "/auth/login", "", R"({"email": "a@b", "password": "wrong"})", "", &seen);
      },
      [&] {  // an error answer to a login that carries tokens
        api.script("POST", "/auth/login",
                   TestResponse::json(400 + static_cast<int>(pick(2)) * 100,
                                      token_bearing_error(api.issue_login_body(email))));
        page.call("POST", "/auth/login", "", "{}", "", &seen);
      },
      [&] {  // a success answer with an empty refresh token
        Json body = Json::parse(api.issue_login_body(email));
        body["refresh_token"] = "";
        api.script("POST", "/auth/login", TestResponse::json(200, body.dump()));
        page.call("POST", "/auth/login", "", "{}", "", &seen);
      },
      [&] {  // answers that are not JSON
        api.script(pick(2) ? "POST" : "GET", pick(2) ? "/auth/login" : "/scripts",
                   TestResponse::text(200 + static_cast<int>(pick(2)) * 300, "<html>oops</html>",
                                      "text/html"));
        page.call("POST", "/auth/login", "", "{}", "", &seen);
        forward(any_id());
      },
      [&] { page.call("POST", "/auth/refresh", any_id(), "", "", &seen); },
      [&] {  // an error answer to the page's refresh that carries tokens
        api.script("POST", "/auth/refresh",
                   TestResponse::json(401, token_bearing_error(api.issue_login_body(email))));
        page.call("POST", "/auth/refresh", any_id(), "", "", &seen);
      },
      [&] { forward(any_id()); },
      [&] {  // expired tokens: 401, the launcher's own refresh, the repetition
        api.expire_access_tokens();
        forward(any_id());
      },
      [&] {  // the launcher's own refresh refused with tokens in the body
        api.expire_access_tokens();
        api.script("POST", "/auth/refresh",
                   TestResponse::json(403, token_bearing_error(api.issue_login_body(email))));
        forward(any_id());
      },
      [&] {  // empty error bodies and resets
        TestResponse broken = TestResponse::json(500, "");
        if (pick(2)) broken.reset_after = 0;
        api.script("GET", "/scripts", broken);
        page.call("GET", "/scripts", any_id(), "", "", &seen);
      },
      [&] { page.call("POST", "/auth/attach", "", "", "", &seen); },
      [&] {
        if (ids.empty()) return;
        const std::size_t k = pick(ids.size());
        page.call("POST", "/auth/logout", ids[k], "", "", &seen);
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(k));
      },
  };
  for (int step = 0; step < 250; ++step) {
    const std::size_t op = pick(operations.size());
    operations[op]();
    api.clear_scripts();
  }
  launcher.send_signal(SIGTERM);
  RunResult result = launcher.wait(10);
  EXPECT_EQ(result.status, 0);
  const std::string log =
      read_file_or_empty(launcher.home() / ".palvorn" / "Palvorn" / "palvorn.log");

  const auto tokens = api.issued_tokens();
  ASSERT_GT(tokens.size(), 20u) << "the run handed out tokens";
  std::size_t leaks = 0;
  const std::vector<std::pair<std::string, const std::string*>> places = {
      {"the page", &seen},
      {"standard output", &result.out},
      {"standard error", &result.err},
      {"the log", &log}};
  for (const auto& token : tokens) {
    for (const auto& [place, text] : places) {
      if (text->find(token) == std::string::npos) continue;
      // The token itself is never printed: a failure names only a digest of it.
      ADD_FAILURE() << place << " holds the token " << util::sha256_hex(token).substr(0, 12);
      ++leaks;
    }
  }
  EXPECT_EQ(leaks, 0u) << "seed " << seed;
  EXPECT_GT(seen.size(), 10000u);
}

}  // namespace
}  // namespace palvorn::test_support
