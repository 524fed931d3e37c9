/*
 * Tests download_verified_update against a local HttpTestServer. Each test routes a response,
 * builds an UpdateStatus whose size and SHA-256 describe the expected body, and compares the
 * message error_of returns, which is "(no error)" on success. The fixture's body is 3 MiB plus
 * 12345 bytes, so a full download takes four chunk reads and the last one is partial. Failure
 * cases put a file at the destination first and then check that nothing is left there. Status
 * checks are shown to run before any request, because the server's request count stays at zero,
 * and origin checks are shown to run again after a redirect.
 */
#include "launcher/update/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

#include "launcher/config/http_settings.h"
#include "launcher/util/digest.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/signed_origin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::update {
namespace {

using test_support::error_of;

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::TestResponse;

// The status of a signed check for a download on `server`.
UpdateStatus status_for(const HttpTestServer& server, const std::string& path,
                        const std::string& body) {
  // Fills every member a packaged download checks. The hash and size are computed from `body`, so
  // a served body differing by even one byte, or one byte in length, fails verification.
  UpdateStatus status;
  status.checked = true;
  status.outdated = true;
  status.latest_version = "1.3.0";
  status.download_url = server.url(path);
  // sha256_hex gives lower case; VerifiedDownloadIsKept upper-cases it to show case does not
  // matter.
  status.sha256 = manifest_value(util::sha256_hex(body));
  status.size = manifest_value(body.size());
  status.approved_origin = server.origin();
  return status;
}

// The status with the member that the page would see as `key` replaced (or, with an absent
// value, removed).
UpdateStatus with_member(UpdateStatus status, const std::string& key,
                         const std::optional<Json>& value) {
  // Both lambdas return nullopt for an absent `value`, so one call removes the member. A key not
  // listed below leaves the status unchanged.
  auto text = [&]() -> std::optional<std::string> {
    if (!value) return std::nullopt;
    // get<std::string> is only valid when the Json holds a string, so the URL and origin keys are
    // only given text values here.
    return value->get<std::string>();
  };
  auto manifest = [&]() -> std::optional<ManifestValue> {
    if (!value) return std::nullopt;
    // The size and hash go through manifest_value, so invalid shapes (text, true, null, 1.5) reach
    // the download's own validation instead of failing here.
    return manifest_value(*value);
  };
  if (key == "size") status.size = manifest();
  if (key == "sha256") status.sha256 = manifest();
  if (key == "downloadUrl") status.download_url = text();
  if (key == "approvedOrigin") status.approved_origin = text();
  return status;
}

class DownloadTest : public testing::Test {
 protected:
  // directory_ is declared before destination_, so it is constructed first; destination_ is built
  // from it and would not be valid in the other order.
  DownloadTest() : directory_("palvorn-update-"), destination_(directory_ / "palvorn") {
    options_.packaged = true;
    // Built with "1.0.0", so requests carry the User-Agent "PalVorn/1.0.0" that
    // VerifiedDownloadIsKept checks.
    options_.http = config::http_settings("1.0.0");
  }
  // Runs one download with the current options_ and destination_. Tests may change either
  // beforehand.
  std::string download(const UpdateStatus& status) {
    return error_of([&] { download_verified_update(status, destination_, options_); });
  }

  test_support::ScopedHome home_;
  HttpTestServer server_;
  test_support::TempDir directory_;
  fs::path destination_;
  DownloadOptions options_;
  // 3 * 1048576 + 12345 bytes: three full chunks and a partial fourth, so chunk boundaries and the
  // tail are both exercised.
  const std::string body_ = std::string(3 * DOWNLOAD_CHUNK_BYTES + 12345, 'u');
};

TEST_F(DownloadTest, VerifiedDownloadIsKept) {
  server_.route("/palvorn", TestResponse::text(200, body_, "application/octet-stream"));
  UpdateStatus status = status_for(server_, "/palvorn", body_);
  std::string upper = *status.sha256->text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  status.sha256 = manifest_value(upper);  // an upper-case hash is accepted
  EXPECT_EQ(download(status), "(no error)");
  EXPECT_EQ(directory_.read_file("palvorn"), body_);
  // Exactly one request shows the download is not retried or fetched twice.
  auto requests = server_.requests_to("/palvorn");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "PalVorn/1.0.0");
}

// The routes cover a body that is too short, too long or endless, one altered byte, a redirect to
// another origin, a missing path, a redirect within the origin and a connection reset.
TEST_F(DownloadTest, BadDownloadsLeaveNoFile) {
  HttpTestServer other;
  other.route("/palvorn", TestResponse::text(200, body_));
  server_.route("/moved-away", TestResponse::redirect(302, other.url("/palvorn")));
  server_.route("/moved-within", TestResponse::redirect(302, server_.url("/palvorn")));
  server_.route("/palvorn", TestResponse::text(200, body_));
  server_.route("/short", TestResponse::text(200, body_.substr(0, body_.size() - 1)));
  server_.route("/long", TestResponse::text(200, body_ + "x"));
  server_.route("/endless", TestResponse::endless());
  TestResponse reset = TestResponse::text(200, body_);
  reset.reset_after = 2 * DOWNLOAD_CHUNK_BYTES;
  server_.route("/reset", reset);
  std::string different = body_;
  different[body_.size() / 2] = 'v';
  server_.route("/different", TestResponse::text(200, different));
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"/short", "Downloaded update failed size or SHA-256 verification."},
      {"/different", "Downloaded update failed size or SHA-256 verification."},
      {"/long", "Downloaded update is larger than the manifest declares."},
      {"/endless", "Downloaded update is larger than the manifest declares."},
      {"/moved-away", "Final update download URL is not on the approved update origin."},
      {"/missing", "HTTP Error 404: Not Found"},
      {"/moved-within", "(no error)"},
  };
  for (const Case& c : cases) {
    // Rewritten before each case, so the exists check shows a failed download also removes a file
    // that was already there, and a good one replaces it.
    directory_.write_file("palvorn", "an older file at the destination");
    UpdateStatus status = status_for(server_, c.path, body_);
    EXPECT_EQ(download(status), c.expected) << c.path;
    EXPECT_EQ(fs::exists(destination_), c.expected == "(no error)") << c.path;
  }
  directory_.write_file("palvorn", "x");
  // The reset case's message is not pinned; the exists check below is what shows this download did
  // not succeed.
  EXPECT_FALSE(download(status_for(server_, "/reset", body_)).empty());
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, LongDownloadStopsAtTheFirstChunkThatCrossesTheSize) {
  // An endless body: the download must stop soon after the declared size, not read on.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // close_delimited with a source callback streams 64 KiB blocks until the client stops, counting
  // each one in `sent`.
  TestResponse endless = TestResponse::text(200, "");
  endless.close_delimited = true;
  endless.source = [sent] {
    *sent += 64 * 1024;
    return std::string(64 * 1024, 'e');
  };
  server_.route("/endless", endless);
  // The declared size is one byte over a chunk, so the second 1 MiB read is the first to pass the
  // size.
  UpdateStatus status = status_for(server_, "/endless", std::string(DOWNLOAD_CHUNK_BYTES + 1, 'e'));
  EXPECT_EQ(download(status), "Downloaded update is larger than the manifest declares.");
  EXPECT_FALSE(fs::exists(destination_));
  // Two chunks were read; what else was sent sat in socket buffers.
  EXPECT_LT(sent->load(), 16u * DOWNLOAD_CHUNK_BYTES);
}

TEST_F(DownloadTest, NonHexadecimalHashDownloadsThenFailsVerification) {
  server_.route("/palvorn", TestResponse::text(200, body_));
  UpdateStatus status = status_for(server_, "/palvorn", body_);
  // Sixty-four characters pass the length check made before the request, so the body is
  // downloaded. Only the digest comparison afterwards rejects it, as the single request below
  // shows.
  status.sha256 = manifest_value(std::string(64, 'z'));
  EXPECT_EQ(download(status), "Downloaded update failed size or SHA-256 verification.");
  EXPECT_EQ(server_.requests_to("/palvorn").size(), 1u);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, InvalidStatusIsRefusedBeforeAnyRequest) {
  server_.route("/palvorn", TestResponse::text(200, body_));
  const UpdateStatus good = status_for(server_, "/palvorn", body_);
  // `with` replaces and `without` removes one member of a status that would otherwise download
  // successfully.
  auto with = [&](const char* key, Json value) { return with_member(good, key, value); };
  auto without = [&](const char* key) { return with_member(good, key, std::nullopt); };
  const std::string missing = "Update manifest is missing a valid URL, size, or SHA-256 hash.";
  struct Case {
    std::string name;
    UpdateStatus status;
    std::string expected;
  };
  const Case cases[] = {
      {"size 0", with("size", 0), missing},
      {"size -1", with("size", -1), missing},
      {"size 1.5", with("size", 1.5), missing},
      {"size as text", with("size", "100"), missing},
      {"size true", with("size", true), missing},
      {"size null", with("size", nullptr), missing},
      {"no size", without("size"), missing},
      {"hash of 63 characters", with("sha256", std::string(63, 'a')), missing},
      {"no hash", without("sha256"), missing},
      {"no URL", without("downloadUrl"), missing},
      {"empty URL", with("downloadUrl", ""), missing},
      {"no approved origin", without("approvedOrigin"),
       "Packaged update is missing its approved download origin."},
      {"URL off the approved origin", with("approvedOrigin", "https://artifacts.example"),
       "Update download URL is not on the approved update origin."},
      {"approved origin not canonical", with("approvedOrigin", "ftp://x"),
       "Approved update origin must be HTTPS or loopback HTTP without credentials."},
  };
  for (const Case& c : cases) {
    directory_.write_file("palvorn", "old");
    EXPECT_EQ(download(c.status), c.expected) << c.name;
  }
  // Checked once after all cases: none of these statuses may cause a request.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DownloadTest, UnpackagedRunNeedsNoApprovedOrigin) {
  server_.route("/palvorn", TestResponse::text(200, body_));
  UpdateStatus status = status_for(server_, "/palvorn", body_);
  // No approved origin at all; with packaged set false this is not refused.
  status.approved_origin.reset();
  options_.packaged = false;
  EXPECT_EQ(download(status), "(no error)");
}

TEST_F(DownloadTest, RedirectToAnotherApprovedOriginIsRefused) {
  // Two HTTPS origins, both approved by the trust configuration: the download must still stay
  // on its own origin.
  test_support::TestCa ca;
  // Both servers share one leaf certificate from the test CA, and options_.http.ca_bundle trusts
  // that CA. The TLS connection therefore succeeds, and only the origin rule can stop the
  // redirect.
  test_support::TlsFiles tls{ca.leaf().cert_path.string(), ca.leaf().key_path.string()};
  HttpTestServer manifest_host(tls);
  HttpTestServer artifacts(tls);
  options_.http.ca_bundle = ca.ca_cert_path();
  artifacts.route("/palvorn", TestResponse::text(200, body_));
  manifest_host.route("/palvorn", TestResponse::redirect(302, artifacts.url("/palvorn")));
  UpdateStatus status = status_for(manifest_host, "/palvorn", body_);
  std::string error = download(status);
  EXPECT_EQ(error, "Final update download URL is not on the approved update origin.");
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, UnwritableDestinationFailsClearly) {
  server_.route("/palvorn", TestResponse::text(200, body_));
  // The parent folder does not exist, so opening the file fails; the message names the full
  // destination path.
  destination_ = directory_ / "missing-folder" / "palvorn";
  EXPECT_EQ(download(status_for(server_, "/palvorn", body_)),
            "Could not write the downloaded update to " + destination_.string() + ".");
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(DownloadTest, ProgressLineShowsPercentAndBytes) {
  server_.route("/palvorn", TestResponse::text(200, body_));
  std::ostringstream progress;
  options_.progress = &progress;
  ASSERT_EQ(download(status_for(server_, "/palvorn", body_)), "(no error)");
  std::string total = std::to_string(body_.size());
  std::string text = progress.str();
  EXPECT_NE(
      text.find("\rDownloading PalVorn update: 100% (" + total + " of " + total + " bytes)\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  // 1 of 3 is 33.3%, which is rounded down to 33.
  EXPECT_EQ(download_progress_line(1, 3), "\rDownloading PalVorn update: 33% (1 of 3 bytes)");
}

}  // namespace
}  // namespace palvorn::update
