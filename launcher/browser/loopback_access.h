// Local Network Access: the browser lets a page on a public origin (the real game) fetch from a
// loopback address (the local server) only when that origin holds the "loopback-network"
// permission. The launcher gives it to the game origin alone, which is the access the player
// would give by answering the browser's prompt with Allow, in two ways:
// - a grant over a browser-level DevTools connection, which the browser keeps only while that
//   connection stays open, so `LoopbackGrant` holds it for the launcher's whole run and sends
//   it again to every new browser;
// - an allow entry in the profile's Preferences, written before a browser starts on a profile
//   that no browser is using, which lasts after the launcher has ended.
// Nothing here turns the protection off for other sites.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "launcher/browser/browser_settings.h"

namespace palvorn::browser {

class DevToolsWebSocket;

inline constexpr char LOOPBACK_NETWORK_PERMISSION[] = "loopback-network";

// An http or https origin, normalised as the browser writes it: scheme and host in lower case,
// the port given even when it is the scheme's default.
struct WebOrigin {
  std::string scheme;
  std::string host;  // an IPv6 literal keeps its brackets
  int port = 0;

  // "https://minibia.com": the default port left out, as in an Origin header.
  std::string serialized() const;
  // "https://minibia.com:443": the form of the browser's content-setting patterns.
  std::string pattern() const;
};

// The origin of an http or https URL with a host; absent for anything else (an empty URL,
// another scheme, a port that is not a number from 1 to 65535).
std::optional<WebOrigin> web_origin_of(const std::string& url);

// Where a profile keeps the default browser profile's preferences.
std::filesystem::path preferences_path(const std::filesystem::path& profile);

// Merges an allow entry for the origin of `game_url` into the profile's Preferences, under
// profile.content_settings.exceptions.loopback_network, replacing a saved Block for that origin
// only; every other member keeps its meaning. A missing file is created. A file that is not a
// JSON object, or whose path to the entry holds something other than objects, is left as it
// is, and so is every file when the URL has no web origin or the file cannot be written: the
// run goes on without the entry. True when the file holds the entry afterwards.
bool allow_loopback_in_preferences(
    const std::filesystem::path& profile, const std::string& game_url,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The loopback permission of the game origin, held over one browser-level DevTools
// connection. Used by one thread at a time (the start-up, then the watcher).
class LoopbackGrant {
 public:
  // Nothing is sent until `ensure`. A game URL without a web origin makes every `ensure` a
  // no-op.
  LoopbackGrant(int debug_port, const std::string& game_url, BrowserSettings settings = {});
  ~LoopbackGrant();
  LoopbackGrant(const LoopbackGrant&) = delete;
  LoopbackGrant& operator=(const LoopbackGrant&) = delete;

  // Sends Browser.setPermission for the game origin unless the connection that carried the
  // last grant is still open, that is unless the same browser already holds it. A browser that
  // does not know the permission (an older build) is no failure: its connection is held all
  // the same, so that it is not asked again. Fails as the DevTools requests do (a refused
  // connection to the debug port stays refused), with "Chrome did not expose a browser
  // DevTools WebSocket URL." when /json/version names no browser endpoint, and refuses an
  // endpoint off 127.0.0.1 or on another user's port as every DevTools connection does.
  void ensure();

  // True while the browser holding the connection accepted the grant.
  bool granted() const { return granted_; }
  // The origin granted; empty when the game URL has none.
  std::string origin() const;

 private:
  int debug_port_;
  BrowserSettings settings_;
  std::optional<WebOrigin> origin_;
  std::unique_ptr<DevToolsWebSocket> connection_;
  bool granted_ = false;
};

}  // namespace palvorn::browser
