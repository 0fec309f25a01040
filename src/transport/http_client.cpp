/*
 * Posts JSON over HTTPS with libcurl, either blocking on the calling thread or on a detached
 * worker thread for an awaiting coroutine. build checks the options once, and perform sets up an
 * easy handle and runs it. perform uses curl_easy_perform when it is called directly, or a
 * Transfer's multi-handle loop when the request must be abortable. post_json_async puts the
 * coroutine's completion handler in a PendingReply. That reply is shared by the worker, the
 * cancellation handler and a per-context PendingReplies service. Whichever of them acts first
 * delivers or drops the reply, and the others find it empty.
 */
#include "transport/http_client.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context_as.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "transport/qpack.hpp"

namespace vorn::http {

namespace {

constexpr std::string_view kLog = "vorn::http";
// Cap on the buffered response body (16 MiB); on_body refuses any chunk that would pass it.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// Upper bound on the connect phase; a shorter overall timeout wins. A 3000 ms request gets a 3000
// ms connect limit, and a 60000 ms one gets 10000 ms.
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// The function-local static runs curl_global_init only on the first call. Later calls reuse its
// result, so a failed init is reported by every build.
Status<HttpError> global_init() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return err(HttpError{HttpError::Kind::Build, curl_easy_strerror(rc)});
  return {};
}

// Owns the handle and the header list and frees both on scope exit, so every return path in
// perform releases them. h is null if curl_easy_init failed, which perform checks.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct Body {
  std::string data;
  bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl stop the transfer with an error. too_large lets
// perform tell that case apart. For example, with 100 bytes of room left, a 200-byte chunk is
// refused whole and nothing of it is appended.
std::size_t on_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->data.size() + n > kMaxBody) {
    body->too_large = true;
    return 0;
  }
  body->data.append(ptr, n);
  return n;
}

using Outcome = Result<HttpResponse, HttpError>;

// The way back to an awaiting caller: its completion handler and the work it
// keeps counted on the handler's executor.
class Reply {
 public:
  virtual ~Reply() = default;
  // Queues the handler with `outcome` on its executor.
  virtual void post(Outcome outcome) = 0;
};

template <class Handler, class Work>
class HandlerReply final : public Reply {
 public:
  HandlerReply(Handler handler, Work work) : handler_(std::move(handler)), work_(std::move(work)) {}

  void post(Outcome outcome) override {
    // The handler is moved out, so post can run only once; PendingReply resets the object right
    // after. Posting through work_ runs the handler on its own executor and not on the worker
    // thread.
    asio::post(work_, [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      // Clearing the slot destroys the cancellation handler installed there. A later cancel signal
      // then has nothing to run, and its captured pending and transfer are released.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(outcome));
    });
  }

 private:
  Handler handler_;
  Work work_;
};

// A request's reply, shared by the caller's side and the worker thread: the
// first to take it delivers it (the worker's outcome, or Cancelled when the
// caller gives up) or drops it (the caller's execution context shuts down).
// The post happens under the lock, so a context that shuts down waits for it
// and is never posted to afterwards.
struct PendingReply {
  std::mutex mutex;
  std::unique_ptr<Reply> reply;

  // Only the first caller finds reply set. A worker finishing after a cancel, or a cancel after
  // the worker, returns here without effect.
  void deliver(Outcome outcome) {
    std::lock_guard lock(mutex);
    if (!reply) return;
    reply->post(std::move(outcome));
    reply.reset();
  }
  // Hands the reply out and leaves the slot empty, so a later deliver does nothing.
  std::unique_ptr<Reply> take() {
    std::lock_guard lock(mutex);
    return std::move(reply);
  }
};

// The replies of one execution context still waiting for their worker. When
// the context shuts down they are dropped with it (their handlers destroyed,
// as the context does with its own pending operations), so a worker that
// ends later reports to nobody instead of to freed memory.
class PendingReplies final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingReplies(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Expired entries are pruned on each add, so the list holds only replies still owned by a worker
  // or a cancellation handler.
  void add(const std::shared_ptr<PendingReply>& pending) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [](const std::weak_ptr<PendingReply>& p) { return p.expired(); });
    pending_.push_back(pending);
  }

 private:
  void shutdown() override {
    // The list is swapped out under mutex_, and the handlers are then destroyed without holding
    // it. Each take() also waits for that reply's own mutex, so a deliver already posting finishes
    // first.
    std::vector<std::weak_ptr<PendingReply>> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    for (const auto& weak : pending)
      if (auto p = weak.lock()) p->take().reset();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<PendingReply>> pending_;
};

// Names the worker so it can be told apart in thread listings; the name fits the 15-character
// limit of pthread_setname_np on Linux.
void name_this_thread() { pthread_setname_np(pthread_self(), "vorn https"); }

}  // namespace

// What a caller and the worker thread of its request share: the abort flag
// and, while the transfer runs, its multi handle (to wake the worker's poll).
struct HttpClient::Transfer {
  // Guards aborted and multi, which both the caller's cancellation handler and the worker thread
  // touch.
  std::mutex mutex;
  bool aborted = false;
  CURLM* multi = nullptr;

  void abort() {
    std::lock_guard lock(mutex);
    aborted = true;
    // Interrupts curl_multi_poll so the worker sees the flag at once instead of after its 1 s poll
    // timeout.
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  bool is_aborted() {
    std::lock_guard lock(mutex);
    return aborted;
  }

  // Runs `easy` to its end unless aborted first (CURLE_ABORTED_BY_CALLBACK).
  CURLcode run(CURL* easy) {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(m, easy);
    {
      std::lock_guard lock(mutex);
      // Published only after the easy handle is added, so abort() wakes a multi handle that is
      // already running the transfer.
      multi = m;
    }
    // Stays as is when the loop ends because of an abort before the transfer finishes.
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    int running = 1;
    while (!is_aborted()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        // Kept if no DONE message for this easy handle is found.
        rc = CURLE_RECV_ERROR;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
        break;
      }
      // Waits up to 1000 ms for socket activity or a wakeup. Its result is ignored because the
      // loop re-checks the abort flag and the transfer state anyway.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    {
      // Cleared under the lock before cleanup, so abort() never wakes a freed multi handle.
      std::lock_guard lock(mutex);
      multi = nullptr;
    }
    curl_multi_remove_handle(m, easy);
    curl_multi_cleanup(m);
    return rc;
  }
};

std::optional<std::string> proxy_error(const std::string& proxy) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::string("out of memory");
  std::optional<std::string> out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    out = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    // Return codes are ignored; a part that cannot be read leaves its pointer null, which the
    // checks below and curl_free handle.
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    const std::string s = scheme != nullptr ? scheme : "";
    if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h") {
      out = "unsupported proxy scheme '" + s + "'";
    } else if (host == nullptr || *host == '\0') {
      out = std::string("proxy address has no host");
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

std::string redact_proxy(std::string_view proxy) {
  const auto at = proxy.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  const auto sep = proxy.find("://");
  const std::size_t start = sep == std::string_view::npos || sep > at ? 0 : sep + 3;
  return std::string(proxy.substr(0, start)) + "***" + std::string(proxy.substr(at));
}

Result<std::shared_ptr<const HttpClient>, HttpError> HttpClient::build(const HttpClientOptions& options,
                                                                      std::string user_agent) {
  VORN_TRY(global_init());
  // Plain new is used because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<HttpClient> c(new HttpClient());
  c->user_agent_ = std::move(user_agent);
  c->mode_ = tls::verify_mode(options.allow_invalid_certificates, options.allow_invalid_hostnames);
  if (options.proxy) {
    // An invalid proxy does not fail build; the client then runs without a proxy.
    if (auto why = proxy_error(*options.proxy)) {
      VORN_WARN(kLog, "ignoring invalid value for http_client.proxy ({}); {}", redact_proxy(*options.proxy), *why);
    } else {
      c->proxy_ = options.proxy;
    }
  }
  return std::shared_ptr<const HttpClient>(std::move(c));
}

Result<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, std::string_view bearer,
                                                      std::string_view body,
                                                      std::chrono::milliseconds timeout) const {
  // A null transfer makes perform run curl_easy_perform on the calling thread.
  return perform(url, bearer, body, timeout, nullptr);
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::post_json_async(std::string url, std::string bearer,
                                                                             std::string body,
                                                                             std::chrono::milliseconds timeout) const {
  // The lambda holds a copy of the client and its own strings, so the request does not depend on
  // the caller's HttpClient or arguments outliving the await. async_initiate calls it with the
  // completion handler.
  auto start = [client = *this, url = std::move(url), bearer = std::move(bearer), body = std::move(body),
                timeout](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    // Tracked work keeps the handler's execution context from running out of work while the
    // request is open.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto pending = std::make_shared<PendingReply>();
    auto transfer = std::make_shared<Transfer>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Giving up answers the caller at once; the worker is told to stop and
    // its outcome, whenever it comes, goes nowhere.
    if (slot.is_connected()) {
      // Every cancellation type is handled the same way: the transfer is told to stop, and the
      // caller is answered with Cancelled at once.
      slot.assign([pending, transfer](asio::cancellation_type) {
        transfer->abort();
        pending->deliver(err(HttpError{HttpError::Kind::Cancelled, "request cancelled"}));
      });
    }
    pending->reply = std::make_unique<HandlerReply<decltype(handler), decltype(work)>>(std::move(handler),
                                                                                      std::move(work));
    // Registers the reply with the service of the executor's own context, so that context's
    // shutdown can drop it.
    asio::use_service<PendingReplies>(asio::query(ex, asio::execution::context_as<asio::execution_context&>))
        .add(pending);
    // The thread owns copies of everything it uses and reaches the caller
    // only through `pending`.
    try {
      std::thread([client = std::move(client), url = std::move(url), bearer = std::move(bearer),
                   body = std::move(body), timeout, transfer = std::move(transfer), pending]() mutable {
        name_this_thread();
        pending->deliver(client.perform(url, bearer, body, timeout, transfer.get()));
      }).detach();
    } catch (const std::system_error& e) {
      // A thread that cannot start is answered through the same pending path, so the handler is
      // still posted and not invoked inline.
      pending->deliver(err(HttpError{HttpError::Kind::Request, std::string("cannot start the request: ") + e.what()}));
    }
  };
  // The coroutine stays suspended until one of the deliver paths posts the handler.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(start),
                                                                                         asio::use_awaitable);
}

Result<HttpResponse, HttpError> HttpClient::perform(const std::string& url, std::string_view bearer,
                                                    std::string_view body, std::chrono::milliseconds timeout,
                                                    Transfer* transfer) const {
  // The header line is built by concatenation, so a CR or LF in bearer would end it early; such
  // values are refused before any handle is made.
  if (!h3::is_valid_header_value(bearer))
    return err(HttpError{HttpError::Kind::InvalidHeader, "authorization contains invalid characters"});
  Easy e;
  if (e.h == nullptr) return err(HttpError{HttpError::Kind::Build, "unable to create a request handle"});

  std::string auth = "Authorization: Bearer ";
  auth.append(bearer);
  e.headers = curl_slist_append(e.headers, "Content-Type: application/json");
  e.headers = curl_slist_append(e.headers, auth.c_str());
  // An empty "Expect:" entry stops libcurl from adding its own Expect header to the POST.
  e.headers = curl_slist_append(e.headers, "Expect:");

  const tls::TrustSource trust = tls::trust_from_env();
  Body out;
  // Zero-filled so errbuf[0] shows whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // An example of this bound is given at kConnectTimeout.
  const long connect_ms = static_cast<long>(std::min(timeout, kConnectTimeout).count());

  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  // Limits the request to https, including any URL passed by the caller.
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps libcurl from using signals, which it needs when handles run on worker threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS; body stays valid because perform returns only after the
  // transfer. The size is set explicitly because a string_view need not end in a NUL.
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy also keeps proxies from the environment out.
  curl_easy_setopt(e.h, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");

  // AcceptAll turns off both checks and Full turns on both. Any other mode checks the certificate
  // chain but not the host name.
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, mode_ == tls::VerifyMode::AcceptAll ? 0L : 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, mode_ == tls::VerifyMode::Full ? 2L : 0L);
  // Set only when the trust source is not the system store. An empty file or dir passes nullptr
  // and clears libcurl's default for that option.
  if (!trust.system()) {
    curl_easy_setopt(e.h, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
    curl_easy_setopt(e.h, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  }

  const CURLcode rc = transfer != nullptr ? transfer->run(e.h) : curl_easy_perform(e.h);
  // Checked before rc, so a cancelled request reports Cancelled even if the transfer had
  // completed.
  if (transfer != nullptr && transfer->is_aborted())
    return err(HttpError{HttpError::Kind::Cancelled, "request cancelled"});
  if (rc != CURLE_OK) {
    // The body-cap refusal surfaces as a libcurl write error, so it is reported with its own
    // message instead.
    if (out.too_large) return err(HttpError{HttpError::Kind::Request, "response body too large"});
    return err(HttpError{HttpError::Kind::Request, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)});
  }
  HttpResponse resp;
  // Any HTTP status counts as a response here, including 4xx and 5xx.
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(out.data);
  return resp;
}

}  // namespace vorn::http
