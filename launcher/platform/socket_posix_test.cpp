/*
 * Tests of the POSIX socket layer, run over loopback: connecting and carrying bytes, the try calls
 * that report they would wait, time-outs, refused connects, a peer that closes or resets, sends
 * without SIGPIPE, the interrupt flag, descriptor flags, listen failures, IPv6-only listeners, the
 * loopback pair and closed sockets. Connection, FullListener and flood build the situations these
 * tests need: a live pair of ends, a connect that is never answered, and a send that can never
 * finish. Loops over BOTH_MODES run every case once in PLAIN and once in INTERRUPTIBLE mode; no
 * interrupt is raised there, so both must behave alike.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/socket.h"

namespace palvorn::platform {

using namespace std::chrono_literals;
namespace {

using Clock = std::chrono::steady_clock;
constexpr WaitMode BOTH_MODES[] = {WaitMode::PLAIN, WaitMode::INTERRUPTIBLE};

const char* name_of(WaitMode mode) { return mode == WaitMode::PLAIN ? "plain" : "interruptible"; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One deadline for the whole loop: wait returns false once 5 s have passed, and a wake-up whose
// try_accept finds nothing (a connection that vanished) just waits again. On failure a closed
// Socket comes back, so the caller's next use throws instead of hanging.
Socket accept_one(Socket& listener) {
  const Deadline deadline = deadline_in(5s);
  while (listener.wait(Readiness::READABLE, deadline, WaitMode::PLAIN)) {
    if (std::optional<Socket> accepted = listener.try_accept()) return std::move(*accepted);
  }
  ADD_FAILURE() << "no connection to accept";
  return Socket();
}

// Each receive gets a fresh 5 s deadline. A return of 0 means the peer ended the stream, so the
// result may be shorter than `size` and the caller's EXPECT_EQ shows what arrived. Asking for no
// more than what remains leaves any later bytes in the socket.
std::string receive_exactly(Socket& socket, std::size_t size) {
  std::string data;
  char buffer[4096];
  while (data.size() < size) {
    const std::size_t n = socket.receive(buffer, std::min(sizeof buffer, size - data.size()),
                                         deadline_in(5s), WaitMode::PLAIN);
    if (n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

// A loopback connection with both of its ends.
struct Connection {
  // Members initialise in declaration order: the listener exists before the client connects to its
  // port, and the server end is accepted only after the connect has completed.
  Socket listener = listen_tcp("127.0.0.1", 0);
  Socket client = connect_tcp("127.0.0.1", listener.local_port(), 5s, WaitMode::PLAIN);
  Socket server = accept_one(listener);
};

// A listener whose accept queue is full, so that a further connect is never answered. The
// connections that filled it are kept in `held`.
struct FullListener {
  // The listener's port stays open, but with its queue full, so connects to it hang.
  Socket listener;
  std::vector<Socket> held;

  // Backlog 0 keeps the queue short. Each connect that completes waits there unaccepted; the first
  // one that times out at 300 ms shows the queue is full. Sixteen connects without a time-out fail
  // the test.
  FullListener() {
    ListenOptions options;
    options.backlog = 0;
    listener = listen_tcp("127.0.0.1", 0, options);
    for (int i = 0; i < 16; ++i) {
      try {
        held.push_back(connect_tcp("127.0.0.1", port(), 300ms, WaitMode::PLAIN));
      } catch (const SocketTimeout&) {
        return;
      }
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  int port() const { return listener.local_port(); }
};

// What a peer that never reads leaves of a send: more than the socket buffers on both ends hold.
// Made on first use, since every test process of the binary would otherwise fill 64 MiB at start.
const std::string& flood() {
  // 64u << 20 is 67,108,864 bytes; as a function-local static it is built only by the first test
  // that calls flood().
  static const std::string text(64u << 20, 'x');
  return text;
}

void reset_by_peer(Socket& peer) {
  // Linger on with a time of 0 makes close() send a reset instead of an orderly end of stream.
  const linger abort_at_once{1, 0};
  ASSERT_EQ(::setsockopt(static_cast<int>(peer.native()), SOL_SOCKET, SO_LINGER, &abort_at_once,
                         sizeof abort_at_once),
            0);
  peer.close();
}

struct SocketTest : ::testing::Test {
  // Clears the flag so that a test that fails while it is raised cannot end the waits of the tests
  // after it.
  void TearDown() override { clear_interrupt(); }
};

TEST_F(SocketTest, ConnectsAndCarriesBytesBothWays) {
  // "localhost" goes through name resolution, so connect_tcp must reach the IPv4 listener whatever
  // addresses the resolver gives and in whatever order.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (WaitMode mode : BOTH_MODES) {
      SCOPED_TRACE(std::string(host) + ", " + name_of(mode));
      Socket listener = listen_tcp("127.0.0.1", 0);
      const int port = listener.local_port();
      ASSERT_GT(port, 0);
      Socket client = connect_tcp(host, port, 5s, mode);
      Socket server = accept_one(listener);
      ASSERT_TRUE(server.is_open());
      EXPECT_NE(client.local_port(), port);

      client.send_all("GET / HTTP/1.0\r\n", "\r\n", 5s,
                      mode);  // two parts, one stream
      // 18 bytes: the 16 of the first part plus the 2 of the second, received as one stream.
      EXPECT_EQ(receive_exactly(server, 18), "GET / HTTP/1.0\r\n\r\n");
      server.send_all("HTTP/1.0 200 OK\r\n\r\n", {}, 5s, mode);
      // Ends the server's sending, so the client's loop below ends on a receive of 0 instead of
      // running into its 5 s deadline.
      server.shutdown_send();
      char buffer[64];
      std::string reply;
      while (const std::size_t n = client.receive(buffer, sizeof buffer, deadline_in(5s), mode)) {
        reply.append(buffer, n);
      }
      EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");
      // After the end of the stream a try call gives 0, not nullopt: ended and would-wait stay
      // distinct.
      EXPECT_EQ(client.try_receive(buffer, sizeof buffer), std::optional<std::size_t>(0));
    }
  }
}

TEST_F(SocketTest, TryOperationsReportThatTheyWouldWait) {
  Connection c;
  char byte;
  // Nothing has been sent yet, and the listener's only connection was already accepted, so all
  // three would wait.
  EXPECT_EQ(c.client.try_receive(&byte, 1), std::nullopt);
  EXPECT_EQ(c.client.try_peek(&byte, 1), std::nullopt);
  EXPECT_FALSE(c.listener.try_accept().has_value());
  std::size_t sent = 0;
  while (const std::optional<std::size_t> n = c.client.try_send(flood())) sent += *n;
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, flood().size());

  // The client's full send buffer does not hold up the other direction.
  c.server.send_all("ab", {}, 5s, WaitMode::PLAIN);
  ASSERT_TRUE(c.client.wait(Readiness::READABLE, deadline_in(5s), WaitMode::PLAIN));
  char two[2];
  EXPECT_EQ(c.client.try_peek(two, 2), std::optional<std::size_t>(2));
  EXPECT_EQ(receive_exactly(c.client, 2), "ab");  // the peek left both bytes
}

TEST_F(SocketTest, RefusedConnectKeepsRefusedAndTheOsError) {
  int port = 0;
  {
    Socket listener = listen_tcp("127.0.0.1", 0);
    port = listener.local_port();
  }  // destroying the listener frees its port
  for (WaitMode mode : BOTH_MODES) {
    SCOPED_TRACE(name_of(mode));
    try {
      connect_tcp("127.0.0.1", port, 5s, mode);
      ADD_FAILURE() << "connected";
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
      EXPECT_TRUE(e.refused());
      EXPECT_EQ(e.os_errno(), ECONNREFUSED);
      // A refusal is a NetworkError but not a SocketTimeout.
      EXPECT_EQ(dynamic_cast<const SocketTimeout*>(&e), nullptr);
    }
  }
}

TEST_F(SocketTest, ConnectThatIsNeverAnsweredTimesOutAtItsDeadline) {
  FullListener full;
  for (WaitMode mode : BOTH_MODES) {
    SCOPED_TRACE(name_of(mode));
    const auto start = Clock::now();
    try {
      connect_tcp("127.0.0.1", full.port(), 500ms, mode);
      ADD_FAILURE() << "connected";
    } catch (const SocketTimeout& e) {
      EXPECT_EQ(std::string(e.what()), "timed out");
      EXPECT_FALSE(e.refused());
    }
    // The lower bound allows 50 ms of slack under the 500 ms deadline; the upper bound catches a
    // connect that runs far beyond its own deadline.
    EXPECT_GE(seconds_since(start), 0.45);
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// A host with a silent first address (say an IPv6 one that a firewall drops) and a second one
// that answers: the second must still be tried with a time-out of its own.
TEST_F(SocketTest, ConnectTriesEveryAddressWithItsOwnTimeOut) {
  FullListener silent;
  Socket answering = listen_tcp("127.0.0.2", silent.port());
  for (WaitMode mode : BOTH_MODES) {
    SCOPED_TRACE(name_of(mode));
    // The silent address uses up its whole 300 ms, so the second address connects only if it gets
    // a time-out of its own rather than what is left of a shared one.
    Socket connected =
        connect_tcp_addresses("two.test", {"127.0.0.1", "127.0.0.2"}, silent.port(), 300ms, mode);
    EXPECT_TRUE(connected.is_open());
  }
  // With every address silent, the last time-out is what the caller sees.
  FullListener other_silent;
  try {
    connect_tcp_addresses("two.test", {"127.0.0.1", "127.0.0.1"}, other_silent.port(), 300ms,
                          WaitMode::PLAIN);
    ADD_FAILURE() << "connected";
  } catch (const SocketTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "timed out");
  }
}

TEST_F(SocketTest, ReceiveAndSendTimeOutWhenThePeerIsSilent) {
  const struct {
    const char* what;
    std::function<void(Socket&, WaitMode)> transfer;
  } cases[] = {
      {"receive from a peer that sends nothing",
       [](Socket& s, WaitMode mode) {
         char buffer[16];
         s.receive(buffer, sizeof buffer, deadline_in(200ms), mode);
       }},
      {"send to a peer that reads nothing",
       [](Socket& s, WaitMode mode) { s.send_all(flood(), {}, 200ms, mode); }},
  };
  for (const auto& tc : cases) {
    for (WaitMode mode : BOTH_MODES) {
      SCOPED_TRACE(std::string(tc.what) + ", " + name_of(mode));
      Connection c;
      const auto start = Clock::now();
      try {
        tc.transfer(c.client, mode);
        ADD_FAILURE() << "no time-out";
      } catch (const SocketTimeout& e) {
        EXPECT_EQ(std::string(e.what()), "timed out");
      }
      EXPECT_GE(seconds_since(start), 0.15);
      // A time-out leaves the connection open.
      EXPECT_TRUE(c.client.is_open());
    }
  }
}

TEST_F(SocketTest, PeerClosedIsSeenWithoutWaitingOrTakingData) {
  const struct {
    const char* what;
    std::function<void(Connection&)> act;
    bool closed;
  } cases[] = {
      {"open and silent", [](Connection&) {}, false},
      {"unread data waits",
       [](Connection& c) {
         c.server.send_all("x", {}, 5s, WaitMode::PLAIN);
         // peer_closed polls with a zero time-out, so each case first waits until the data, the
         // end of stream or the reset has arrived.
         c.client.wait(Readiness::READABLE, deadline_in(5s), WaitMode::PLAIN);
       },
       false},
      {"peer ended the stream",
       [](Connection& c) {
         c.server.close();
         c.client.wait(Readiness::READABLE, deadline_in(5s), WaitMode::PLAIN);
       },
       true},
      {"peer reset the connection",
       [](Connection& c) {
         reset_by_peer(c.server);
         c.client.wait(Readiness::READABLE, deadline_in(5s), WaitMode::PLAIN);
       },
       true},
      {"our own end closed", [](Connection& c) { c.client.close(); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Connection c;
    tc.act(c);
    // The second call shows that peer_closed only peeks: unread data is still there and the answer
    // does not change.
    EXPECT_EQ(c.client.peer_closed(), tc.closed);
    EXPECT_EQ(c.client.peer_closed(), tc.closed);  // looking took nothing away
  }
  Connection c;
  c.server.send_all("x", {}, 5s, WaitMode::PLAIN);
  c.client.wait(Readiness::READABLE, deadline_in(5s), WaitMode::PLAIN);
  // After peer_closed has looked at a pending byte, receiving it still gives that byte.
  ASSERT_FALSE(c.client.peer_closed());
  EXPECT_EQ(receive_exactly(c.client, 1), "x");
}

TEST_F(SocketTest, SendToAPeerThatHasGoneFailsWithoutSigpipe) {
  // With the default action, a SIGPIPE would end this test's process.
  const auto previous = ::signal(SIGPIPE, SIG_DFL);
  Connection c;
  c.server.close();
  try {
    // The first sends after the peer closed can still succeed, since they only fill the buffer and
    // the peer answers with a reset; up to 100 tries, 10 ms apart, give the reset about a second
    // to arrive before a send must fail.
    for (int i = 0; i < 100; ++i) {
      c.client.send_all("data", {}, 5s, WaitMode::PLAIN);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "every send succeeded";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not send: ", 0), 0u) << e.what();
    EXPECT_TRUE(e.os_errno() == EPIPE || e.os_errno() == ECONNRESET) << e.os_errno();
  }
  ::signal(SIGPIPE, previous);
}

TEST_F(SocketTest, InterruptEndsInterruptibleWaitsAndPlainOnesIgnoreIt) {
  // Each blocks for up to `seconds` on a peer that never answers, throwing SocketTimeout when
  // they pass.
  const struct {
    const char* what;
    std::function<void(Connection&, FullListener&, WaitMode, std::chrono::milliseconds)> block;
  } cases[] = {
      {"wait for data",
       [](Connection& c, FullListener&, WaitMode mode, std::chrono::milliseconds timeout) {
         if (!c.client.wait(Readiness::READABLE, deadline_in(timeout), mode)) {
           throw SocketTimeout();
         }
       }},
      {"receive",
       [](Connection& c, FullListener&, WaitMode mode, std::chrono::milliseconds timeout) {
         char buffer[16];
         c.client.receive(buffer, sizeof buffer, deadline_in(timeout), mode);
       }},
      {"send",
       [](Connection& c, FullListener&, WaitMode mode, std::chrono::milliseconds timeout) {
         c.client.send_all(flood(), {}, timeout, mode);
       }},
      {"connect",
       [](Connection&, FullListener& full, WaitMode mode, std::chrono::milliseconds timeout) {
         connect_tcp("127.0.0.1", full.port(), timeout, mode);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Connection c;
    FullListener full;
    const auto start = Clock::now();
    // Raises the flag 100 ms into the blocking call, from another thread, as a signal handler or
    // user action would.
    std::thread raiser([] {
      std::this_thread::sleep_for(100ms);
      request_interrupt();
    });
    EXPECT_THROW(tc.block(c, full, WaitMode::INTERRUPTIBLE, 30s), Interrupted);
    // Joined before the PLAIN call, so the flag is surely raised when that call starts.
    raiser.join();
    EXPECT_LT(seconds_since(start), 10.0);  // ended by the flag, not by its 30 s

    // The flag is still raised.
    EXPECT_THROW(tc.block(c, full, WaitMode::PLAIN, 200ms), SocketTimeout);
    // Without this the next case's interruptible call would throw at once, before the raiser
    // thread ran, and would not test the raise at all.
    clear_interrupt();
  }
}

TEST_F(SocketTest, EverySocketIsCloseOnExecAndNonBlocking) {
  Connection c;
  const struct {
    const char* what;
    // Three ways a descriptor is made: listen_tcp, connect_tcp and try_accept.
    const Socket& socket;
  } cases[] = {
      {"listening", c.listener},
      {"connected", c.client},
      {"accepted", c.server},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const int fd = static_cast<int>(tc.socket.native());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
}

TEST_F(SocketTest, ListenFailuresKeepTheSystemText) {
  Socket taken = listen_tcp("127.0.0.1", 0);
  try {
    listen_tcp("127.0.0.1", taken.local_port());
    ADD_FAILURE() << "bound a port in use";
  } catch (const NetworkError& e) {
    // The in-use failure carries the system's text alone, without a prefix of what was being done.
    EXPECT_EQ(std::string(e.what()), "Address already in use");
    EXPECT_EQ(e.os_errno(), EADDRINUSE);
    EXPECT_FALSE(e.refused());
  }
  // A host name, a short IPv4 literal, a bracketed IPv6 literal, a malformed IPv6 literal and an
  // empty string are each refused as a literal before any socket is made.
  for (const char* address : {"localhost", "127.0.0", "[::1]", "::1::", ""}) {
    try {
      listen_tcp(address, 0);
      ADD_FAILURE() << "listened on " << address;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid listening address: ") + address);
    }
  }
}

// The address a socket is bound to, as a literal ("127.0.0.1", "::1").
std::string local_address(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(static_cast<int>(socket.native()), reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes =
      address.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  ::inet_ntop(address.ss_family, bytes, text, sizeof text);
  return text;
}

TEST_F(SocketTest, AnIpv6ListenerTakesIpv6Alone) {
  Socket listener = listen_tcp("::1", 0);
  EXPECT_EQ(local_address(listener), "::1");
  int only = 0;
  socklen_t length = sizeof only;
  // The listener was made IPv6-only; this reads the option back from the socket itself.
  ASSERT_EQ(
      ::getsockopt(static_cast<int>(listener.native()), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length),
      0);
  EXPECT_EQ(only, 1);
  Socket client = connect_tcp("::1", listener.local_port(), 5s, WaitMode::PLAIN);
  Socket server = accept_one(listener);
  client.send_all("over ::1", {}, 5s, WaitMode::PLAIN);
  EXPECT_EQ(receive_exactly(server, 8), "over ::1");
}

TEST_F(SocketTest, LoopbackListenersHoldBothAddressesOfOnePort) {
  std::vector<Socket> listeners = listen_loopback(0);
  ASSERT_EQ(listeners.size(), 2u);
  const int port = listeners[0].local_port();
  EXPECT_EQ(listeners[1].local_port(), port);
  const char* addresses[] = {"127.0.0.1", "::1"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(local_address(listeners[i]), addresses[i]);
    // While the pair listens, neither address of the port can be bound, even by can_bind_tcp's
    // socket with address reuse on.
    EXPECT_FALSE(can_bind_tcp(addresses[i], port));
    Socket client = connect_tcp(addresses[i], port, 5s, WaitMode::PLAIN);
    Socket server = accept_one(listeners[i]);
    client.send_all("x", {}, 5s, WaitMode::PLAIN);
    EXPECT_EQ(receive_exactly(server, 1), "x");
  }
}

// Another program that holds either address of a fixed port fails the pair as a port in use
// does, and the pair leaves the other address free again.
TEST_F(SocketTest, LoopbackListenersOfAFixedPortFailWhenEitherAddressIsHeld) {
  const struct {
    const char* held;
    const char* other;
  } cases[] = {{"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.held);
    // The system chooses the port for one address alone, so a test running beside this one may
    // hold the other address of it (a connection's own port, say): another port is taken then.
    Socket holder;
    int port = 0;
    // The first pass runs because port is 0; up to 20 tries look for a port whose other address a
    // test running beside this one does not hold.
    for (int tries = 0; tries < 20 && (port == 0 || !can_bind_tcp(tc.other, port)); ++tries) {
      holder = listen_tcp(tc.held, 0);
      port = holder.local_port();
    }
    ASSERT_TRUE(can_bind_tcp(tc.other, port));
    try {
      listen_loopback(port);
      ADD_FAILURE() << "listened on a port whose " << tc.held << " is held";
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()), "Address already in use");
      EXPECT_EQ(e.os_errno(), EADDRINUSE);
    }
    // The failed pair gives up the address it had already taken.
    EXPECT_TRUE(can_bind_tcp(tc.other, port));
  }
}

TEST_F(SocketTest, AClosedOrMovedFromSocketRefusesEveryOperation) {
  Connection c;
  Socket moved = std::move(c.client);
  EXPECT_FALSE(c.client.is_open());
  // A moved-from socket holds NO_SOCKET, so its destructor closes nothing that the moved-to socket
  // still uses.
  EXPECT_EQ(c.client.native(), NO_SOCKET);
  moved.send_all("still works", {}, 5s, WaitMode::PLAIN);
  EXPECT_EQ(receive_exactly(c.server, 11), "still works");
  c.server.close();
  c.server.close();  // a second close does nothing

  char byte;
  const struct {
    const char* what;
    std::function<void(Socket&)> use;
  } cases[] = {
      {"try_receive", [&](Socket& s) { s.try_receive(&byte, 1); }},
      {"try_send", [](Socket& s) { s.try_send("x"); }},
      {"try_accept", [](Socket& s) { s.try_accept(); }},
      {"receive", [&](Socket& s) { s.receive(&byte, 1, deadline_in(1s), WaitMode::PLAIN); }},
      {"send_all", [](Socket& s) { s.send_all("x", {}, 1s, WaitMode::PLAIN); }},
      {"wait", [](Socket& s) { s.wait(Readiness::READABLE, deadline_in(1s), WaitMode::PLAIN); }},
      {"local_port", [](Socket& s) { s.local_port(); }},
  };
  for (Socket* closed : {&c.client, &c.server}) {
    // peer_closed answers true for a closed socket instead of throwing like the operations below.
    EXPECT_TRUE(closed->peer_closed());
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      try {
        tc.use(*closed);
        ADD_FAILURE() << "no failure";
      } catch (const NetworkError& e) {
        EXPECT_EQ(std::string(e.what()), "The connection is closed.");
      }
    }
  }
}

}  // namespace
}  // namespace palvorn::platform
