// No token ever reaches the page: a property over random sequences of logins, refreshes,
// forwarded calls, 401s, error answers that carry tokens, answers that are not JSON, answers
// that the launcher's JSON reader refuses but a browser's may take, answers that echo the
// request (as text, as nested or escaped JSON, in header values), redirects with the tokens in
// their Location, and answers with tokens in their header values, driven through the real
// launcher against the stand-in controller API; also answers compressed unasked, and answers
// near and over the bound of a body, with a token near the end or at the cut. Over every byte
// the page receives (headers and bodies, also read with JSON escapes and percent-encoding undone),
// and over the launcher's standard output, standard error and log file, none of the access and
// refresh tokens that the API handed out appears, nor the first or last five characters of one
// (what a cut leaves of it), and no compressed body arrives as it was sent. The seed is printed
// and PALVORN_PROPERTY_SEED replays one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <random>

#include "launcher/util/digest.h"
#include "tests/support/attached_run.h"
#include "tests/support/controller_api.h"
#include "tests/support/gzip.h"
#include "tests/support/launcher_run.h"
#include "tests/support/stand_in_texts.h"

namespace palvorn::test_support {
namespace {

using Json = nlohmann::ordered_json;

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

// `text` as a reader that undoes JSON escapes of ASCII characters ("\\/", "\\u0041") and
// percent-encoding would see it.
std::string unescaped(const std::string& text) {
  auto hex = [&](std::size_t pos, std::size_t digits) -> int {
    if (pos + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = text[pos + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
      value = value * 16 +
              (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\/") == 0) {
      out += '/';
      ++i;
    } else if (text.compare(i, 2, "\\u") == 0 && hex(i + 2, 4) >= 0 && hex(i + 2, 4) < 0x80) {
      out += static_cast<char>(hex(i + 2, 4));
      i += 5;
    } else if (text[i] == '%' && hex(i + 1, 2) >= 0) {
      out += static_cast<char>(hex(i + 1, 2));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The places in `text` that hold `token`, or its first or last five characters.
std::vector<std::string> parts_found(const std::string& text, const std::string& token) {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::string>> parts = {{"the token", token}};
  if (token.size() > 5) {
    parts.emplace_back("its start", token.substr(0, 5));
    parts.emplace_back("its end", token.substr(token.size() - 5));
  }
  for (const auto& [name, part] : parts) {
    if (text.find(part) != std::string::npos) found.push_back(name);
  }
  return found;
}

// A login answer's tokens, for answers that name them elsewhere too.
std::pair<std::string, std::string> tokens_of(const std::string& login_body) {
  Json value = Json::parse(login_body);
  return {value["access_token"].get<std::string>(), value["refresh_token"].get<std::string>()};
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
  // One scripted answer of the API, through one of the routes that carry it to the page: 0 a
  // login, 1 the page's refresh, 2 the launcher's own refresh after a 401, else GET /scripts.
  auto answered_through = [&](std::size_t route, const TestResponse& answer) {
    switch (route) {
      case 0:
        api.script("POST", "/auth/login", answer);
        page.call("POST", "/auth/login", "", "{}", "", &seen);
        break;
      case 1:
        api.script("POST", "/auth/refresh", answer);
        page.call("POST", "/auth/refresh", any_id(), "", "", &seen);
        break;
      case 2:
        api.expire_access_tokens();
        api.script("POST", "/auth/refresh", answer);
        forward(any_id());
        break;
      default:
        api.script("GET", "/scripts", answer);
        page.call("GET", "/scripts", any_id(), "", "", &seen);
    }
  };
  std::vector<std::string> compressed_sent;  // every compressed body the API sent
  std::size_t bound_leaks = 0;               // in the answers near and over the bound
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
      [&] {  // answers that a browser's JSON reader may take but the launcher's cannot
        const std::string fresh = api.issue_login_body(email);
        const std::string open = fresh.substr(0, fresh.size() - 1);
        const std::vector<std::string> unreadable = {open + R"(, "x": "\ud800"})",
                                                     open + ", \"x\": \"\xFF\"}", fresh + " {}",
                                                     open + R"(, "n": 1e400})"};
        const TestResponse answer = TestResponse::json(
            pick(2) ? 200 : 400 + static_cast<int>(pick(2)), unreadable[pick(unreadable.size())]);
        answered_through(pick(3), answer);
      },
      [&] {  // answers that echo the request, with the session's tokens in it
        const EchoForm forms[] = {EchoForm::plain_text, EchoForm::nested_json,
                                  EchoForm::escaped_json, EchoForm::headers};
        const int statuses[] = {200, 400, 401, 500};
        const EchoForm form = forms[pick(4)];
        const int status = statuses[pick(4)];
        switch (pick(3)) {
          case 0:
            api.script_echo("POST", "/auth/refresh", status, form);
            page.call("POST", "/auth/refresh", any_id(), "", "", &seen);
            break;
          case 1:  // the launcher's own refresh echoes the refresh token
            api.expire_access_tokens();
            api.script_echo("POST", "/auth/refresh", status, form);
            forward(any_id());
            break;
          default:  // a forwarded call echoes the bearer token, its repetition too
            api.script_echo("GET", "/scripts", status, form);
            api.script_echo("GET", "/scripts", status, form);
            page.call("GET", "/scripts", any_id(), "", "", &seen);
        }
      },
      [&] {  // redirects whose Location and body name the tokens of the request
        const int status = pick(2) ? 302 : 307;
        switch (pick(3)) {
          case 0:
            api.script_echo("POST", "/auth/login", status, EchoForm::redirect);
            page.call("POST", "/auth/login", "", "{}", "", &seen);
            break;
          case 1:
            api.script_echo("POST", "/auth/refresh", status, EchoForm::redirect);
            page.call("POST", "/auth/refresh", any_id(), "", "", &seen);
            break;
          default:
            api.script_echo("GET", "/scripts", status, EchoForm::redirect);
            page.call("GET", "/scripts", any_id(), "", "", &seen);
        }
      },
      [&] {  // a login answer with its tokens in header values too
        const std::string fresh = api.issue_login_body(email);
        const auto [access, refresh] = tokens_of(fresh);
        TestResponse answer = TestResponse::json(pick(2) ? 200 : 401, fresh);
        answer.headers = {{"Content-Type", "application/json; token=" + access},
                          {"X-Refresh-Token", refresh},
                          {"Set-Cookie", "refresh=" + refresh},
                          {"Location", api.base_url() + "/echo?t=" + access}};
        api.script("POST", "/auth/login", answer);
        auto reply = page.call("POST", "/auth/login", "", "{}", "", &seen);
        if (!id_of(reply).empty()) ids.push_back(id_of(reply));
      },
      [&] {  // answers compressed unasked, which the page could inflate
        const std::string fresh = api.issue_login_body(email);
        const bool deflate = pick(2);
        TestResponse answer =
            TestResponse::json(pick(2) ? 200 : 400 + static_cast<int>(pick(2)), "");
        answer.body = gzip_literals(pick(2) ? fresh : token_bearing_error(fresh), deflate);
        answer.headers.insert(answer.headers.begin(),
                              {"Content-Encoding", deflate ? "deflate" : "gzip"});
        compressed_sent.push_back(answer.body);
        answered_through(pick(4), answer);
      },
      [&] {  // answers near and over the bound, the call's bearer token near the end or at the cut
        const std::size_t kind = pick(3);
        const std::size_t cut_at = pick(1000);
        std::string token;  // the bearer token of the call, once it came
        api.script_answer("GET", "/scripts", [&, kind, cut_at](const TestRequest& request) {
          const std::size_t bound = 16u << 20;
          token = request.header("Authorization").substr(7);
          if (kind == 0) {  // a success just under the bound: small numbers and the token
            std::string body = "[";
            while (body.size() < bound - token.size() - 64) body += "1,";
            return TestResponse::json(200, body + "\"" + token + "\"]");
          }
          if (kind == 1) {  // an error over the bound, cut inside the token
            const std::size_t in = 1 + cut_at % (token.size() - 1);
            return TestResponse::json(
                400 + static_cast<int>(cut_at % 2) * 100,
                "seen: " + std::string(bound - in - 6, ' ') + token + " and more");
          }
          // a success over the bound
          return TestResponse::json(200, "[" + std::string(bound, ' ') + "\"" + token + "\"]");
        });
        std::string transcript;
        page.call("GET", "/scripts", any_id(), "", "", &transcript);
        if (token.size() < 5) return;  // no call reached the API
        for (const auto& part : parts_found(transcript, token)) {
          ADD_FAILURE() << "an answer near the bound holds " << part << " of "
                        << util::sha256_hex(token).substr(0, 12);
          ++bound_leaks;
        }
        seen += transcript.substr(0, 4096);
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
  const std::string seen_unescaped = unescaped(seen);
  const std::vector<std::pair<std::string, const std::string*>> places = {
      {"the page", &seen},
      {"the page, escapes undone", &seen_unescaped},
      {"standard output", &result.out},
      {"standard error", &result.err},
      {"the log", &log}};
  for (const auto& token : tokens) {
    for (const auto& [place, text] : places) {
      for (const auto& part : parts_found(*text, token)) {
        // The token itself is never printed: a failure names only a digest of it.
        ADD_FAILURE() << place << " holds " << part << " of "
                      << util::sha256_hex(token).substr(0, 12);
        ++leaks;
      }
    }
  }
  for (const auto& body : compressed_sent) {
    if (seen.find(body) == std::string::npos) continue;
    ADD_FAILURE() << "the page received a compressed body as it was sent";
    ++leaks;
  }
  EXPECT_EQ(leaks + bound_leaks, 0u) << "seed " << seed;
  EXPECT_GT(seen.size(), 10000u);
}

}  // namespace
}  // namespace palvorn::test_support
