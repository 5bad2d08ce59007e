#include "cloud/http_adapter.hpp"

#include "peer/http_fields.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vornalith::cloud {

namespace asio = boost::asio;

namespace {

// What the callbacks of one transfer collect. Every response of a redirect chain (and every
// interim 1xx) starts it over; the last one is the answer.
struct Transfer {
  std::size_t body_cap = 0;
  bool over_cap = false;
  bool head_done = false;
  OutboundResponse response;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const peer::http_fields::HeadLine line =
      peer::http_fields::read_head_line(std::string_view(data, size * count));
  switch (line.kind) {
    case peer::http_fields::HeadLine::Kind::kStatus:
      t->response = OutboundResponse{};
      t->response.status = static_cast<uint16_t>(line.status);
      t->head_done = false;
      break;
    case peer::http_fields::HeadLine::Kind::kEnd:
      t->head_done = true;
      break;
    case peer::http_fields::HeadLine::Kind::kField:
      t->response.headers.emplace_back(std::string(line.name), std::string(line.value));
      break;
    case peer::http_fields::HeadLine::Kind::kOther:
      break;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->body_cap) {
    // Returning less than was handed over makes libcurl stop the transfer at once.
    t->over_cap = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// The system trust store where OpenSSL looks for it, SSL_CERT_FILE and SSL_CERT_DIR first, in
// place of the CA bundle path built into libcurl.
std::string trust_file() {
  const char* set = std::getenv(X509_get_default_cert_file_env());
  return set ? set : X509_get_default_cert_file();
}
std::string trust_dir() {
  const char* set = std::getenv(X509_get_default_cert_dir_env());
  return set ? set : X509_get_default_cert_dir();
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string size_text(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

struct HttpAdapter::Impl {
  explicit Impl(Options o) : options(o), pool(kWorkers) {
    static std::once_flag global;
    std::call_once(global, [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "outbound HTTP client cannot start\n");
        std::abort();
      }
    });
  }
  ~Impl() {
    pool.join();
    idle.clear();
  }

  // Blocking; runs on one of the pool's threads.
  HttpResult perform(const OutboundRequest& request);

  std::unique_ptr<CURL, EasyDeleter> take_handle() {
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

  // Clears the options (and with them the pointers into the finished request); the handle keeps
  // its connections for the next request.
  void give_back(std::unique_ptr<CURL, EasyDeleter> easy) {
    curl_easy_reset(easy.get());
    std::lock_guard guard(idle_mutex);
    idle.push_back(std::move(easy));
  }

  Options options;
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<CURL, EasyDeleter>> idle;
  asio::thread_pool pool;
};

HttpResult HttpAdapter::Impl::perform(const OutboundRequest& request) {
  // Declared before the lease: the handle points at them until it is reset.
  Transfer transfer;
  transfer.body_cap = options.body_cap;
  char message[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  struct Lease {
    Impl& impl;
    std::unique_ptr<CURL, EasyDeleter> easy;
    ~Lease() {
      if (easy) impl.give_back(std::move(easy));
    }
  } lease{*this, take_handle()};
  if (!lease.easy) return HttpFailure{"cannot start an HTTP request"};
  CURL* e = lease.easy.get();

  // A relative or malformed URL fails here, before any connection is made.
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return HttpFailure{"cannot start an HTTP request"};
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
        rc != CURLUE_OK) {
      return HttpFailure{"invalid URL " + request.url + ": " + curl_url_strerror(rc)};
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (!peer::http_fields::is_header_name(name)) return HttpFailure{"invalid HTTP header name"};
    if (!peer::http_fields::is_header_value(value)) return HttpFailure{"invalid HTTP header value"};
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return HttpFailure{"cannot build the HTTP request"};
    (void)headers.release();
    headers.reset(grown);
  }
  auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.time_limit);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
  // One limit for the whole exchange, redirects and body included.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms.count()));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl leaves custom Authorization and Cookie headers out of a followed redirect whose
  // scheme, host or port differ, as long as CURLOPT_UNRESTRICTED_AUTH stays off.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  std::string ca_file = trust_file();
  std::string ca_dir = trust_dir();
  curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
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
    if (request.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return std::move(transfer.response);
  if (transfer.over_cap) {
    return HttpFailure{"read " + request.url + ": the answer is larger than " +
                       size_text(options.body_cap)};
  }
  std::string what = message[0] ? std::string(message) : std::string(curl_easy_strerror(rc));
  if (transfer.head_done) return HttpFailure{"read " + request.url + ": " + what};
  return HttpFailure{what};
}

HttpAdapter::HttpAdapter() : HttpAdapter(Options{}) {}

HttpAdapter::HttpAdapter(Options options) : impl_(std::make_unique<Impl>(options)) {}

HttpAdapter::~HttpAdapter() = default;

namespace {

// Runs the request on the pool and completes `handler` on the caller's executor.
//
// The caller's runtime may end as soon as the answer reaches it, while the pool thread is still
// returning from the post that delivered it. So the caller's work guard travels with the answer
// and is released on the caller's side, the post goes through an untracked executor, and the
// answer waits on `handed_over` until the post has returned.
template <class Handler>
void perform_on_pool(HttpAdapter::Impl* impl, OutboundRequest request, Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  auto job = [impl, request = std::move(request), handler = std::move(handler),
              work = std::move(work)]() mutable {
    HttpResult result = impl->perform(request);
    auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
    auto handed_over = std::make_shared<std::mutex>();
    std::lock_guard posting(*handed_over);
    asio::post(target, [handed_over, handler = std::move(handler), work = std::move(work),
                        result = std::move(result)]() mutable {
      { std::lock_guard posted(*handed_over); }
      std::move(handler)(std::move(result));
    });
  };
  asio::post(impl->pool, std::move(job));
}

}  // namespace

asio::awaitable<HttpResult> HttpAdapter::send(OutboundRequest request) {
  Impl* impl = impl_.get();
  auto start = [impl, &request](auto handler) {
    perform_on_pool(impl, std::move(request), std::move(handler));
  };
  // Named before the co_await: GCC 12 destroys the captures of a temporary lambda there twice.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace vornalith::cloud
