#include "launcher/browser/loopback_access.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/util/digest.h"
#include "launcher/util/url.h"

namespace palvorn::browser {

namespace fs = std::filesystem;

namespace {

// The browser's content-setting value for Allow.
constexpr int CONTENT_SETTING_ALLOW = 1;
// Seconds from 1601-01-01, the epoch of the browser's time stamps, to 1970-01-01.
constexpr long long SECONDS_1601_TO_1970 = 11644473600LL;

// The browser writes time stamps in preferences as decimal text of microseconds since 1601.
std::string browser_time_text(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  return std::to_string(micros + SECONDS_1601_TO_1970 * 1000000LL);
}

int default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// Replaces the file through a sibling and a rename, so that a reader sees the old text or the
// new one and never a part; the file keeps its permissions (owner-only for a new one).
bool replace_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const fs::path temp = path.string() + ".palvorn-" + util::to_hex(util::random_bytes(6));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return false;
    }
  }
  const fs::file_status old = fs::status(path, ec);
  const fs::perms perms =
      fs::exists(old) ? old.permissions() : fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(temp, perms, ec);
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// The object at `name` below `node`, made when missing; null when something else is there.
Json* object_member(Json& node, const char* name) {
  const auto found = node.find(name);
  if (found == node.end()) {
    node[name] = Json::object();
    return &node[name];
  }
  return found->is_object() ? &*found : nullptr;
}

}  // namespace

std::string WebOrigin::serialized() const {
  std::string text = scheme + "://" + host;
  if (port != default_port(scheme)) text += ":" + std::to_string(port);
  return text;
}

std::string WebOrigin::pattern() const {
  return scheme + "://" + host + ":" + std::to_string(port);
}

std::optional<WebOrigin> web_origin_of(const std::string& url) {
  const util::UrlParts parts = util::split_url(url);
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_authority ||
      parts.host.empty()) {
    return std::nullopt;
  }
  WebOrigin origin;
  origin.scheme = parts.scheme;
  origin.host = parts.host_bracketed ? "[" + parts.host_lower() + "]" : parts.host_lower();
  origin.port = default_port(parts.scheme);
  if (parts.has_port && !parts.port.empty()) {
    if (parts.port.size() > 5 || parts.port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    origin.port = std::stoi(parts.port);
    if (origin.port < 1 || origin.port > 65535) return std::nullopt;
  }
  return origin;
}

fs::path preferences_path(const fs::path& profile) { return profile / "Default" / "Preferences"; }

bool allow_loopback_in_preferences(const fs::path& profile, const std::string& game_url,
                                   std::chrono::system_clock::time_point now) {
  const std::optional<WebOrigin> origin = web_origin_of(game_url);
  if (!origin) return false;
  const fs::path path = preferences_path(profile);
  Json preferences = Json::object();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const std::optional<std::string> text = platform::read_file_if_readable(path);
    if (!text) return false;
    try {
      preferences = Json::parse(*text);
    } catch (const Json::exception&) {
      return false;
    }
    if (!preferences.is_object()) return false;
  }
  Json* exceptions = &preferences;
  for (const char* name : {"profile", "content_settings", "exceptions", "loopback_network"}) {
    exceptions = object_member(*exceptions, name);
    if (!exceptions) return false;
  }
  const std::string key = origin->pattern() + ",*";
  const auto existing = exceptions->find(key);
  if (existing != exceptions->end() && existing->is_object() &&
      existing->value("setting", Json()) == CONTENT_SETTING_ALLOW) {
    return true;  // already allowed: the file stays as it is
  }
  (*exceptions)[key] =
      Json{{"last_modified", browser_time_text(now)}, {"setting", CONTENT_SETTING_ALLOW}};
  std::string text;
  try {
    // Compact, with UTF-8 kept as it is, the way the browser writes the file.
    text = preferences.dump();
  } catch (const Json::exception&) {
    return false;
  }
  return replace_file(path, text);
}

LoopbackGrant::LoopbackGrant(int debug_port, const std::string& game_url, BrowserSettings settings)
    : debug_port_(debug_port), settings_(std::move(settings)), origin_(web_origin_of(game_url)) {}

LoopbackGrant::~LoopbackGrant() = default;

std::string LoopbackGrant::origin() const { return origin_ ? origin_->serialized() : ""; }

void LoopbackGrant::ensure() {
  if (!origin_) return;
  if (connection_ && !connection_->peer_closed()) return;
  connection_.reset();
  granted_ = false;
  auto connection = std::make_unique<DevToolsWebSocket>(browser_endpoint(debug_port_, settings_),
                                                        settings_.timeouts);
  // Only this origin, and only this permission: leaving out "origin" would grant every site,
  // and Browser.grantPermissions would deny the origin every permission it does not name.
  const Json params{{"permission", Json{{"name", LOOPBACK_NETWORK_PERMISSION}}},
                    {"setting", "granted"},
                    {"origin", origin_->serialized()}};
  try {
    connection->call("Browser.setPermission", params);
    granted_ = true;
  } catch (const DevToolsCommandError& error) {
    if (error.code() != DEVTOOLS_INVALID_PARAMS) throw;
    // A browser without Local Network Access: nothing to grant, and nothing blocks.
  }
  connection_ = std::move(connection);
}

}  // namespace palvorn::browser
