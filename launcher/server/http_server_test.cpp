// The local server under load against raw-socket clients: request threads and their bound,
// slow and vanishing peers, the read time-out and the bound on open connections. Every answer is
// compared byte for byte, with only the Date value masked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "launcher/server/server.h"
#include "tests/support/local_server_fixture.h"
#include "tests/support/raw_http.h"

namespace palvorn::server {
namespace {

using test_support::mask_http_date;
using test_support::RawConnection;

using namespace local_server_test;

TEST_F(LocalServer, ASlowReaderHoldsUpNoOtherClient) {
  const std::string big(5 * 1024 * 1024, 'b');
  dir_.write_file("dist/bundle.js", big);
  start();
  RawConnection slow(port_);
  slow.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
  // The slow client reads nothing yet: its answer waits in the loop, not in the way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/"), RUNNING);
  EXPECT_EQ(mask_http_date(slow.read_all(10)),
            answer("HTTP/1.0 200 OK", CORS, "application/javascript; charset=utf-8", big));
}

// Holds the request until the test has reset the connection, then tries to answer.
class LateAnswerRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string&) override {
    go.get_future().wait();
    bool first = handler.send_bytes(std::string(1 << 20, 'x'), "text/plain; charset=utf-8");
    bool second = handler.send_text("again", "text/plain; charset=utf-8");
    results.set_value({first, second});
    return true;
  }
  std::promise<void> go;
  std::promise<std::pair<bool, bool>> results;
};

TEST_F(LocalServer, SendReportsAConnectionThatThePageHasReset) {
  auto routes = std::make_shared<LateAnswerRoutes>();
  server_ = std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{});
  server_->controller_routes = routes;
  server_->start();
  port_ = server_->port;
  {
    RawConnection c(port_);
    c.send_all("GET " + prefix() + "/late HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN +
               "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  routes->go.set_value();
  auto future = routes->results.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [first, second] = future.get();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(get("/"), RUNNING);
}

// The first request holds its thread until the second has been answered: requests that share
// threads one after another would never finish.
class WaitForSecondRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string& path,
             const std::string&) override {
    if (path == "/first") {
      bool seen =
          second_done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      return handler.send_text(seen ? "after second" : "alone", "text/plain; charset=utf-8");
    }
    bool sent = handler.send_text("second", "text/plain; charset=utf-8");
    second_done.set_value();
    return sent;
  }
  std::promise<void> second_done;
};

TEST_F(LocalServer, RequestsNeverWaitForEachOther) {
  for (auto idle : {std::chrono::milliseconds(2000), std::chrono::milliseconds(0)}) {
    auto routes = std::make_shared<WaitForSecondRoutes>();
    ServerTuning tuning;
    tuning.http.idle_thread_wait = idle;
    server_ =
        std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{},
                                                config::DEFAULT_GAME_URL, ServerContext{}, tuning);
    server_->controller_routes = routes;
    server_->start();
    port_ = server_->port;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/"), RUNNING);  // leaves threads idle, if kept
    auto first = std::async(std::launch::async, [&] { return get("/first"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get("/second"), text_answer("HTTP/1.0 200 OK", "second")) << idle.count();
    EXPECT_EQ(first.get(), text_answer("HTTP/1.0 200 OK", "after second")) << idle.count();
  }
}

// The threads of this process now, from /proc/self/status; -1 without it.
int own_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Under a steady load the threads that a burst left idle end after their wait, because each
// request goes to the thread that became idle last. Handed out in turn, the requests would give
// every idle thread work before its wait ran out, and the threads would stay at the most that
// any burst ever needed.
TEST_F(LocalServer, ThreadsLeftFromABurstEndUnderASteadyLoad) {
  if (own_threads() < 0) GTEST_SKIP() << "no /proc/self/status to count threads";
  // The attention route answers on a request thread; while `hold` is set each of them waits,
  // so a burst of them holds one thread each.
  std::mutex hold_mutex;
  std::condition_variable released;
  bool hold = true;
  ServerTuning tuning;
  tuning.http.idle_thread_wait = std::chrono::seconds(1);
  tuning.flash_taskbar = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(hold_mutex);
    released.wait(lock, [&] { return !hold; });
    return false;
  };
  start(tuning);
  const int before = own_threads();
  constexpr int BURST = 20;
  const std::string body = R"({"title": "PalVorn"})";
  const std::string attention =
      "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
      "\r\nOrigin: " + ORIGIN +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  {
    std::vector<std::unique_ptr<RawConnection>> burst;
    for (int i = 0; i < BURST; ++i) {
      burst.push_back(std::make_unique<RawConnection>(port_));
      burst.back()->send_all(attention);
    }
    for (int i = 0; i < 100 && own_threads() < before + BURST; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(own_threads(), before + BURST);
    {
      std::lock_guard<std::mutex> lock(hold_mutex);
      hold = false;
    }
    released.notify_all();
    for (auto& c : burst) EXPECT_NE(c->read_all(10).find("HTTP/1.0 200 OK"), std::string::npos);
  }
  // One request after another for three times the idle wait. A few threads take turns; the rest
  // of the burst's threads end.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_NE(post("/palvorn/attention", body).find("HTTP/1.0 200 OK"), std::string::npos);
  }
  EXPECT_LT(own_threads(), before + BURST / 2);
}

// Every call waits, as a call to a slow controller API does, until the test releases them all.
class HeldRoutes : public ControllerRoutes {
 public:
  bool route(Handler& handler, const std::string&, const std::string&,
             const std::string&) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    return handler.send_text("done", "text/plain; charset=utf-8");
  }
  // True once `count` calls are held.
  bool wait_until_held(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
};

// While every request thread waits on an outside call, the next request that needs one is
// answered 503 at once, whatever its route, and the routes that answer on the loop are not
// delayed; no thread is started past the bound.
TEST_F(LocalServer, RequestThreadsAreBoundedAndACallPastThemIsRefusedAtOnce) {
  auto routes = std::make_shared<HeldRoutes>();
  ServerTuning tuning;
  tuning.update_checker = [](const std::string&, const std::string&) {
    return update::UpdateStatus{};
  };
  tuning.flash_taskbar = [](const std::string&) { return false; };
  server_ = std::make_unique<EmbeddedPalvornServer>(
      0, bundle_, "", "", update::UpdateStatus{}, config::DEFAULT_GAME_URL, run_context(), tuning);
  server_->controller_routes = routes;
  server_->start();
  port_ = server_->port;
  const int threads_before = own_threads();

  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < MAX_REQUEST_THREADS; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send_all("GET " + prefix() + "/scripts HTTP/1.1\r\nHost: " + host() +
                          "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
  }
  ASSERT_TRUE(routes->wait_until_held(MAX_REQUEST_THREADS));

  const std::string busy =
      json_answer("HTTP/1.0 503 Service Unavailable",
                  R"({"error": "Too many controller requests at once. Try again shortly."})");
  EXPECT_EQ(get("/scripts"), busy);
  EXPECT_EQ(post("/auth/login", R"({"email": "a@b", "password": "pw"})"), busy);
  EXPECT_EQ(request("DELETE", prefix() + "/scripts/a"), busy);
  EXPECT_EQ(get("/palvorn/update"), busy);
  EXPECT_EQ(post("/palvorn/attention", R"({"title": "PalVorn"})"), busy);
  EXPECT_EQ(get("/"), RUNNING);
  EXPECT_EQ(get("/palvorn/health"),
            json_answer("HTTP/1.0 200 OK", R"({"app": "palvorn", "mode": "embedded", "port": )" +
                                               std::to_string(port_) + R"(, "version": ")" +
                                               RUN_VERSION + R"("})"));
  if (threads_before >= 0) {
    EXPECT_LE(own_threads(), threads_before + static_cast<int>(MAX_REQUEST_THREADS));
  }

  routes->release();
  const std::string done = text_answer("HTTP/1.0 200 OK", "done");
  for (auto& c : held) EXPECT_EQ(mask_http_date(c->read_all(10)), done);
  EXPECT_EQ(get("/scripts"), done);  // the threads are free again
}

TEST_F(LocalServer, ClientThatClosesBeforeTheAnswerLeavesTheServerServing) {
  dir_.write_file("dist/bundle.js", std::string(5 * 1024 * 1024, 'b'));
  start();
  for (int i = 0; i < 5; ++i) {
    RawConnection reset_early(port_);
    reset_early.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                         "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    reset_early.reset();
    RawConnection closed_early(port_);
    closed_early.send_all("GET " + prefix() + "/bundle.js HTTP/1.1\r\nHost: " + host() +
                          "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    closed_early.close();
    RawConnection half_head(port_);
    half_head.send_all("GET " + prefix());
    half_head.reset();
  }
  EXPECT_EQ(get("/"), RUNNING);
}

TEST_F(LocalServer, SlowPeersAreDisconnectedAfterTheReadTimeOut) {
  ServerTuning tuning;
  tuning.http.read_timeout = std::chrono::milliseconds(300);
  start(tuning);
  const std::string head = "POST " + prefix() + "/palvorn/attention HTTP/1.1\r\nHost: " + host() +
                           "\r\nOrigin: " + ORIGIN + "\r\n";
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"part of the head", "GET / HTT"},
      {"head without its end", head},
      {"part of the body", head + "Content-Length: 40\r\n\r\n{\"title\""},
  };
  for (const auto& tc : cases) {
    RawConnection c(port_);
    c.send_all(tc.sent);
    bool timed_out = true;
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read_all(5, &timed_out), "") << tc.name;
    EXPECT_FALSE(timed_out) << tc.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200)) << tc.name;
  }
  EXPECT_EQ(get("/"), RUNNING);
}

// Connections without a whole head cannot keep the page out, whatever part of it they sent:
// past the bound on open connections, each new one makes the server close the oldest of them. An
// older connection that has sent its request (here one that waits on its route) stays.
TEST_F(LocalServer, PastTheConnectionBoundTheOldestConnectionWithoutAHeadMakesRoom) {
  struct Case {
    std::string name;
    int sent;  // the bytes of the request each held connection sends first; < 0: from the end
  } cases[] = {
      {"nothing", 0},
      {"one byte", 1},
      {"all of the head but its end", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = std::make_shared<HeldRoutes>();
    ServerTuning tuning;
    tuning.http.max_connections = 8;
    server_ =
        std::make_unique<EmbeddedPalvornServer>(0, bundle_, "", "", update::UpdateStatus{},
                                                config::DEFAULT_GAME_URL, run_context(), tuning);
    server_->controller_routes = routes;
    server_->start();
    port_ = server_->port;
    RawConnection waiting(port_);
    waiting.send_all("GET " + prefix() + "/scripts HTTP/1.1\r\nHost: " + host() +
                     "\r\nOrigin: " + ORIGIN + "\r\n\r\n");
    ASSERT_TRUE(routes->wait_until_held(1));
    const std::string request =
        "GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n\r\n";
    const std::size_t sent = c.sent >= 0 ? c.sent : request.size() + c.sent;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 12; ++i) {
      held.push_back(std::make_unique<RawConnection>(port_));
      held.back()->send_all(request.substr(0, sent));
    }
    // 13 connections and the request below: the six oldest held ones are closed, in order. The
    // request goes only once the five have made room for the last held ones, which it would
    // otherwise overtake when the two come through different listeners.
    const auto closed = [&](int i) {
      bool timed_out = true;
      EXPECT_EQ(held[i]->read_all(10, &timed_out), "") << i;
      EXPECT_FALSE(timed_out) << "held connection " << i << " is still open";
    };
    for (int i = 0; i < 5; ++i) closed(i);
    EXPECT_EQ(get("/"), RUNNING);
    closed(5);
    // The rest are still open: the server answers each once it has its request.
    for (int i = 6; i < 12; ++i) {
      held[i]->send_all(request.substr(sent));
      EXPECT_EQ(mask_http_date(held[i]->read_all(10)), RUNNING) << i;
    }
    routes->release();
    EXPECT_EQ(mask_http_date(waiting.read_all(10)), text_answer("HTTP/1.0 200 OK", "done"));
    server_.reset();
  }
}

}  // namespace
}  // namespace palvorn::server
