#include "cloud-core/form_url.hpp"

#include <openssl/evp.h>

#include <cstdint>

namespace vornalith::cloud::form {

namespace {

bool form_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int form_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out =
      form_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (form_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encode(name);
    out.push_back('=');
    out += encode(value);
  }
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && form_hex_digit(text[i + 1]) >= 0 &&
               form_hex_digit(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(form_hex_digit(text[i + 1]) * 16 + form_hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Pairs parse(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(piece), std::string());
    } else {
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> find(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string basic_credentials(std::string_view id, std::string_view secret) {
  return "Basic " + form_base64(encode(id) + ":" + encode(secret));
}

std::optional<std::string> absolute_url_fault(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "relative URL without a base";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "relative URL without a base";
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (scheme != "http" && scheme != "https") return "unsupported URL scheme " + scheme;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return "invalid character in URL";
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "URL without a host";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "invalid IPv6 address";
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && !after.starts_with(":")) return "invalid port number";
    authority = after;
  } else {
    std::size_t port_colon = host.find(':');
    authority = port_colon == std::string_view::npos ? std::string_view() : host.substr(port_colon);
    host = host.substr(0, port_colon);
  }
  if (host.empty()) return "empty host";
  if (authority.starts_with(":")) {
    std::string_view port = authority.substr(1);
    if (port.size() > 5) return "invalid port number";
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "invalid port number";
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return "invalid port number";
  }
  return std::nullopt;
}

std::string append_query(std::string_view url, const Pairs& pairs) {
  std::size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(head);
  if (!pairs.empty()) {
    std::size_t question = head.find('?');
    if (question == std::string_view::npos) {
      out.push_back('?');
    } else if (question + 1 != head.size() && !head.ends_with("&")) {
      out.push_back('&');
    }
    out += encode(pairs);
  }
  out += fragment;
  return out;
}

}  // namespace vornalith::cloud::form
