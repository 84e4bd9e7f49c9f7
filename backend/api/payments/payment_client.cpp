#include "payments/payment_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame/base/ascii.hpp"
#include "payments/gzip_decoder.hpp"

namespace vemra::payments {
namespace {

// The service's fixed address: the loopback host, port 5000, plain HTTP.
constexpr std::string_view service_base = "http://127.0.0.1:5000";
// Our product token in User-Agent.
constexpr const char* user_agent = "vemra-api/1.0";
// Requests in one call: the first and at most nine follow-ups; a tenth redirect reply fails the call.
constexpr int max_requests = 10;
// Body bytes of one reply, as received and as decoded, that the client takes before it stops
// listening: the service's replies are a few dozen bytes, so this only bounds a runaway peer.
constexpr std::size_t max_reply_bytes = 1 << 20;

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// libcurl wants its global set-up once per process, before any other thread uses it.
void curl_library_ready() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;  // a failed set-up surfaces as a failing curl_easy_init, i.e. a sending failure
}

HeaderList header_list(std::initializer_list<const char*> lines) {
  HeaderList list;
  for (const char* line : lines) {
    // Appending gives back the list's first node, which `list` already owns (or a first node).
    curl_slist* head = curl_slist_append(list.get(), line);
    if (head == nullptr) return HeaderList{};
    if (!list) list.reset(head);
  }
  return list;
}

// The request's header fields beyond Host and User-Agent. "Name:" with nothing after it removes a
// field that libcurl would add on its own (Accept, and Expect on larger bodies); Content-Length
// comes from the body size. A follow-up GET carries no body and so no Content-Type.
const curl_slist* post_headers() {
  static const HeaderList list =
      header_list({"Content-Type: application/json", "Accept-Encoding: gzip", "Accept:", "Expect:"});
  return list.get();
}
const curl_slist* get_headers() {
  static const HeaderList list = header_list({"Accept-Encoding: gzip", "Accept:", "Expect:"});
  return list.get();
}

// The redirects the client follows; every other status, 3xx included, is a final reply.
bool followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
// After these the follow-up is a GET without a body; after 307 and 308 the request is repeated.
bool turns_into_get(long status) { return status == 301 || status == 302 || status == 303; }

}  // namespace

std::string_view failure_message(CallStage stage) {
  switch (stage) {
    case CallStage::request_body: return "Ошибка при создании запроса";
    case CallStage::sending: return "Ошибка при отправке запроса на сервер";
    case CallStage::reply_reading: return "Ошибка при чтении ответа от сервера";
  }
  return "Ошибка при отправке запроса на сервер";
}

// Easy handles that each hold at most one kept-alive connection to the service, and a reaper that
// closes the ones idle for too long. A handle is in use by one call, or idle here, never both.
class PaymentClient::Pool {
 public:
  explicit Pool(const ClientLimits& limits) : limits_(limits), reaper_([this] { reap(); }) {}

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    reaper_.join();
  }

  // The most recently used idle handle, or a new one (null when libcurl cannot make one).
  EasyHandle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        EasyHandle handle = std::move(idle_.back().handle);
        idle_.pop_back();
        return handle;
      }
    }
    return fresh_handle();
  }

  // Keeps the handle while its connection is still open and fewer than max_idle are kept;
  // otherwise dropping it closes its connection.
  void give_back(EasyHandle handle) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
      return;
    EasyHandle surplus;
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() >= limits_.max_idle) {
        surplus = std::move(handle);
      } else {
        idle_.push_back({std::move(handle), Clock::now() + limits_.idle_limit});
      }
    }
    wake_.notify_all();
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Idle {
    EasyHandle handle;
    Clock::time_point expires;
  };

  EasyHandle fresh_handle() const {
    curl_library_ready();
    EasyHandle handle(curl_easy_init());
    if (!handle) return handle;
    CURL* h = handle.get();
    // Many threads call at once: no signals for time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Proxy settings in the environment never apply: the service is always reached directly.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
    // Redirects are followed by the call itself, which sets method, body and count.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Only gzip is decoded, by the call itself; any other content coding is read unaltered.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // One kept connection per handle; libcurl itself also refuses to reuse one idle too long.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(limits_.idle_limit).count();
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idle_seconds, 1)));
    return handle;
  }

  // Closes idle connections as they reach the idle limit, so none outlives it by more than a moment.
  void reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (idle_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto earliest = std::min_element(idle_.begin(), idle_.end(),
                                       [](const Idle& a, const Idle& b) { return a.expires < b.expires; });
      // A copy: wait_until keeps reading its argument, and the vector may move while we wait.
      const Clock::time_point due = earliest->expires;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      EasyHandle expired = std::move(earliest->handle);
      idle_.erase(earliest);
      lock.unlock();
      expired.reset();  // closes its connection, outside the lock
      lock.lock();
    }
  }

  const ClientLimits& limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  bool stopping_ = false;
  std::thread reaper_;  // last: it starts running as soon as it is made
};

namespace {

// Takes the decoded body of the final reply.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void feed(std::string_view bytes) = 0;
  // The first JSON value is complete (or already broken): nothing more is wanted.
  virtual bool done() const = 0;
};

// What the reply head of the current request said, as far as the call cares.
struct ReplyHead {
  long status = 0;
  bool complete = false;
  bool has_location = false;
  std::optional<std::string> content_encoding;  // the first such field

  bool followed() const { return complete && followed_status(status) && has_location; }
  bool final() const { return complete && !followed(); }
};

// One request and its reply on an easy handle: the stages in the order they run.
class Exchange {
 public:
  Exchange(CURL* handle, ReplySink& sink) : handle_(handle), sink_(sink) {}

  // Sends the POST and follows redirects until a final reply has been read.
  Result<void, CallFailure> run(std::string url, const std::string& body, const ClientLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.call_limit;
    bool post = true;
    for (int request = 1;; ++request) {
      prepare(url, post ? &body : nullptr, deadline, limits);
      CURLcode rc = curl_easy_perform(handle_);
      if (rc != CURLE_OK) return failed_transfer(rc);
      if (!head_.complete) return fail(CallFailure{CallStage::sending, "no reply head"});
      if (!head_.followed()) return finished_reply();
      if (request == max_requests) return fail(CallFailure{CallStage::sending, "too many redirects"});
      char* next = nullptr;
      if (curl_easy_getinfo(handle_, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
        return fail(CallFailure{CallStage::sending, "redirect without a usable Location"});
      url = next;
      if (turns_into_get(head_.status)) post = false;
    }
  }

 private:
  void prepare(const std::string& url, const std::string* body, Clock::time_point deadline,
               const ClientLimits& limits) {
    head_ = ReplyHead{};
    raw_bytes_ = 0;
    decoded_bytes_ = 0;
    gzip_.reset();
    body_broken_ = false;
    CURL* h = handle_;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, post_headers());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, get_headers());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));  // 0 would mean no limit at all
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, limits.connect_limit).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  }

  // Every head line of every reply, interim (1xx) and redirect replies included.
  static std::size_t on_header_line(char* data, std::size_t, std::size_t size, void* self) {
    static_cast<Exchange*>(self)->header_line(std::string_view(data, size));
    return size;
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK": libcurl has checked the form, only the code is taken.
      head_ = ReplyHead{};
      auto blank = line.find(' ');
      if (blank != std::string_view::npos) {
        for (char c : line.substr(blank + 1, 3)) head_.status = head_.status * 10 + (c - '0');
      }
      return;
    }
    if (line == "\r\n" || line == "\n") {
      // An interim 1xx head is followed by another head.
      head_.complete = head_.status >= 200;
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = frame::trim_line_space(line.substr(colon + 1));
    if (frame::equals_ignoring_case(name, "Location")) head_.has_location = true;
    if (frame::equals_ignoring_case(name, "Content-Encoding") && !head_.content_encoding)
      head_.content_encoding = std::string(value);
  }

  static std::size_t on_body_bytes(char* data, std::size_t, std::size_t size, void* self) {
    return static_cast<Exchange*>(self)->body_bytes(std::string_view(data, size)) ? size : 0;
  }

  // False stops the transfer.
  bool body_bytes(std::string_view bytes) {
    raw_bytes_ += bytes.size();
    if (raw_bytes_ > max_reply_bytes) return false;
    // A followed redirect's body is read to its end and dropped, which keeps the connection usable.
    if (!head_.final() || sink_.done()) return true;
    if (head_.content_encoding && frame::equals_ignoring_case(*head_.content_encoding, "gzip")) {
      if (!gzip_) gzip_ = std::make_unique<GzipDecoder>();
      bool decoded = gzip_->feed(bytes, [this](std::string_view plain) { return take_plain(plain); });
      if (!decoded && !sink_.done()) body_broken_ = true;
      return decoded || sink_.done();
    }
    return take_plain(bytes);
  }

  bool take_plain(std::string_view plain) {
    if (sink_.done()) return false;
    decoded_bytes_ += plain.size();
    if (decoded_bytes_ > max_reply_bytes) return false;
    sink_.feed(plain);
    return true;
  }

  // The transfer ended with an error: before the final reply head that is the sending stage; after
  // it, the body counts if its first value was already complete.
  Result<void, CallFailure> failed_transfer(CURLcode rc) {
    if (!head_.final()) return fail(CallFailure{CallStage::sending, curl_easy_strerror(rc)});
    if (sink_.done() && !body_broken_) return {};
    return fail(CallFailure{CallStage::reply_reading, curl_easy_strerror(rc)});
  }

  Result<void, CallFailure> finished_reply() {
    if (body_broken_) return fail(CallFailure{CallStage::reply_reading, "reply body is not valid gzip"});
    return {};
  }

  CURL* handle_;
  ReplySink& sink_;
  ReplyHead head_;
  std::size_t raw_bytes_ = 0;
  std::size_t decoded_bytes_ = 0;
  std::unique_ptr<GzipDecoder> gzip_;
  bool body_broken_ = false;
};

template <class Reply>
class JsonSink final : public ReplySink {
 public:
  explicit JsonSink(Reply& record) : reader_(record) {}
  void feed(std::string_view bytes) override { reader_.feed(bytes); }
  bool done() const override { return reader_.done(); }
  json::StreamReader<Reply>& reader() { return reader_; }

 private:
  json::StreamReader<Reply> reader_;
};

}  // namespace

PaymentClient::PaymentClient(ClientLimits limits)
    : limits_(limits), pool_((curl_library_ready(), std::make_unique<Pool>(limits_))) {}

PaymentClient::~PaymentClient() = default;

template <class Reply, class Request>
CallResult<Reply> PaymentClient::call(std::string_view path, const Request& request) {
  // 1. The request body; nothing is sent when it cannot be written.
  auto body = json::write_text(request);
  if (!body) return fail(CallFailure{CallStage::request_body, body.error().message});

  // 2. Send, follow redirects, and read the final reply's body as it arrives.
  EasyHandle handle = pool_->take();
  if (!handle) return fail(CallFailure{CallStage::sending, "libcurl could not make a handle"});
  Reply reply{};
  JsonSink<Reply> sink(reply);
  Exchange exchange(handle.get(), sink);
  std::string url(service_base);
  url.append(path);
  auto sent = exchange.run(std::move(url), *body, limits_);
  pool_->give_back(std::move(handle));
  if (!sent) return fail(std::move(sent.error()));

  // 3. The first JSON value of the body, whatever follows it.
  auto read = sink.reader().finish();
  if (!read) return fail(CallFailure{CallStage::reply_reading, read.error().message});
  return reply;
}

CallResult<PaymentResponse> PaymentClient::requestPayment(std::string_view payment_id, double amount) {
  return call<PaymentResponse>("/pay", PaymentRequest{std::string(payment_id), amount});
}

CallResult<CheckResponse> PaymentClient::checkPayment(std::string_view payment_id) {
  return call<CheckResponse>("/check_pay", CheckRequest{std::string(payment_id)});
}

std::size_t PaymentClient::idle_connections() const { return pool_->idle_count(); }

PaymentClient& payment_client() {
  static PaymentClient client;
  return client;
}

}  // namespace vemra::payments
