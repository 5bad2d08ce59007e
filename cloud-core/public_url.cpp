#include "cloud-core/public_url.hpp"

#include <cctype>

namespace vornalith::cloud {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_url_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<PublicUrl> PublicUrl::parse(std::string_view text) {
  // Browsers drop surrounding C0 controls and spaces.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);

  const auto colon = text.find("://");
  if (colon == std::string_view::npos || !valid_url_scheme(text.substr(0, colon))) {
    return Error("the public URL needs a scheme and a host, like https://cloud.example");
  }
  PublicUrl url;
  url.scheme_ = lower_ascii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const auto end_of_authority = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end_of_authority);
  std::string_view tail = end_of_authority == std::string_view::npos
                              ? std::string_view{}
                              : rest.substr(end_of_authority);
  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("the public URL has an unclosed IPv6 host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("the public URL has a malformed host");
      port_text = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host.empty()) return Error("the public URL has no host");
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '^' || c == '|' || c == '%') {
      return Error("the public URL has a malformed host");
    }
  }
  url.host_ = lower_ascii(host);
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return Error("the public URL has a malformed port");
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return Error("the public URL's port is out of range");
    }
    if (scheme_default_port(url.scheme_) != static_cast<std::uint16_t>(port)) {
      url.port_ = static_cast<std::uint16_t>(port);
    }
  }

  std::string path;
  std::string after_path;
  const auto query = tail.find_first_of("?#");
  path = std::string(tail.substr(0, query));
  if (query != std::string_view::npos) after_path = std::string(tail.substr(query));
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) path = "/";
  url.path_ = path;

  url.origin_ = url.scheme_ + "://" + url.host_;
  if (url.port_) url.origin_ += ":" + std::to_string(*url.port_);
  url.text_ = url.scheme_ + "://" + userinfo + url.host_;
  if (url.port_) url.text_ += ":" + std::to_string(*url.port_);
  url.text_ += url.path_ + after_path;
  return url;
}

}  // namespace vornalith::cloud
