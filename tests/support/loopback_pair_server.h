// An HTTP server for tests that holds one port on both loopback addresses, 127.0.0.1 and
// [::1], and plays each address on its own: one address may answer as a server does, the other
// may be held by a program that answers something else, holds the connection without a word,
// or is not listened on at all. This is how a test plays a program that holds one address of
// a port while another holds the other. Answers are fixed raw responses per path, each sent
// whole on its own connection, which is then closed. Every request head is recorded with the
// address it came to. One thread serves both addresses; the destructor stops it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/util/header_list.h"
#include "tests/support/http_test_server.h"

namespace palvorn::test_support {

enum class Loopback { IPV4, IPV6 };  // 127.0.0.1, [::1]

// What one address of the pair does.
struct AddressPlay {
  enum class Kind {
    ABSENT,  // nothing listens: a connection is refused
    SILENT,  // accepts, reads nothing and never answers
    ANSWER,  // answers each request from `routes`, 404 for another path
  };
  Kind kind = Kind::ANSWER;
  std::map<std::string, std::string> routes;  // path without query -> the whole raw response

  static AddressPlay absent() { return {Kind::ABSENT, {}}; }
  static AddressPlay silent() { return {Kind::SILENT, {}}; }
  static AddressPlay answering(std::map<std::string, std::string> routes) {
    return {Kind::ANSWER, std::move(routes)};
  }
};

// A whole HTTP/1.1 response that closes its connection, with Content-Type, Content-Length and
// `extra` headers.
std::string raw_response(int status, const std::string& content_type, const std::string& body,
                         const HeaderList& extra = {});

class LoopbackPairServer {
 public:
  // Listens at once. On a system without IPv6, [::1] stays ABSENT whatever was asked.
  LoopbackPairServer(AddressPlay ipv4, AddressPlay ipv6);
  ~LoopbackPairServer();
  LoopbackPairServer(const LoopbackPairServer&) = delete;
  LoopbackPairServer& operator=(const LoopbackPairServer&) = delete;

  int port() const;
  // True when [::1] was listened on as asked (the system has IPv6 and the port was free there).
  bool ipv6_held() const;
  // The requests that came to one address so far (their heads; the body is not read).
  std::vector<TestRequest> requests(Loopback address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvorn::test_support
