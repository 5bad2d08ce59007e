// HTTP header fields as this system's HTTP clients send and receive them (RFC 9110 5): the checks
// on a field before it is sent, and the reading of one line of a received head as libcurl's header
// callback hands it over. Header-only, so that every HTTP client of the system shares it whatever
// it links. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <string_view>

namespace vornalith::peer::http_fields {

// RFC 9110 5.5: a field value holds visible characters, spaces and tabs; anything else (a line
// break above all, which would start a header of its own) cannot be sent.
inline bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// RFC 9110 5.1: a field name is a token.
inline bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// `s` without surrounding spaces and tabs, and without the line break at its end.
inline std::string_view trim_field(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One line of a received head. A status line starts a response (each response of a redirect chain
// and every interim 1xx has one); an empty line ends its head; a line with a colon is a field;
// anything else is ignored.
struct HeadLine {
  enum class Kind { kStatus, kEnd, kField, kOther };
  Kind kind = Kind::kOther;
  unsigned status = 0;    // kStatus: the three digits after the version, 0 when unreadable
  std::string_view name;  // kField, trimmed
  std::string_view value;
};

inline HeadLine read_head_line(std::string_view line) {
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::Kind::kStatus;
    // RFC 9112 4: the status code is three digits; anything else (a sign, a space, fewer
    // digits) leaves the status unreadable rather than a number it never was.
    if (std::size_t space = line.find(' '); space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 &&
          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.status =
            static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
      }
    }
  } else if (trim_field(line).empty()) {
    out.kind = HeadLine::Kind::kEnd;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    out.kind = HeadLine::Kind::kField;
    out.name = trim_field(line.substr(0, colon));
    out.value = trim_field(line.substr(colon + 1));
  }
  return out;
}

}  // namespace vornalith::peer::http_fields
