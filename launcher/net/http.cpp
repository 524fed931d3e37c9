// Outbound HTTP on libcurl. Each response owns one easy handle driven by its own multi handle,
// so that the body is a real stream: the write callback pauses the transfer once the caller's
// bound is buffered, and nothing more is received until the caller reads again.
#include "launcher/net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "launcher/net/http_internal.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/os.h"
#include "launcher/platform/socket.h"

namespace palvorn::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long MAX_REDIRECTS = 10;
constexpr long RECEIVE_BUFFER_BYTES = 128 * 1024;
constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();
constexpr int POLL_SLICE_MS = 50;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owners of the libcurl handles: every way out of a request, a throw included, frees them.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// Fresh handles, or null when libcurl has none to give.
EasyHandle new_easy_handle() {
  global_init();
  return EasyHandle(curl_easy_init());
}
MultiHandle new_multi_handle() {
  global_init();
  return MultiHandle(curl_multi_init());
}

// An easy handle's place in a multi handle. libcurl wants the easy handle removed before
// either handle is cleaned up, so the owner destroys this first.
class MultiMembership {
 public:
  MultiMembership() = default;
  MultiMembership(CURLM* multi, CURL* easy) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      throw NetworkError("Could not start an HTTP request", false);
    }
    multi_ = multi;
    easy_ = easy;
  }
  MultiMembership(MultiMembership&& other) noexcept
      : multi_(std::exchange(other.multi_, nullptr)), easy_(std::exchange(other.easy_, nullptr)) {}
  MultiMembership& operator=(MultiMembership&& other) noexcept {
    if (this != &other) {
      leave();
      multi_ = std::exchange(other.multi_, nullptr);
      easy_ = std::exchange(other.easy_, nullptr);
    }
    return *this;
  }
  ~MultiMembership() { leave(); }

  void leave() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    multi_ = nullptr;
    easy_ = nullptr;
  }

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// Request header lines in libcurl's list form.
class HeaderSlist {
 public:
  void add(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) throw Error("Out of memory building an HTTP request");
    // The head changes only when the list was empty; the old head is part of the new list.
    (void)list_.release();
    list_.reset(head);
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistCleanup> list_;
};

// The settings' User-Agent unless the caller names one, the caller's headers, and blanks for
// the ones curl would otherwise add on its own.
void build_headers(const HeaderList& headers, bool has_body, const HttpSettings& settings,
                   HeaderSlist& out) {
  if (!settings.user_agent.empty() && !has_header(headers, "User-Agent")) {
    check_header_text("User-Agent", settings.user_agent);
    out.add("User-Agent: " + settings.user_agent);
  }
  for (const auto& [name, value] : headers) {
    check_header_text(name, value);
    // "Name;" is curl's form for a header with an empty value.
    out.add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_header(headers, "Accept")) out.add("Accept:");
  if (!has_header(headers, "Expect")) out.add("Expect:");
  if (has_body && !has_header(headers, "Content-Type")) out.add("Content-Type:");
}

// Settings shared by urlopen and the wait_for_http attempts.
void set_common_options(CURL* easy, const std::string& url, char* error_buffer,
                        const HttpSettings& settings) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_bundle.empty()) {
    // Pinning: exactly the roots in the bundle, and not the default certificate directory.
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle.string().c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  } else if (platform::current_os() == platform::Os::WINDOWS) {
    // Windows keeps its roots in the system's certificate store, not in a file.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

void set_method(CURL* easy, const HttpRequest& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->data());
  }
  if (method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    if (!request.body) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    if (!request.body) curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

std::string curl_reason(CURLcode code, const char* error_buffer) {
  return (error_buffer != nullptr && *error_buffer != '\0') ? std::string(error_buffer)
                                                            : curl_easy_strerror(code);
}

// Turns a failed transfer into the launcher's failure types.
[[noreturn]] void throw_transfer_error(CURL* easy, CURLcode code, const char* error_buffer,
                                       const std::string& url, std::chrono::milliseconds timeout) {
  if (code == CURLE_ABORTED_BY_CALLBACK && platform::interrupt_requested()) throw Interrupted();
  const std::string reason = curl_reason(code, error_buffer);
  if (code == CURLE_WEIRD_SERVER_REPLY && reason.rfind("Invalid Content-Length", 0) == 0) {
    throw InvalidContentLength(reason);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) throw idle_timeout(url, timeout);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  const bool refused =
      code == CURLE_COULDNT_CONNECT && platform::is_refused_error(static_cast<int>(os_errno));
  // curl's "Couldn't connect to server" does not tell a refusal from an unreachable host; the
  // refusal is what tells a server that is down from a machine that is offline.
  throw NetworkError(refused ? reason + " (connection refused)" : reason, refused,
                     static_cast<int>(os_errno));
}

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(const HttpRequest& request, std::chrono::milliseconds timeout,
               const HttpSettings& settings);

  int status() const override { return status_; }
  const std::string& reason() const override { return reason_; }
  const HeaderList& headers() const override { return headers_; }
  std::string header(const std::string& name) const override { return find_header(headers_, name); }
  const std::string& url() const override { return url_; }
  std::string read(std::size_t max_bytes) override;
  std::string read_all() override;
  void close() override;

  // Drives the transfer until the final answer's headers are in; throws on failure.
  void open();
  [[noreturn]] void throw_status_error();

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

  // Runs the transfer until `ready()` or the end; throws on time-out, interrupt or failure.
  template <class Ready>
  void drive(Ready ready);
  void resume(std::size_t want);
  std::size_t buffered() const { return pending_.size() - pending_pos_; }

  // Destroyed in reverse order: the easy handle leaves the multi handle, both are freed, and
  // only then what the easy handle points to (the header lines and the error buffer).
  HeaderSlist request_headers_;
  char error_buffer_[CURL_ERROR_SIZE] = {0};
  MultiHandle multi_;
  EasyHandle easy_;
  MultiMembership membership_;
  std::chrono::milliseconds timeout_;
  std::string request_url_;
  std::optional<Clock::time_point> deadline_;
  bool follow_redirects_;

  int status_ = 0;
  std::string reason_;
  HeaderList headers_;
  std::string url_;
  bool headers_done_ = false;
  bool header_block_open_ = false;
  // A new answer began while the last one's head was still open: curl took a cut-off head for
  // a whole one (and may have followed its Location).
  bool head_cut_ = false;

  std::string pending_;
  std::size_t pending_pos_ = 0;
  std::size_t want_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point last_activity_;
  curl_off_t last_progress_ = 0;
};

CurlResponse::CurlResponse(const HttpRequest& request, std::chrono::milliseconds timeout,
                           const HttpSettings& settings)
    : multi_(new_multi_handle()),
      easy_(new_easy_handle()),
      timeout_(timeout),
      request_url_(request.url),
      deadline_(request.deadline),
      follow_redirects_(request.follow_redirects) {
  if (easy_ == nullptr || multi_ == nullptr) {
    throw NetworkError("Could not start an HTTP request", false);
  }
  CURL* easy = easy_.get();
  // A refused header fails here, before anything is sent.
  build_headers(request.headers, request.body.has_value(), settings, request_headers_);
  set_common_options(easy, request.url, error_buffer_, settings);
  set_method(easy, request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers_.get());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  const long connect_ms = std::max(1L, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlResponse::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  membership_ = MultiMembership(multi_.get(), easy);
}

void CurlResponse::close() {
  membership_.leave();
  easy_.reset();
  multi_.reset();
  done_ = true;
}

size_t CurlResponse::on_header(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlResponse*>(self_ptr);
  const std::string_view line(data, size * count);
  self->last_activity_ = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    if (self->header_block_open_) {
      self->head_cut_ = true;
      return 0;  // aborts the transfer
    }
    // A new answer (a redirect's target, or the real one after 100 Continue) starts afresh.
    self->headers_.clear();
    self->reason_ = reason_of(trim(line));
    self->header_block_open_ = true;
    return line.size();
  }
  if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    self->status_ = static_cast<int>(code);
    self->header_block_open_ = false;
    // When it follows redirects, curl follows a 3xx with a Location itself and never passes on
    // that answer's body.
    const bool followed = self->follow_redirects_ && code >= 300 && code < 400 &&
                          has_header(self->headers_, "Location");
    if (code >= 200 && !followed) self->headers_done_ = true;
    return line.size();
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!self->headers_.empty()) self->headers_.back().second += " " + trim(line);
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    self->headers_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t CurlResponse::on_body(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlResponse*>(self_ptr);
  const size_t bytes = size * count;
  self->headers_done_ = true;
  self->last_activity_ = Clock::now();
  // Keep at most one piece beyond the caller's bound: past it, curl holds the data for us.
  if (self->buffered() > 0 && self->buffered() + bytes > self->want_) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->pending_pos_ > 0 && self->pending_pos_ == self->pending_.size()) {
    self->pending_.clear();
    self->pending_pos_ = 0;
  }
  self->pending_.append(data, bytes);
  return bytes;
}

int CurlResponse::on_progress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t,
                              curl_off_t ulnow) {
  auto* self = static_cast<CurlResponse*>(self_ptr);
  if (dlnow + ulnow != self->last_progress_) {
    self->last_progress_ = dlnow + ulnow;
    self->last_activity_ = Clock::now();
  }
  return platform::interrupt_requested() ? 1 : 0;
}

template <class Ready>
void CurlResponse::drive(Ready ready) {
  if (easy_ == nullptr) return;
  last_activity_ = Clock::now();
  const auto idle_limit = timeout_;
  // A paused transfer gets nothing more until the caller has taken what is buffered.
  while (!done_ && !ready() && !paused_) {
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || ready()) break;
    platform::check_interrupt();
    if (deadline_ && Clock::now() >= *deadline_) throw deadline_passed(request_url_);
    if (!paused_ && Clock::now() - last_activity_ > idle_limit) {
      throw idle_timeout(request_url_, timeout_);
    }
    curl_multi_poll(multi_.get(), nullptr, 0, POLL_SLICE_MS, nullptr);
  }
  // curl ends a transfer whose head the peer cut off without an error of its own.
  if (done_ && (head_cut_ || (result_ == CURLE_OK && header_block_open_))) {
    throw incomplete_head(request_url_);
  }
  if (done_ && result_ != CURLE_OK) {
    throw_transfer_error(easy_.get(), result_, error_buffer_, request_url_, timeout_);
  }
}

void CurlResponse::resume(std::size_t want) {
  want_ = want;
  if (paused_ && easy_ != nullptr) {
    paused_ = false;
    // May call on_body at once with the data held back.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
}

void CurlResponse::open() {
  want_ = 0;
  drive([this] { return headers_done_; });
  if (status_ == 0) {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
  }
  char* effective = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective);
  url_ = effective != nullptr ? effective : "";
  if (reason_.empty()) reason_ = standard_reason(status_);
  if (status_ < 200 || status_ > 299) throw_status_error();
}

void CurlResponse::throw_status_error() {
  resume(MAX_ERROR_BODY_BYTES);
  drive([this] { return buffered() >= MAX_ERROR_BODY_BYTES; });
  std::string body = pending_.substr(pending_pos_, MAX_ERROR_BODY_BYTES);
  close();
  throw HttpStatusError(status_, reason_, headers_, std::move(body));
}

std::string CurlResponse::read(std::size_t max_bytes) {
  if (max_bytes == 0) return "";
  if (buffered() == 0) {
    resume(max_bytes);
    drive([this] { return buffered() > 0; });
  }
  // Copied out rather than moved, so that the buffer keeps its capacity for the next pieces
  // instead of growing anew (and faulting in fresh pages) for every one.
  const std::size_t n = std::min(max_bytes, buffered());
  std::string out(pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  if (pending_pos_ == pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
  }
  return out;
}

std::string CurlResponse::read_all() {
  resume(UNBOUNDED);
  drive([] { return false; });
  std::string out = pending_pos_ == 0 ? std::move(pending_) : pending_.substr(pending_pos_);
  pending_.clear();
  pending_pos_ = 0;
  return out;
}

}  // namespace

long probe_status(const std::string& url, const HttpSettings& settings) {
  EasyHandle handle = new_easy_handle();
  if (handle == nullptr) return 0;
  CURL* easy = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  HeaderSlist headers;
  headers.add("Accept:");
  set_common_options(easy, url, error_buffer, settings);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  // The status is all that matters: stop at the first byte of the body.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  curl_easy_setopt(
      easy, CURLOPT_XFERINFOFUNCTION,
      +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
        return platform::interrupt_requested() ? 1 : 0;
      });
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_perform(easy);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  platform::check_interrupt();
  return code;
}

std::unique_ptr<HttpResponse> urlopen(const HttpRequest& request, std::chrono::milliseconds timeout,
                                      const HttpSettings& settings) {
  auto response = std::make_unique<CurlResponse>(request, timeout, settings);
  response->open();
  return response;
}

std::unique_ptr<HttpResponse> urlopen(const std::string& url, std::chrono::milliseconds timeout,
                                      const HttpSettings& settings) {
  HttpRequest request;
  request.url = url;
  return urlopen(request, timeout, settings);
}

}  // namespace palvorn::net
