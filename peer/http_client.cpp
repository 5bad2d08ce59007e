#include "peer/http_client.hpp"

#include "peer/http_fields.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "client-log/detail/utf8.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::peer::cloud {

namespace asio = boost::asio;

namespace {

constexpr long kMaxRedirects = 10;

// The registered status codes (RFC 9110 15 and the codes that other RFCs register); others have no
// reason phrase of their own, even where the HTTP library knows a vendor's.
constexpr unsigned kRegisteredStatus[] = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
    302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
    410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428,
    429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// What the callbacks of one transfer collect. With redirects followed, each response starts over.
struct Transfer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_done = false;
  std::string body;
  std::size_t body_limit = kDefaultBodyLimit;
  bool over_limit = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::size_t sunk = 0;
  bool sink_refused = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const http_fields::HeadLine line =
      http_fields::read_head_line(std::string_view(data, size * count));
  switch (line.kind) {
    case http_fields::HeadLine::Kind::kStatus:
      t->status = line.status;
      t->headers.clear();
      t->headers_done = false;
      t->body.clear();
      t->sunk = 0;
      break;
    case http_fields::HeadLine::Kind::kEnd:
      t->headers_done = true;
      break;
    case http_fields::HeadLine::Kind::kField:
      t->headers.emplace_back(std::string(line.name), std::string(line.value));
      break;
    case http_fields::HeadLine::Kind::kOther:
      break;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink && *t->sink && t->status >= 200 && t->status < 300) {
    if (size * count > t->body_limit - t->sunk) {
      t->over_limit = true;
      return 0;
    }
    t->sunk += size * count;
    if (!(*t->sink)(std::string_view(data, size * count))) {
      t->sink_refused = true;
      return 0;
    }
    return size * count;
  }
  if (size * count > t->body_limit - t->body.size()) {
    t->over_limit = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, size * count);
  return size * count;
}

// Connections made with this context trust what the shared configuration trusts.
CURLcode use_trust(CURL*, void* ssl_ctx, void* user) {
  auto* shared = static_cast<TlsContext*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(shared->native_handle());
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpOptions o) : options(std::move(o)), pool(kWorkers) {
    static std::once_flag global;
    std::call_once(global, [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("HTTP client builds");
    });
    tls = options.tls ? options.tls : tls_config();
    share = curl_share_init();
    if (!share) fatal("HTTP client builds");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    pool.join();
    idle.clear();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // Blocking; runs on one of the pool's threads.
  Result<Answer> perform(const Request& request) const;

  // The handle that went idle last, or a new one; null when libcurl cannot make one.
  std::unique_ptr<CURL, EasyDeleter> take_handle() const {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        auto easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }

  // Clears the handle's options (and with them its pointers into the finished request) and keeps
  // it, with its open connections, for the next request.
  void give_back(std::unique_ptr<CURL, EasyDeleter> easy) const {
    curl_easy_reset(easy.get());
    std::lock_guard guard(idle_mutex);
    idle.push_back(std::move(easy));
  }

  HttpOptions options;
  std::shared_ptr<TlsContext> tls;
  // The DNS cache and TLS sessions, shared by all handles. Connections are not shared: libcurl
  // does not support sharing them between threads at once (CURLSHOPT_SHARE(3)). Each handle
  // keeps its own, and a handle serves one request at a time; at most kWorkers handles exist.
  CURLSH* share = nullptr;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  mutable std::mutex idle_mutex;
  mutable std::vector<std::unique_ptr<CURL, EasyDeleter>> idle;
  mutable asio::thread_pool pool;
};

Result<Answer> HttpClient::Impl::perform(const Request& request) const {
  // Declared before the lease: the handle points at them until it has been reset.
  Transfer transfer;
  char message[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  struct Lease {
    const Impl& impl;
    std::unique_ptr<CURL, EasyDeleter> easy;
    ~Lease() {
      if (easy) impl.give_back(std::move(easy));
    }
  } lease{*this, take_handle()};
  if (!lease.easy) return Error("cannot start an HTTP request");
  CURL* e = lease.easy.get();
  for (const auto& [name, value] : request.headers) {
    if (!http_fields::is_header_name(name)) return Error("invalid HTTP header name");
    if (!http_fields::is_header_value(value)) return Error("invalid HTTP header value");
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return Error("cannot build the HTTP request");
    (void)headers.release();
    headers.reset(grown);
  }
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(options.request_time_limit));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(options.connect_time_limit));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Followed redirects never carry our headers to another origin (scheme, host and port): libcurl
  // drops custom Authorization and Cookie headers when any of them changes, as long as
  // CURLOPT_UNRESTRICTED_AUTH stays off.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A request that started over TLS stays on TLS.
  const bool secure = request.url.size() >= 6 && strncasecmp(request.url.data(), "https:", 6) == 0;
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(
      e, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_trust);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, tls.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  transfer.body_limit = request.body_limit;
  transfer.sink = &request.sink;
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) {
    return Answer(transfer.status, std::move(transfer.headers), std::move(transfer.body));
  }
  Error failure(transfer.over_limit
                    ? "the answer's body exceeds " + std::to_string(request.body_limit) + " bytes"
                : transfer.sink_refused ? std::string("the answer's body could not be kept")
                : message[0]            ? std::string(message)
                                        : std::string(curl_easy_strerror(rc)));
  transfer.body.clear();
  // An answer whose head arrived and whose body failed is an answer; a redirect was not the answer.
  bool redirect = transfer.status >= 300 && transfer.status < 400;
  if (transfer.headers_done && transfer.status >= 200 && !redirect) {
    return Answer(transfer.status, std::move(transfer.headers), std::move(failure));
  }
  return failure;
}

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

namespace {

// Runs the request on the client's pool and completes `handler` on the caller's executor.
//
// The caller's runtime may end as soon as the answer reaches it, while the pool thread is still
// returning from the post that delivered the answer. Nothing on the pool thread may touch the
// caller's executor once the answer can run: the caller's work guard travels with the answer and
// is released on the caller's thread, the post goes through an untracked executor, and the answer
// waits on `handed_over` until the post has returned.
template <class Handler>
void perform_on_pool(const HttpClient::Impl* impl, asio::thread_pool& pool, Request request,
                     Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  auto job = [impl, request = std::move(request), handler = std::move(handler),
              work = std::move(work)]() mutable {
    Result<Answer> answer = impl->perform(request);
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    auto handed_over = std::make_shared<std::mutex>();
    std::lock_guard posting(*handed_over);
    asio::post(target, [handed_over, handler = std::move(handler), work = std::move(work),
                        answer = std::move(answer)]() mutable {
      { std::lock_guard posted(*handed_over); }
      std::move(handler)(std::move(answer));
    });
  };
  asio::post(pool, std::move(job));
}

}  // namespace

asio::awaitable<Result<Answer>> HttpClient::send(Request request) const {
  const Impl* impl = impl_.get();
  auto start = [impl, &request](auto handler) {
    perform_on_pool(impl, impl->pool, std::move(request), std::move(handler));
  };
  // Named before the co_await: GCC 12 destroys the captures of a temporary lambda there twice.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Answer>)>(
      std::move(start), asio::use_awaitable);
}

std::string Answer::status_text() const {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(status_);
  bool registered = std::find(std::begin(kRegisteredStatus), std::end(kRegisteredStatus),
                              status_) != std::end(kRegisteredStatus);
  std::string reason = !registered || known == http::status::unknown
                           ? std::string("<unknown status code>")
                           : std::string(http::obsolete_reason(known));
  char code[8];
  std::snprintf(code, sizeof code, "%03u", status_ % 1000);
  return std::string(code) + " " + reason;
}

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

const HttpClient& http() {
  // Kept for the life of the process: requests may still be under way while it exits.
  static const HttpClient* shared = new HttpClient();
  return *shared;
}

std::string url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string out(base);
  out.append(path);
  return out;
}

asio::awaitable<Result<Me>> me(std::string base_url, std::optional<std::string> token,
                               const HttpClient& client) {
  Request request;
  request.url = url(base_url, "/api/me");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto answer = co_await client.send(std::move(request));
  if (!answer.ok()) co_return answer.error().context("reach " + base_url);
  unsigned status = answer.value().status();
  // 401 carries a Me too: the cloud's answer for a missing or refused token.
  if ((status >= 200 && status < 300) || status == 401) {
    std::string context = "read " + base_url + "/api/me";
    auto body = std::move(answer.value()).take_body();
    if (!body.ok()) co_return body.error().context(context);
    auto read = json::from_text<Me>(body.value());
    if (!read.ok()) co_return Error(read.error().text()).context(context);
    co_return std::move(read).value();
  }
  co_return Error(base_url + " answered " + answer.value().status_text());
}

namespace {

// At most kErrorTextLimit bytes of valid UTF-8 text, cut at a character boundary.
std::string cut_text(std::string_view text) {
  if (text.size() <= kErrorTextLimit) return std::string(text);
  std::size_t end = kErrorTextLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace

Result<json::Value> check(Answer answer) {
  unsigned status = answer.status();
  auto body = std::move(answer).take_body();
  std::string text = body.ok() ? client_log::detail::valid_utf8(body.value()) : std::string();
  auto parsed = json::parse(text);
  json::Value value = parsed.ok() ? std::move(parsed).value() : json::Value();
  if (status >= 200 && status < 300) return value;
  if (const json::Value* error = value.find("error");
      error && error->kind() == json::Value::Kind::string) {
    return Error(cut_text(error->string()));
  }
  if (!text.empty()) return Error(cut_text(text));
  char code[8];
  std::snprintf(code, sizeof code, "%03u", status % 1000);
  return Error(code);
}

}  // namespace vornalith::peer::cloud
