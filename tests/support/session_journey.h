// A controller session's way through two packaged runs, shared by the tests of the Linux
// launcher (the Secret Service) and of the Windows launcher under Wine (the Credential Manager):
// the first run signs in, the next one (a new launcher with an empty session table) serves the
// session when the page names its id and attaches to it once it is loaded, and logout removes it
// from the table and the store. Each step is a request from the official game page and what the
// page and the store must show after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/controller_api.h"

namespace palvorn::test_support {

// The e-mail and password that the journey signs in with (any pair the stand-in API accepts).
inline constexpr char JOURNEY_EMAIL[] = "journey@example.com";

struct SessionStep {
  std::string what;
  int run;  // 1: the launcher that signs in; 2: the next launcher
  std::string method;
  std::string routed;  // below the controller origin, e.g. "/auth/login"
  bool with_id;        // sends the session id that the login gave
  int status;
  // The page's body with "{id}" for the session id; `whole` false: its beginning only.
  std::string body;
  bool whole;
  bool stored_after;  // the credential store holds the session after this step
};

const std::vector<SessionStep>& session_journey();

// The request body of a step (the credentials for the login, else empty).
std::string journey_request_body(const SessionStep& step);

// Checks one answer against its step (test failures naming the step). For the login step,
// which gives the id, `id` is set from the answer first.
void expect_journey_answer(const SessionStep& step, const RawAnswer& answer, std::string& id);

// Checks a credential-store entry against its step: present after the steps that store the
// session, with the access and refresh token that the stand-in API issued last and the subject
// of JOURNEY_EMAIL; absent after logout.
void expect_journey_store(const SessionStep& step, const std::optional<std::string>& entry,
                          const ControllerApiStandIn& api);

// Checks that none of the tokens the API handed out appears in `bytes` (the page's answers, the
// launcher's console), naming `what`.
void expect_no_token_in(const std::string& bytes, const ControllerApiStandIn& api,
                        const std::string& what);

}  // namespace palvorn::test_support
