// What the local server's listener, its connections and its request threads share: the one
// event loop, the listening sockets, the open connections and the handler. Internal to the
// HTTP layer.
//
// The loop's thread owns everything here that is not marked otherwise; `loop.post` is
// thread-safe, and `mutex` guards what the caller of HttpServer::shutdown reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/platform/event_loop.h"
#include "launcher/platform/socket.h"
#include "launcher/server/http_server.h"
#include "launcher/server/request_threads.h"

namespace palvorn::server {

using Clock = std::chrono::steady_clock;

// Writes one line on standard error, prefixed with the local server's name: the HTTP layer's
// failures, which no answer carries.
void report(const std::string& line);

class ConnectionState;

struct HttpServerState : std::enable_shared_from_this<HttpServerState> {
  HttpServerState(RequestHandler h, HttpServerOptions o);

  // The listener (http_server.cpp), on the loop's thread.
  void on_listener_ready(std::size_t which);
  // Watches every listening socket for `interest`, or for nothing with 0.
  void set_listener_interest(unsigned interest);
  void accept_failed(const NetworkError& e);
  void start_connection(platform::Socket socket);
  // Drops a closed connection from the table (and the loop, once shutting down and the last).
  void connection_closed(ConnectionState* connection);
  void begin_shutdown();
  // Stops watching the listening sockets and closes them, which frees the port. Once.
  void release_listener();
  // Closes the oldest connection that has not completed its head, whatever part of it came;
  // false when there is none.
  bool close_oldest_awaiting_head();
  // True when one more connection may be accepted, after making room when needed; else pauses
  // the listener until a connection ends.
  bool room_for_one_more();

  RequestHandler handler;
  HttpServerOptions options;
  std::shared_ptr<RequestThreads> threads;
  // The connections held open at once. Past it, the oldest connection that has not completed
  // its head makes room for a new one; without such a connection, nothing more is accepted
  // until one ends, so that the connections never take the descriptors kept for the rest.
  const std::size_t connection_budget;
  platform::EventLoop loop;
  // The listening sockets, both loopback addresses of the port as a rule.
  std::vector<platform::Socket> listeners;
  std::unordered_map<ConnectionState*, std::shared_ptr<ConnectionState>> connections;
  // The connections that have not completed their head, in the order they were accepted.
  std::list<ConnectionState*> awaiting_head;
  bool accept_failing = false;  // accepts are failing: the listener backs off
  bool at_budget = false;       // the listener waits for a connection to end
  Clock::duration accept_backoff{};
  bool shutting_down = false;
  bool listening = true;  // the listening sockets are open and watched

  std::mutex mutex;  // guards the two flags below
  bool started = false;
  bool listener_closed = false;
  std::condition_variable listener_gone;
};

}  // namespace palvorn::server
