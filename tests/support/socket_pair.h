// A loopback TCP connection with both of its ends, for tests of the socket layer and the event
// loops: the accepted end is non-blocking like every socket the launcher makes.
#pragma once

#include <utility>

#include "launcher/platform/socket.h"

namespace palvorn::test_support {

struct SocketPair {
  platform::Socket listener = platform::listen_tcp("127.0.0.1", 0);
  platform::Socket client = platform::connect_tcp(
      "127.0.0.1", listener.local_port(), std::chrono::seconds(5), platform::WaitMode::PLAIN);
  platform::Socket server = [this] {
    while (listener.wait(platform::Readiness::READABLE,
                         platform::deadline_in(std::chrono::seconds(5)),
                         platform::WaitMode::PLAIN)) {
      if (auto s = listener.try_accept()) return std::move(*s);
    }
    return platform::Socket();
  }();
};

}  // namespace palvorn::test_support
