// The cloud core's one door to the network: an outbound HTTP request and its complete answer.
//
// The core never opens a socket itself; the cloud program supplies an implementation (the libcurl
// adapter in cloud/http_adapter.hpp) and the tests supply scripted ones. Every status that
// arrives is an answer; only a request that got no answer (it could not be built, the connection,
// name resolution or TLS failed, it ran out of time, the answer was too large) is an HttpFailure.
//
// Thread-safety: implementations are shared by all request tasks and must allow any number of
// concurrent send() calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vornalith::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutboundRequest {
  std::string method = "GET";
  // Absolute; a relative URL fails before anything is sent.
  std::string url;
  HeaderList headers;
  std::string body;
};

struct OutboundResponse {
  uint16_t status = 0;
  // Every value of every header in the order received; a repeated header is listed again.
  HeaderList headers;
  std::string body;

  // The first value of a header (ASCII case-insensitive name).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Why no answer came back; callers only show the text.
struct HttpFailure {
  std::string message;
};

using HttpResult = std::variant<OutboundResponse, HttpFailure>;

class Http {
 public:
  virtual ~Http() = default;
  virtual boost::asio::awaitable<HttpResult> send(OutboundRequest request) = 0;
};

}  // namespace vornalith::cloud
