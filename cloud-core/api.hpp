// The API's error value, its response builders, the mapping of store failures to statuses, the
// check of names typed by people, and the reading of JSON request bodies.
//
// Plain functions over values the calling request owns: no state, no locks; any number of
// request threads use them at once. What clients see on the wire (statuses, content types, the
// exact error texts) is fixed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cloud-core/http_message.hpp"
#include "cloud-core/sql.hpp"
#include "cloud-core/token_store.hpp"
#include "proto/json/codec.hpp"

#include "base/error.hpp"

namespace vornalith::cloud::api {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::size_t kJsonBufferStart = 128;

// The failure of an API operation: the status to answer with and the whole response body, a
// lower-case sentence without a final full stop.
class Error {
 public:
  Error(std::uint16_t status, std::string message)
      : status_(status), message_(std::move(message)) {}

  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // The text/plain response with the error's status and its message as body.
  [[nodiscard]] Response response() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::uint16_t status_;
  std::string message_;
};

// A result or the API error that prevented it.
template <class T>
using Result = base::Result<T, Error>;

// A response under construction: its status and headers, or what went wrong while adding them.
class Head {
 public:
  explicit Head(std::uint16_t status) { response_.status = status; }

  // Adds a header; a value holding a control byte (other than a horizontal tab) or a byte that
  // no header may carry makes the head fail.
  Head& header(std::string name, std::string value);

  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend Response build(Head head, std::string body);
  Response response_;
  std::optional<std::string> failure_;
};

// The finished response. A head that failed gives the 500 error answer with what went wrong as
// its message (never an empty success).
Response build(Head head, std::string body);

// A response with that status, no headers and an empty body.
Response status(std::uint16_t status);

// A response with that status, Content-Type application/json and the value as compact JSON.
template <class T>
Response json(std::uint16_t status, const T& value) {
  std::string body;
  body.reserve(kJsonBufferStart);
  vornalith::json::write(body, value);
  Head head(status);
  head.header("Content-Type", std::string(kJson));
  return build(std::move(head), std::move(body));
}

// 303 with the Location header.
Response redirect(std::string_view location);

// A store failure as the API answers it: 429 with a limit's message alone, else 500 with the
// failure's message and causes joined by ": ".
Error internal(const StoreError& error);

// The name unchanged, or 400 "a name is one to 128 characters".
Result<std::string> name(std::string name);

// Whether the request's first Content-Type announces JSON ("application/json", or a type of at
// least five characters ending in "+json"; parameters after ";" ignored; case-sensitive).
bool is_json(const Request& request);

// The request body read as T: 415 "expected a JSON body" unless the Content-Type announces JSON,
// 400 "bad request: " and the reader's description when the body does not read.
template <class T>
Result<T> body(const Request& request) {
  if (!is_json(request)) return Error(415, "expected a JSON body");
  auto read = vornalith::json::from_text<T>(request.body);
  if (!read) return Error(400, "bad request: " + read.error().text());
  return std::move(read).value();
}

}  // namespace vornalith::cloud::api
