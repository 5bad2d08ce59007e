// The client programs' HTTP client and the cloud API calls that several of them share.
//
// `cloud::http()` is one process-wide client, built on first use: a 10 s limit on a whole request
// (until its body has been read), 5 s to connect (TCP and TLS), TLS trusting what the shared TLS
// configuration trusts, no user agent or default headers of our own. Redirects are followed, but a
// request's headers (the bearer token among them) go only to the origin it was sent to, and a
// request sent over https is never redirected to plain http. Bodies are capped (`body_limit`).
//
// Thread-safety: a client is immutable after construction and may be used from any task and thread
// at the same time; it keeps and reuses its connections across callers. A request runs on one of
// the client's own threads; the caller's task waits without blocking its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "peer/cloud_records.hpp"
#include "peer/tls_config.hpp"
#include "proto/json/value.hpp"

namespace vornalith::peer::cloud {

inline constexpr std::chrono::seconds kRequestTimeLimit{10};
inline constexpr std::chrono::seconds kConnectTimeLimit{5};
// Requests that run at the same time; more wait for a free worker.
inline constexpr std::size_t kWorkers = 8;

// What an answer's body may hold unless a request says otherwise: far more than any API answer,
// little enough that a hostile or broken server cannot make us hold hundreds of megabytes.
inline constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;
// The longest error text taken from an answer's body; longer texts are cut.
inline constexpr std::size_t kErrorTextLimit = 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A longer body stops the transfer: the answer's body is then an error.
  std::size_t body_limit = kDefaultBodyLimit;
  // When set, the body of a 2xx answer goes here piece by piece as it arrives (on one of the
  // client's threads) instead of into the answer, which then holds an empty body; false stops
  // the transfer and makes the answer's body an error. Other answers keep their body as usual.
  std::function<bool(std::string_view)> sink;
};

// A received answer: its status and headers, and its body or the error that stopped the body.
class Answer {
 public:
  Answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
         Result<std::string> body)
      : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

  unsigned status() const { return status_; }
  // The status as its code, a space and its standard reason phrase ("404 Not Found"), or
  // "<unknown status code>" after a code without one.
  std::string status_text() const;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  const Result<std::string>& body() const { return body_; }
  Result<std::string> take_body() && { return std::move(body_); }

 private:
  unsigned status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Result<std::string> body_;
};

struct HttpOptions {
  std::chrono::steady_clock::duration request_time_limit = kRequestTimeLimit;
  std::chrono::steady_clock::duration connect_time_limit = kConnectTimeLimit;
  // Null: tls_config().
  std::shared_ptr<TlsContext> tls;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // Waits for requests under way.
  ~HttpClient();

  // Sends the request; an error when no answer arrived (name resolution, connection, TLS, time).
  boost::asio::awaitable<Result<Answer>> send(Request request) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shared client. Stops the process with "HTTP client builds" if it cannot be built.
const HttpClient& http();

// `base` without its trailing "/" characters, followed by `path`.
std::string url(std::string_view base, std::string_view path);

// Asks the cloud at `base_url` whom `token` belongs to (without a token: what an anonymous caller
// is). Errors: "reach <base_url>", "read <base_url>/api/me", "<base_url> answered <status>".
boost::asio::awaitable<Result<Me>> me(std::string base_url, std::optional<std::string> token,
                                      const HttpClient& client = http());

// The JSON of a 2xx answer (null when the body is not JSON); for any other status an error whose
// message is the body's "error" string, else the body, else the status code. Texts taken from the
// body are cut to kErrorTextLimit bytes.
Result<json::Value> check(Answer answer);

}  // namespace vornalith::peer::cloud
