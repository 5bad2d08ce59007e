// The cloud's public URL (the `--url` setting): the address people and programs use. It decides
// whether the cloud counts as https (cookie names and the Secure attribute) and the origin that
// cookie-carried requests must come from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vornalith::cloud {

class PublicUrl {
 public:
  // Parses an absolute URL with a host, the way browsers normalise it: scheme and host in lower
  // case, the scheme's default port dropped, an empty path written as "/".
  static Result<PublicUrl> parse(std::string_view text);

  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool https() const { return scheme_ == "https"; }
  // Scheme, "://", host and ":port" when the port is not the scheme's default; no path.
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The whole URL in its normalised form.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::string origin_;
  std::string text_;
};

}  // namespace vornalith::cloud
