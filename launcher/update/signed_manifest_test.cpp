/*
 * Tests signature URL derivation, strict JSON parsing, bounded fetching and the whole
 * signed-manifest check against local HTTP test servers. Most tests are tables of cases. Each case
 * sets up a route, runs the call inside error_of and compares the thrown message with the expected
 * text, where "(no error)" marks a call that returned. The BoundedFetchTest suite drives
 * request_bounded_bytes directly with hostile bodies, odd headers, redirects and a silent server.
 * SignedManifestTest drives request_signed_manifest through a SignedOrigin that serves a manifest
 * and its envelope, and runs once over loopback HTTP and once over HTTPS.
 */
#include "launcher/update/signed_manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "launcher/config/http_settings.h"
#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "launcher/util/json_writer.h"
#include "tests/support/config_json.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/signed_origin.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

using test_support::error_of;

using test_support::HttpTestServer;
using test_support::SignedOrigin;
using test_support::TestResponse;

TEST(SignatureUrlTest, KeepsQueryDropsFragmentAndHandlesParameters) {
  struct Case {
    std::string manifest_url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://dl.example/latest.json", "https://dl.example/latest.json.sig"},
      {"https://dl.example/latest.json?channel=beta",
       "https://dl.example/latest.json.sig?channel=beta"},
      {"https://dl.example/latest.json#top", "https://dl.example/latest.json.sig"},
      {"https://dl.example/latest.json?a=1#b?c", "https://dl.example/latest.json.sig?a=1"},
      {"https://dl.example/dir/latest.json;v=2", "https://dl.example/dir/latest.json.sig;v=2"},
      {"https://dl.example/a;p/latest.json", "https://dl.example/a;p/latest.json.sig"},
      {"https://dl.example", "https://dl.example/.sig"},
      {"https://dl.example?x=1", "https://dl.example/.sig?x=1"},
      {"https://dl.example/", "https://dl.example/.sig"},
      {"HTTPS://User@DL.Example:8443/latest.json", "HTTPS://User@DL.Example:8443/latest.json.sig"},
  };
  // The input URL is streamed into the failure message so that a failing row names itself.
  for (const Case& c : cases)
    EXPECT_EQ(signature_url(c.manifest_url), c.expected) << c.manifest_url;
}

TEST(StrictJsonTest, RefusesByteOrderMarkAndMalformedUtf8) {
  struct Case {
    std::string bytes;
    bool parses;
  };
  // One JSON value of any type is accepted, as the top-level array shows. Text after the value and
  // empty input both fail because exactly one value is required.
  const Case cases[] = {
      {"{\"a\": \"\xC3\xA9\"}", true},          {"[1, 2]", true},
      {"\xEF\xBB\xBF{\"a\": 1}", false},        {"{\"a\": \"\xC3\"}", false},  // truncated sequence
      {"{\"a\": \"\xC0\xAF\"}", false},                                        // overlong "/"
      {"{\"a\": \"\xED\xA0\x80\"}", false},                                    // encoded surrogate
      {"{\"a\": \"\xF4\x90\x80\x80\"}", false},                                // past U+10FFFF
      {"{\"a\": 1} trailing", false},           {"", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the non-ASCII bytes so that a failure message shows which row failed.
    EXPECT_EQ(parse_strict_json(c.bytes).has_value(), c.parses) << testing::PrintToString(c.bytes);
  }
  // Nested deep enough that copying the value would exhaust the stack.
  EXPECT_FALSE(parse_strict_json(std::string(200000, '[') + std::string(200000, ']')));
}

// Bodies around the manifest bound, with and without Content-Length.
TEST(BoundedFetchTest, BoundAppliesWithAndWithoutContentLength) {
  // One server serves every case; each iteration re-routes the same path to that case's body.
  HttpTestServer server;
  struct Case {
    std::size_t size;
    bool chunked;
    bool accepted;
  };
  // The bound equals MAX_UPDATE_MANIFEST_BYTES. A body of exactly 262144 bytes passes and 262145
  // fails, both when the length is declared and when it is chunked and only counted while reading.
  // A zero-byte body is accepted at this layer.
  const Case cases[] = {
      {262144, false, true}, {262145, false, false}, {262144, true, true},
      {262145, true, false}, {0, false, true},
  };
  for (const Case& c : cases) {
    TestResponse response = TestResponse::text(200, std::string(c.size, 'm'));
    response.chunked = c.chunked;
    server.route("/latest.json", response);
    // The size check sits inside the lambda, so it runs only when no exception was thrown.
    std::string error = error_of([&] {
      std::string body = request_bounded_bytes(server.url("/latest.json"), 262144, server.origin(),
                                               "Update manifest", config::http_settings("1.0.0"));
      EXPECT_EQ(body.size(), c.size);
    });
    EXPECT_EQ(error, c.accepted ? "(no error)" : "Update manifest exceeds 262144 bytes.")
        << c.size << (c.chunked ? " chunked" : " with Content-Length");
  }
}

TEST(BoundedFetchTest, HostileBodiesAreRefusedWithoutWaitingForThem) {
  HttpTestServer server;
  struct Case {
    std::string name;
    TestResponse response;
    std::string expected;
  };
  // A declared length of 2^40 with the body held back for 4 seconds: the 3-second limit below can
  // only be met if the header alone causes the refusal.
  TestResponse declared_huge = TestResponse::text(200, "");
  declared_huge.declared_length = 1ULL << 40;
  declared_huge.delay_before_body = 4;  // refused from the header alone, long before this
  TestResponse invalid_length = TestResponse::text(200, "");
  // The body is exactly 12 bytes, so a reader that took the leading digits of "12abc" would see a
  // complete, valid body. The expected error shows the whole value must be a length.
  invalid_length.raw =
      "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\nConnection: close\r\n\r\n{\"a\": \"bcd\"}";
  // Lengths that the HTTP library itself refuses before the headers are complete.
  TestResponse letters_length = TestResponse::text(200, "");
  letters_length.raw = "HTTP/1.1 200 OK\r\nContent-Length: abc\r\nConnection: close\r\n\r\n{}";
  TestResponse negative_length = TestResponse::text(200, "");
  negative_length.raw = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\nConnection: close\r\n\r\n{}";
  TestResponse signed_length = TestResponse::text(200, "");
  signed_length.raw = "HTTP/1.1 200 OK\r\nContent-Length: +2\r\nConnection: close\r\n\r\n{}";
  // The endless body can only end by the read stopping at 4097 bytes. The last three lengths are
  // refused inside the HTTP library, yet they must surface with the same message as "12abc".
  const Case cases[] = {
      {"endless close-delimited body", TestResponse::endless(),
       "Update manifest exceeds 4096 bytes."},
      {"declared length over the bound", declared_huge, "Update manifest exceeds 4096 bytes."},
      {"Content-Length not an integer", invalid_length,
       "Update manifest has an invalid Content-Length."},
      {"Content-Length with a sign", signed_length,
       "Update manifest has an invalid Content-Length."},
      {"Content-Length of letters", letters_length,
       "Update manifest has an invalid Content-Length."},
      {"negative Content-Length", negative_length,
       "Update manifest has an invalid Content-Length."},
  };
  for (const Case& c : cases) {
    server.route("/latest.json", c.response);
    auto start = std::chrono::steady_clock::now();
    std::string error = error_of([&] {
      request_bounded_bytes(server.url("/latest.json"), 4096, server.origin(), "Update manifest",
                            config::http_settings("1.0.0"));
    });
    // The elapsed time is measured around the call so that the 3-second limit proves no case
    // waited for a body.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_LT(seconds, 3.0) << c.name;
  }
}

TEST(BoundedFetchTest, SilentServerTimesOutAfterFiveSeconds) {
  HttpTestServer server;
  TestResponse silent = TestResponse::json(200, "{}");
  // The 9-second delay outlasts the 4–8 second window checked below, so the request can only end
  // by its own timeout and never by the response arriving.
  silent.delay_before = 9;
  server.route("/latest.json", silent);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(request_bounded_bytes(server.url("/latest.json"), 4096, server.origin(),
                                     "Update manifest", config::http_settings("1.0.0")),
               NetworkError);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(seconds, 4.0);
  EXPECT_LT(seconds, 8.0);
}

TEST(BoundedFetchTest, OriginIsCheckedBeforeTheRequestAndAfterRedirects) {
  HttpTestServer approved;
  HttpTestServer other;
  // Two redirects are set up: one leaves the approved origin and one stays within it. The check
  // after redirects must refuse the first and allow the second.
  approved.route("/moved-away", TestResponse::redirect(302, other.url("/latest.json")));
  approved.route("/moved-within", TestResponse::redirect(302, approved.url("/latest.json")));
  approved.route("/latest.json", TestResponse::json(200, "{}"));
  other.route("/latest.json", TestResponse::json(200, "{}"));
  struct Case {
    std::string url;
    std::string label;
    std::string expected;
  };
  // An off-origin URL fails before any request; a redirect off the origin fails with "Final" and
  // the label in the message. Plain HTTP to a non-loopback host fails the transport rule, and a
  // redirect within the origin succeeds.
  const Case cases[] = {
      {other.url("/latest.json"), "Update manifest",
       "Update manifest URL is not on the approved update origin."},
      {approved.url("/moved-away"), "Update manifest",
       "Final Update manifest URL is not on the approved update origin."},
      {approved.url("/moved-away"), "Update manifest signature",
       "Final Update manifest signature URL is not on the approved update origin."},
      {"http://example.com/latest.json", "Update manifest",
       "Update manifest URL must be HTTPS or loopback HTTP without credentials."},
      {approved.url("/moved-within"), "Update manifest", "(no error)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                request_bounded_bytes(c.url, 4096, approved.origin(), c.label,
                                      config::http_settings("1.0.0"));
              }),
              c.expected)
        << c.url;
  }
}

TEST(BoundedFetchTest, OffOriginUrlIsNeverRequested) {
  HttpTestServer approved;
  HttpTestServer other;
  other.route("/latest.json", TestResponse::json(200, "{}"));
  EXPECT_EQ(error_of([&] {
              request_bounded_bytes(other.url("/latest.json"), 4096, approved.origin(),
                                    "Update manifest signature", config::http_settings("1.0.0"));
            }),
            "Update manifest signature URL is not on the approved update origin.");
  // No connection reached the other server, so the origin check runs before any socket is opened.
  EXPECT_EQ(other.connection_count(), 0u);
}

TEST(BoundedFetchTest, SendsUserAgentAndAcceptAndPassesHttpErrorsThrough) {
  HttpTestServer server;
  server.route("/latest.json", TestResponse::json(200, "{}"));
  request_bounded_bytes(server.url("/latest.json"), 4096, server.origin(), "Update manifest",
                        config::http_settings("1.0.0"));
  auto requests = server.requests_to("/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  // The User-Agent is built from the version passed to http_settings, and the request asks for
  // JSON.
  EXPECT_EQ(requests[0].header("User-Agent"), "PalVorn/1.0.0");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // "/missing" has no route. Its 404 message passes through without the label, as the header
  // promises for HTTP-layer failures.
  EXPECT_EQ(error_of([&] {
              request_bounded_bytes(server.url("/missing"), 4096, server.origin(),
                                    "Update manifest", config::http_settings("1.0.0"));
            }),
            "HTTP Error 404: Not Found");
}

// A text of exactly `size` bytes that is a signature envelope for `manifest`.
std::string envelope_of_size(const SignedOrigin& origin, const std::string& manifest,
                             std::size_t size) {
  Json envelope = parse_strict_json(origin.envelope_for(manifest)).value();
  // The padding is set to empty first so that the dump measures everything but the padding
  // characters. A 300-byte dump and a size of 4096 would give 3796 'p's. The size must be at least
  // the empty-padding length, or the subtraction wraps.
  envelope["padding"] = "";
  std::string text = util::dump_default(envelope);
  envelope["padding"] = std::string(size - text.size(), 'p');
  return util::dump_default(envelope);
}

// A JSON text of exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  // The head is 33 bytes and the closing "\"}" is 2, so a 1000-byte manifest gets 965 padding
  // characters.
  std::string head = "{\"version\": \"1.0.0\", \"padding\": \"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// Parameterised by transport, so every signed-manifest test runs once over loopback HTTP and once
// over HTTPS with the test CA.
class SignedManifestTest : public testing::TestWithParam<SignedOrigin::Transport> {
 protected:
  SignedManifestTest() : origin_(GetParam()) {}

  // Runs the full fetch and check and returns the resulting message, or "(no error)".
  std::string fetch_error() {
    return error_of([&] {
      request_signed_manifest(origin_.manifest_url(), origin_.trust_config(),
                              origin_.http_settings());
    });
  }

  // Declared before origin_, so home_ is constructed first and destroyed last.
  test_support::ScopedHome home_;
  SignedOrigin origin_;
};

// A bare string and an array are accepted as well as an object, since the result may be any JSON
// type.
TEST_P(SignedManifestTest, AcceptsAnExactlySignedManifestOfAnyJsonType) {
  const std::string manifests[] = {"{\"version\": \"1.2.3\"}", "[1, 2, 3]", "\"text\""};
  for (const std::string& manifest : manifests) {
    origin_.serve_signed(manifest);
    EXPECT_EQ(request_signed_manifest(origin_.manifest_url(), origin_.trust_config(),
                                      origin_.http_settings()),
              Json::parse(manifest));
  }
}

TEST_P(SignedManifestTest, EnvelopeRulesInTheirOrder) {
  const std::string manifest = "{\"version\": \"1.2.3\"}";
  // The signature is decoded to its raw bytes, 64 for Ed25519, so the rows can build lengths of 63
  // and 65 bytes.
  Json good = parse_strict_json(origin_.envelope_for(manifest)).value();
  std::string signature = util::base64_decode(good["signature"].get<std::string>()).value();
  auto with = [&](const char* key, Json value) {
    Json e = good;
    e[key] = std::move(value);
    return util::dump_default(e);
  };
  auto without = [&](const char* key) {
    Json e = good;
    e.erase(key);
    return util::dump_default(e);
  };
  // A line break inside the Base64 text must fail decoding rather than be skipped.
  std::string wrapped = good["signature"].get<std::string>();
  wrapped.insert(40, "\n");
  util::Ed25519PrivateKey other_key = util::Ed25519PrivateKey::generate();
  // The key ID is untrusted and the signature is undecodable. Since the expected error names the
  // key ID, the lookup must happen before decoding.
  Json untrusted = good;
  untrusted["keyId"] = "someone-else";
  untrusted["signature"] = "not base64!";
  std::string untrusted_undecodable = util::dump_default(untrusted);
  struct Case {
    std::string name;
    std::string envelope;
    std::string expected;
  };
  // The rows follow the order of the checks: JSON, then format (schemaVersion exactly the integer
  // 1, algorithm in its exact case), then key ID (case-sensitive), then strict Base64 of exactly
  // 64 bytes, then verification. 64 bytes encode to 88 Base64 characters, so the 86-character row
  // drops only the "==" padding.
  const Case cases[] = {
      {"not JSON", "{\"schemaVersion\": 1,", "Update manifest signature is not valid JSON."},
      {"byte-order mark", "\xEF\xBB\xBF" + util::dump_default(good),
       "Update manifest signature is not valid JSON."},
      {"malformed UTF-8", with("note", "x").replace(with("note", "x").find("\"x\""), 3, "\"\xFF\""),
       "Update manifest signature is not valid JSON."},
      {"array", "[1]", "Update manifest signature has an unsupported format."},
      {"schemaVersion as text", with("schemaVersion", "1"),
       "Update manifest signature has an unsupported format."},
      {"schemaVersion 2", with("schemaVersion", 2),
       "Update manifest signature has an unsupported format."},
      {"schemaVersion true", with("schemaVersion", true),
       "Update manifest signature has an unsupported format."},
      {"no schemaVersion", without("schemaVersion"),
       "Update manifest signature has an unsupported format."},
      {"algorithm in lower case", with("algorithm", "ed25519"),
       "Update manifest signature has an unsupported format."},
      {"no algorithm", without("algorithm"),
       "Update manifest signature has an unsupported format."},
      // The key id is looked up before the signature is decoded.
      {"untrusted key id, undecodable signature", untrusted_undecodable,
       "Update manifest signature key ID is not trusted."},
      {"no key id", without("keyId"), "Update manifest signature key ID is not trusted."},
      {"key id in another case", with("keyId", "RELEASE-2026.1"),
       "Update manifest signature key ID is not trusted."},
      {"63-byte signature", with("signature", util::base64_encode(signature.substr(0, 63))),
       "Update manifest signature is invalid."},
      {"65-byte signature", with("signature", util::base64_encode(signature + "x")),
       "Update manifest signature is invalid."},
      {"line break inside the Base64", with("signature", wrapped),
       "Update manifest signature is invalid."},
      {"missing signature", without("signature"), "Update manifest signature is invalid."},
      {"signature as a number", with("signature", 64), "Update manifest signature is invalid."},
      {"Base64 without padding",
       with("signature", good["signature"].get<std::string>().substr(0, 86)),
       "Update manifest signature is invalid."},
      {"signed by another key", with("signature", util::base64_encode(other_key.sign(manifest))),
       "Update manifest signature verification failed."},
      {"other keys are ignored", with("comment", "release notes"), "(no error)"},
  };
  for (const Case& c : cases) {
    // Serves the manifest with the given envelope, so each row changes the envelope alone.
    origin_.serve(manifest, c.envelope);
    EXPECT_EQ(fetch_error(), c.expected) << c.name;
  }
}

TEST_P(SignedManifestTest, SignatureCoversTheExactBytes) {
  const std::string signed_bytes = "{\"version\": \"1.2.3\"}";
  struct Case {
    std::string name;
    std::string served_manifest;
    std::string signed_manifest;
    std::string expected;
  };
  // The signature covers raw bytes, so an equivalent JSON text with other white space or an added
  // byte-order mark fails verification. A signed body is parsed only after verification, which is
  // why the last three rows reach "Verified update manifest is not valid JSON."
  const Case cases[] = {
      {"white space changed after signing", "{\"version\":\"1.2.3\"}", signed_bytes,
       "Update manifest signature verification failed."},
      {"byte-order mark added after signing", "\xEF\xBB\xBF" + signed_bytes, signed_bytes,
       "Update manifest signature verification failed."},
      {"one byte changed", "{\"version\": \"1.2.4\"}", signed_bytes,
       "Update manifest signature verification failed."},
      {"signed body that is not JSON", "version 1.2.3", "version 1.2.3",
       "Verified update manifest is not valid JSON."},
      {"signed body with a byte-order mark", "\xEF\xBB\xBF" + signed_bytes,
       "\xEF\xBB\xBF" + signed_bytes, "Verified update manifest is not valid JSON."},
      {"signed body that is not UTF-8", "{\"version\": \"\xFF\"}", "{\"version\": \"\xFF\"}",
       "Verified update manifest is not valid JSON."},
  };
  for (const Case& c : cases) {
    origin_.serve(c.served_manifest, origin_.envelope_for(c.signed_manifest));
    EXPECT_EQ(fetch_error(), c.expected) << c.name;
  }
}

TEST_P(SignedManifestTest, SizeBoundsOfBothDocuments) {
  struct Case {
    std::size_t manifest_size;
    std::size_t envelope_size;
    std::string expected;
  };
  // Both bounds are inclusive: the first row sits exactly at 262144 and 4096. The last row shows
  // that a small manifest does not rescue an envelope one byte over its bound.
  const Case cases[] = {
      {262144, 4096, "(no error)"},
      {262145, 4096, "Update manifest exceeds 262144 bytes."},
      {1000, 4097, "Update manifest signature exceeds 4096 bytes."},
  };
  for (const Case& c : cases) {
    std::string manifest = manifest_of_size(c.manifest_size);
    // These assertions stop a row whose helpers missed the intended size before it is served.
    ASSERT_EQ(manifest.size(), c.manifest_size);
    std::string envelope = envelope_of_size(origin_, manifest, c.envelope_size);
    ASSERT_EQ(envelope.size(), c.envelope_size);
    origin_.serve(manifest, envelope);
    EXPECT_EQ(fetch_error(), c.expected) << c.manifest_size << " / " << c.envelope_size;
  }
}

TEST_P(SignedManifestTest, BothDocumentsAreFetchedBeforeEitherIsExamined) {
  // No envelope is routed and the manifest is not JSON. The 404 of the signature fetch wins over
  // any parse error, which shows both documents are fetched first.
  origin_.server().route("/latest.json", TestResponse::json(200, "not json"));
  EXPECT_EQ(fetch_error(), "HTTP Error 404: Not Found");
}

TEST_P(SignedManifestTest, TrustConfigurationIsValidatedOnEveryCall) {
  origin_.serve_signed("{}");
  nlohmann::ordered_json no_keys_json = origin_.trust_config_json();
  // Removing updateManifestKeys makes validation fail. The zero request count below shows this
  // happens before any network access.
  no_keys_json.erase("updateManifestKeys");
  const config::PackagedConfig no_keys = test_support::packaged_config_from(no_keys_json);
  EXPECT_EQ(error_of([&] {
              request_signed_manifest(origin_.manifest_url(), no_keys, origin_.http_settings());
            }),
            "Packaged installer has no trusted update manifest keys.");
  EXPECT_EQ(origin_.server().request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SignedManifestTest,
                         testing::Values(SignedOrigin::Transport::HTTP,
                                         SignedOrigin::Transport::HTTPS),
                         [](const auto& info) {
                           // Gives the two instances readable names in test output.
                           return info.param == SignedOrigin::Transport::HTTP ? "LoopbackHttp"
                                                                              : "HttpsTestCa";
                         });

}  // namespace
}  // namespace palvorn::update
