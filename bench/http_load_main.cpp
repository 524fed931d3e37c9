// A load client for answers whose body ends with the close: every connection sends one GET,
// reads until the server closes, and is replaced by a new one. It counts a request as answered
// when the answer's status is 200 and the server has closed, so each answered
// request costs the server exactly one connection (clients that treat the close as an error and
// reconnect make it accept a second connection that they never use).
//   palvorn_http_load --port P --path-file FILE [--address 127.0.0.1] [--host HOST]
//                     [--header "Name: value"]... [--connections 32] [--threads 2] [--seconds 5]
// The path is read from FILE (owner-only), so that a secret in it never reaches a command line.
// Prints the answered requests, the failures, the rate, and the client's own CPU time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "HTTP/1.0 200" or "HTTP/1.1 200".
bool ok_status(const std::string& head) {
  return head.size() >= 12 && head.compare(0, 7, "HTTP/1.") == 0 && head.compare(8, 4, " 200") == 0;
}

struct Totals {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
};

struct Connection {
  int fd = -1;
  std::size_t sent = 0;
  std::string head;  // the first bytes of the answer, enough for the status line
};

class Worker {
 public:
  Worker(const sockaddr_in& address, const std::string& request, int connections, Totals& totals)
      : address_(address), request_(request), connections_(connections), totals_(totals) {}

  void run(std::chrono::steady_clock::time_point until) {
    epoll_ = epoll_create1(0);
    slots_.resize(connections_);
    for (std::uint32_t i = 0; i < slots_.size(); ++i) open(i);
    std::vector<epoll_event> events(connections_);
    long answered = 0, failed = 0;
    while (std::chrono::steady_clock::now() < until) {
      const int n = epoll_wait(epoll_, events.data(), connections_, 100);
      for (int i = 0; i < n; ++i) {
        const std::uint32_t slot = events[i].data.u32;
        const int outcome = step(slot, events[i].events);
        if (outcome == 0) continue;
        (outcome > 0 ? answered : failed) += 1;
        ::close(slots_[slot].fd);
        open(slot);
      }
    }
    for (auto& c : slots_) ::close(c.fd);
    ::close(epoll_);
    totals_.answered += answered;
    totals_.failed += failed;
  }

 private:
  void open(std::uint32_t slot) {
    Connection& c = slots_[slot];
    c = Connection{};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(c.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u32 = slot;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
  }

  // 0 while the exchange goes on, 1 when answered with 200 and closed, -1 on any failure.
  int step(std::uint32_t slot, std::uint32_t events) {
    Connection& c = slots_[slot];
    if (c.sent < request_.size() && (events & EPOLLOUT)) {
      const ssize_t n =
          send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN ? 0 : -1;
      c.sent += static_cast<std::size_t>(n);
      if (c.sent == request_.size()) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = slot;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      }
      return 0;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return 0;
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (c.head.size() < 12) c.head.append(buffer, std::min<std::size_t>(n, 12));
        continue;
      }
      if (n == 0) return ok_status(c.head) ? 1 : -1;
      return errno == EAGAIN ? 0 : -1;
    }
  }

  sockaddr_in address_;
  const std::string& request_;
  int connections_;
  Totals& totals_;
  int epoll_ = -1;
  std::vector<Connection> slots_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1", host, path_file;
  std::vector<std::string> headers;
  int port = 0, connections = 32, threads = 2;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") port = std::stoi(value);
    if (name == "--path-file") path_file = value;
    if (name == "--address") address = value;
    if (name == "--host") host = value;
    if (name == "--header") headers.push_back(value);
    if (name == "--connections") connections = std::stoi(value);
    if (name == "--threads") threads = std::stoi(value);
    if (name == "--seconds") seconds = std::stod(value);
  }
  std::string path;
  std::ifstream(path_file) >> path;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port <= 0 || path.empty() || inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
      threads < 1 || connections < threads) {
    std::cerr << "usage: palvorn_http_load --port P --path-file FILE [--address IPV4] [--host H]"
                 " [--header 'N: v']... [--connections N] [--threads N] [--seconds S]\n";
    return 2;
  }
  if (host.empty()) host = address + ":" + std::to_string(port);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  request += "Connection: close\r\n\r\n";

  Totals totals;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    const int share = connections / threads + (t < connections % threads ? 1 : 0);
    running.emplace_back([&, share] { Worker(target, request, share, totals).run(until); });
  }
  for (auto& thread : running) thread.join();
  std::printf("answered %ld\nfailed %ld\nrequests/s %.0f\nclient cpu %.3f\n",
              totals.answered.load(), totals.failed.load(), totals.answered.load() / seconds,
              cpu_seconds());
  return totals.failed.load() == 0 ? 0 : 1;
}
