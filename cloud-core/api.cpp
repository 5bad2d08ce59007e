#include "cloud-core/api.hpp"

#include "cloud-core/text_rules.hpp"

namespace vornalith::cloud::api {

namespace {

// Bytes a header value may carry: visible ASCII, space, tab and obs-text; never CR, LF, NUL or
// another control byte, which would end or split the header on the wire.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':') return false;
  }
  return true;
}

}  // namespace

Response Error::response() const {
  Head head(status_);
  head.header("Content-Type", std::string(kPlainText));
  return build(std::move(head), message_);
}

Head& Head::header(std::string name, std::string value) {
  if (failure_) return *this;
  if (!valid_header_name(name)) {
    failure_ = "invalid header name";
  } else if (!valid_header_value(value)) {
    failure_ = "invalid header value";
  } else {
    response_.headers.add(std::move(name), std::move(value));
  }
  return *this;
}

Response build(Head head, std::string body) {
  if (head.failure_) {
    // Built directly: the error's own head cannot fail.
    Response r;
    r.status = 500;
    r.headers.add("Content-Type", std::string(kPlainText));
    r.body = "could not build the response: " + *head.failure_;
    return r;
  }
  Response r = std::move(head.response_);
  r.body = std::move(body);
  return r;
}

Response status(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response redirect(std::string_view location) {
  Head head(303);
  head.header("Location", std::string(location));
  return build(std::move(head), {});
}

Error internal(const StoreError& error) {
  if (error.is_limit()) return Error(429, error.message());
  return Error(500, error.joined());
}

Result<std::string> name(std::string name) {
  if (!text_rules::valid_name(name, kNameLimit)) {
    return Error(400, "a name is one to " + std::to_string(kNameLimit) + " characters");
  }
  return name;
}

bool is_json(const Request& request) {
  const std::string* value = request.headers.find("Content-Type");
  if (!value) return false;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view type = *value;
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  if (type == kJson) return true;
  return type.size() >= 5 && type.ends_with("+json");
}

}  // namespace vornalith::cloud::api
