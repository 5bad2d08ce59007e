#include "cloud-core/sql.hpp"

#include <cstdio>

namespace vornalith::cloud {

namespace {

std::string sql_debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Value::debug() const {
  if (is_null()) return "Null";
  if (const auto* i = integer()) return "Integer(" + std::to_string(*i) + ")";
  if (const auto* t = text()) return "Text(" + sql_debug_text(*t) + ")";
  std::string out = "Blob([";
  const Blob& b = *blob();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "])";
}

StoreError StoreError::limit(std::string_view message) {
  StoreError e{std::string(message)};
  e.limit_ = true;
  return e;
}

}  // namespace vornalith::cloud
