#include "proto/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "proto/json/utf8.hpp"

namespace vornalith::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const utf8::Sequence seq = utf8::sequence(s, i);
      if (seq.length != 0) {
        i += seq.length;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append(kReplacement);
      i += seq.broken_at == 0 ? 1 : seq.broken_at;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-07", then laid out again.
  std::array<char, 32> sci{};
  auto r = std::to_chars(sci.data(), sci.data() + sci.size(), d, std::chars_format::scientific);
  std::string_view text(sci.data(), static_cast<std::size_t>(r.ptr - sci.data()));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e_at = text.find('e');
  std::array<char, 20> digits{};
  std::size_t n = 0;
  for (std::size_t k = 0; k < e_at; ++k) {
    if (text[k] != '.') digits[n++] = text[k];
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  constexpr int kPlainMinExp = -5;  // below this the exponent form is shorter to read
  constexpr int kPlainMaxExp = 15;
  std::string_view ds(digits.data(), n);
  if (exp >= kPlainMinExp && exp <= kPlainMaxExp) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(ds);
    } else {
      auto whole = static_cast<std::size_t>(exp) + 1;
      if (n <= whole) {
        out.append(ds);
        out.append(whole - n, '0');
        out.append(".0");
      } else {
        out.append(ds.substr(0, whole));
        out.push_back('.');
        out.append(ds.substr(whole));
      }
    }
    return;
  }
  out.push_back(ds[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(ds.substr(1));
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  std::array<char, 8> eb{};
  auto er = std::to_chars(eb.data(), eb.data() + eb.size(), exp < 0 ? -exp : exp);
  out.append(eb.data(), er.ptr);
}

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

void Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::u64(uint64_t u) {
  separate();
  std::array<char, 24> b{};
  auto r = std::to_chars(b.data(), b.data() + b.size(), u);
  out_.append(b.data(), r.ptr);
}

void Writer::i64(int64_t i) {
  separate();
  std::array<char, 24> b{};
  auto r = std::to_chars(b.data(), b.data() + b.size(), i);
  out_.append(b.data(), r.ptr);
}

void Writer::f64(double d) {
  separate();
  append_f64(out_, d);
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
}

}  // namespace vornalith::json
