#include "launcher/injection/watcher.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>

#include "launcher/injection/injection.h"
#include "launcher/platform/errors.h"
#include "launcher/util/strings.h"

namespace palvorn::injection {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The watcher's own state, for the whole run.
class Watcher {
 public:
  Watcher(const WatchSettings& settings, WatcherOps& ops, std::ostream& out, std::ostream& err)
      : s_(settings),
        ops_(ops),
        out_(out),
        err_(err),
        status_(settings.update_status.value_or(update::UpdateStatus{})),
        next_update_check_(ops.now() + seconds(UPDATE_RECHECK_INTERVAL_SECONDS)) {}

  void run() {
    for (;;) {
      bool closed = false;
      foreign_port_this_scan_ = false;
      try {
        closed = scan();
      } catch (const Interrupted&) {
        throw;
      } catch (const browser::ForeignDevToolsPort& e) {
        warn_foreign_port(e);
      } catch (const std::exception& e) {
        if (is_connection_refused(e)) {
          warn_no_client();
          opens_without_page_ = 0;
        } else {
          err_ << "Palvorn target scan failed: " << util::peer_text(e.what()) << std::endl;
        }
      }
      if (!foreign_port_this_scan_) foreign_warning_shown_ = false;
      if (closed) return;
      ops_.sleep(std::max(s_.poll_interval, POLL_FLOOR_SECONDS));
    }
  }

 private:
  // One scan; true after the outdated-client close.
  bool scan() {
    bool client_available = true;
    auto targets = ops_.list_minibia_targets(s_.debug_port, s_.url);
    recheck_update_when_due();
    if (close_outdated_idle_client(targets)) return true;
    if (targets.empty()) targets = open_client_for_empty_listing();
    if (!targets.empty()) opens_without_page_ = 0;
    // A new browser (after a kill and Enter, or a new client) gets the grant before its pages
    // are injected.
    if (!targets.empty()) ops_.ensure_loopback_grant();
    bool loopback_refused = false;
    for (const auto& target : targets) {
      try {
        ops_.inject_tab(target, s_.injection);
      } catch (const Interrupted&) {
        throw;
      } catch (const browser::ForeignDevToolsPort& e) {
        warn_foreign_port(e);
      } catch (const LoopbackAccessRefused& e) {
        if (!loopback_warning_shown_) err_ << e.what() << std::endl;
        loopback_warning_shown_ = true;
        loopback_refused = true;
      } catch (const std::exception& e) {
        if (is_connection_refused(e)) {
          warn_no_client();
          client_available = false;
        } else {
          err_ << "Palvorn injection failed: " << util::peer_text(e.what()) << std::endl;
        }
      }
    }
    if (client_available) no_client_warning_shown_ = false;
    if (!loopback_refused) loopback_warning_shown_ = false;
    return false;
  }

  // Opens a client for a listing without a game page, and lists again. A peer that keeps
  // listing none of the clients opened for it (a browser on another profile, a program that
  // only answers the listing) gets MAX_OPENS_WITHOUT_PAGE of them and then no more, with one
  // line that says so, until a game page is listed or the port refuses.
  std::vector<PageTarget> open_client_for_empty_listing() {
    if (opens_without_page_ >= MAX_OPENS_WITHOUT_PAGE) {
      if (opens_without_page_ == MAX_OPENS_WITHOUT_PAGE) {
        out_ << "The browser on port " << s_.debug_port << " lists none of the "
             << MAX_OPENS_WITHOUT_PAGE
             << " Minibia clients opened for it. Press ENTER to open new client." << std::endl;
        ++opens_without_page_;
      }
      return {};
    }
    if (s_.attach || !s_.app_window) {
      ops_.create_target(s_.debug_port, s_.url);
    } else {
      ops_.open_chrome_instance(s_.debug_port, s_.profile, s_.url, s_.app_window);
    }
    ++opens_without_page_;
    ops_.sleep(PAUSE_AFTER_OPENING_SECONDS);
    return ops_.list_minibia_targets(s_.debug_port, s_.url);
  }

  void warn_foreign_port(const browser::ForeignDevToolsPort& e) {
    if (!foreign_warning_shown_) err_ << e.what() << std::endl;
    foreign_warning_shown_ = true;
    foreign_port_this_scan_ = true;
  }

  void recheck_update_when_due() {
    if (s_.update_manifest_url.empty() || ops_.now() < next_update_check_) return;
    status_ = ops_.check_for_update(s_.update_manifest_url, s_.injection.version);
    next_update_check_ = ops_.now() + seconds(UPDATE_RECHECK_INTERVAL_SECONDS);
  }

  bool close_outdated_idle_client(const std::vector<PageTarget>& targets) {
    if (s_.injection.dev || !s_.packaged || !ops_.is_outdated_client_grace_expired(status_)) {
      return false;
    }
    if (targets.empty()) return false;
    for (const auto& target : targets) {
      if (ops_.target_has_player(target) != std::optional<bool>(false)) return false;
    }
    ops_.close_minibia_client(s_.debug_port);
    out_ << "PalVorn closed the inactive Minibia client because this version has been outdated "
            "for more than 8 hours."
         << std::endl;
    return true;
  }

  void warn_no_client() {
    if (!no_client_warning_shown_) out_ << NO_CLIENT_WARNING << std::endl;
    no_client_warning_shown_ = true;
  }

  const WatchSettings& s_;
  WatcherOps& ops_;
  std::ostream& out_;
  std::ostream& err_;
  bool no_client_warning_shown_ = false;
  // The foreign-port text has been written, and no scan has since run without meeting such a
  // port.
  bool foreign_warning_shown_ = false;
  bool foreign_port_this_scan_ = false;
  // Clients opened for listings without a game page since one was last listed (one more once
  // the line about them has been written).
  int opens_without_page_ = 0;
  // The refused-loopback text has been written, and no scan has since injected without it.
  bool loopback_warning_shown_ = false;
  update::UpdateStatus status_;
  Clock::time_point next_update_check_;
};

}  // namespace

void watch_minibia_targets(const WatchSettings& settings, WatcherOps& ops, std::ostream& out,
                           std::ostream& err) {
  Watcher(settings, ops, out, err).run();
}

void watch_for_new_instances(int debug_port, const std::string& profile, const std::string& url,
                             bool app_window, bool attach, WatcherOps& ops, std::istream& in,
                             std::ostream& out, std::ostream& err) {
  std::string line;
  while (std::getline(in, line)) {
    try {
      if (attach) {
        ops.create_target(debug_port, url);
      } else {
        ops.open_chrome_instance(debug_port, profile, url, app_window);
      }
      out << "Opened new Minibia Client." << std::endl;
    } catch (const Interrupted&) {
      return;
    } catch (const std::exception& e) {
      err << "Could not open another Minibia PWA instance: " << util::peer_text(e.what())
          << std::endl;
    }
  }
}

void run_watch_stage(const WatchSettings& settings, browser::LoopbackGrant& grant,
                     const WatcherRun& run) {
  const std::unique_ptr<WatcherOps> ops = make_real_watcher_ops(grant, run);
  std::cout << "PalVorn running " << settings.injection.version << "." << std::endl;
  std::cout << "Press Enter to open another Minibia client. Don't close this terminal."
            << std::endl;
  // The prompt's thread owns its operations: it may outlive this stage. It never touches the
  // grant, which only the watcher sends.
  std::thread([debug_port = settings.debug_port, profile = settings.profile, url = settings.url,
               app_window = settings.app_window, attach = settings.attach,
               prompt_ops = std::shared_ptr<WatcherOps>(make_real_watcher_ops(grant, run))] {
    watch_for_new_instances(debug_port, profile, url, app_window, attach, *prompt_ops, std::cin,
                            std::cout, std::cerr);
  }).detach();
  watch_minibia_targets(settings, *ops, std::cout, std::cerr);
}

bool is_connection_refused(const std::exception& error) {
  if (const auto* net = dynamic_cast<const NetworkError*>(&error)) {
    return net->refused() || net->os_errno() == ECONNREFUSED ||
           net->os_errno() == WINDOWS_CONNECTION_REFUSED;
  }
  return false;
}

}  // namespace palvorn::injection
