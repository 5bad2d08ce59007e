// The HTTP request and response as the cloud core sees them: a method, a target, headers and a
// body already collected in memory. The cloud's HTTP front converts to and from its server's
// types; the core never touches a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornalith::cloud {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order received or added. Names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  // The first field of that name, or nullptr.
  [[nodiscard]] const std::string* find(std::string_view name) const;
  // Every value of that name, in order.
  [[nodiscard]] std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name, std::string value) {
    fields_.push_back(Header{std::move(name), std::move(value)});
  }

  [[nodiscard]] const std::vector<Header>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method;
  // The request target as sent: the path and an optional query.
  std::string target;
  Headers headers;
  std::string body;

  // The target's path, without the query; "/" when empty.
  [[nodiscard]] std::string_view path() const;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;

  friend bool operator==(const Response&, const Response&) = default;
};

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vornalith::cloud
