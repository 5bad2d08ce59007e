#include "client-log/detail/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client-log/detail/utf8.hpp"
#include "client-log/value.hpp"

namespace vornalith::client_log {

struct ValueAccess {
  static const auto& data(const Value& v) { return v.data_; }
};

namespace detail {
namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
}

// Shortest round-trip digits, plain notation for exponents -5..15 (a whole number ends in ".0"),
// exponent notation with an explicit sign otherwise.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  out += sign;
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      append_escaped(out, s.substr(i, 1));
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s.substr(i));
    if (n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // Rare: fall back to the full repair of the rest of the text.
      const std::string rest = valid_utf8(s.substr(i));
      append_escaped(out, rest);
      break;
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const Value& v) {
  const auto& data = ValueAccess::data(v);
  switch (data.index()) {
    case 0:
      out += "null";
      break;
    case 1:
      out += std::get<bool>(data) ? "true" : "false";
      break;
    case 2:
      out += std::to_string(std::get<std::int64_t>(data));
      break;
    case 3:
      out += std::to_string(std::get<std::uint64_t>(data));
      break;
    case 4:
      append_double(out, std::get<double>(data));
      break;
    case 5:
      append_json_string(out, std::get<std::string>(data));
      break;
    case 6: {
      out += '[';
      bool first = true;
      for (const auto& item : std::get<Value::Array>(data)) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, item);
      }
      out += ']';
      break;
    }
    default: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : std::get<Value::Object>(data)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, item);
      }
      out += '}';
    }
  }
}

}  // namespace detail

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::string Value::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void Value::dump_to(std::string& out) const {
  detail::append_json_value(out, *this);
}

}  // namespace vornalith::client_log
