/*
 * Holds the table of gate requests and turns it into one page script that fetches each case in
 * turn and returns the results as a JSON string. run_gate_requests() runs that script in a browser
 * page. expect_gate_answered() and expect_gate_refused() then compare its records with the table
 * index by index, so all three rely on gate_cases() keeping one order.
 */
#include "tests/support/gate_cases.h"

#include <gtest/gtest.h>

#include "tests/support/page_eval.h"

namespace palvorn::test_support {

using Json = nlohmann::ordered_json;

const std::vector<GateCase>& gate_cases() {
  static const std::vector<GateCase> cases = {
      {"health", "base + '/palvorn/health'", "{}",
       [](const GateServer& s) {
         // For port 8123 the body must be exactly {"app": "palvorn", "mode": "embedded", "port":
         // 8123, "version": "..."} with the server's version, spacing included.
         return R"({"app": "palvorn", "mode": "embedded", "port": )" + std::to_string(s.port) +
                R"(, "version": ")" + s.version + R"("})";
       },
       true},
      {"config", "base + '/palvorn/config'", "{}",
       [](const GateServer&) { return std::string(R"({"mode": "production", )"); }, false},
      {"bundle", "base + '/palvorn.production.js?t=' + Date.now()", "{cache: 'no-store'}",
       [](const GateServer& s) { return s.bundle; }, true},
      {"attention", "base + '/palvorn/attention'",
       "{method: 'POST', headers: {'Content-Type': 'application/json', "
       "'X-Palvorn-Controller-Session': 'abc'}, body: JSON.stringify({title: 'PalVorn - "
       "Minibia'})}",
       [](const GateServer&) { return std::string(R"({"ok": true, "flashed": false})"); }, true},
  };
  return cases;
}

Json run_gate_requests(const browser::PageTarget& page, const std::string& controller_origin) {
  std::string requests;
  for (const GateCase& c : gate_cases()) {
    // Each row becomes a JavaScript array: the name is JSON-quoted, while url and init are pasted
    // in as code, so the page evaluates them with base in scope.
    requests += "    [" + Json(c.name).dump() + ", " + c.url + ", " + c.init + "],\n";
  }
  // Dumping the origin as JSON makes it a valid JavaScript string literal.
  const std::string script = "(async () => {\n  const base = " + Json(controller_origin).dump() +
                             ";\n  const requests = [\n" + requests + R"JS(  ];
  const results = [];
  for (const [name, url, init] of requests) {
    try {
      const response = await fetch(url, init);
      results.push({name, ok: response.ok, status: response.status, body: await response.text()});
    } catch (error) {
      results.push({name, ok: false, error: String(error)});
    }
  }
  return JSON.stringify(results);
})())JS";
  // A page that never finishes loading yields null, which fails the array check in both expect
  // functions.
  if (!wait_loaded(page, 20)) return nullptr;
  const Json text = evaluate_in_page(page, script);
  // Any result from the page that is not a string also becomes null.
  return text.is_string() ? Json::parse(text.get<std::string>()) : Json();
}

void expect_gate_answered(const Json& results, const GateServer& server, const std::string& what) {
  const auto& cases = gate_cases();
  ASSERT_TRUE(results.is_array() && results.size() == cases.size()) << what << ": " << results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& r = results[i];
    EXPECT_EQ(r.value("ok", false), true) << what << " " << cases[i].name << ": " << r;
    const std::string body = r.value("body", "");
    const std::string expected = cases[i].body(server);
    if (cases[i].whole) {
      EXPECT_EQ(body, expected) << what << " " << cases[i].name;
    } else {
      EXPECT_EQ(body.substr(0, expected.size()), expected) << what << " " << cases[i].name;
    }
  }
}

void expect_gate_refused(const Json& results, const std::string& what) {
  const auto& cases = gate_cases();
  ASSERT_TRUE(results.is_array() && results.size() == cases.size()) << what << ": " << results;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].value("ok", true), false) << what << " " << cases[i].name;
    EXPECT_EQ(results[i].value("error", ""), "TypeError: Failed to fetch")
        << what << " " << cases[i].name;
  }
}

}  // namespace palvorn::test_support
