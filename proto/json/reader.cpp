#include "proto/json/reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "proto/json/content.hpp"
#include "proto/json/utf8.hpp"
#include "proto/json/value.hpp"

namespace vornalith::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Whitespace or a structural character: where a literal or a number ends.
bool ends_token(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ErrorClass class_of(std::string_view message) {
  return message.starts_with("EOF") ? ErrorClass::eof : ErrorClass::syntax;
}

}  // namespace

// ---- positions and errors

// The point is the byte at end - 1 (none for end == 0): its line is 1 plus the line feeds before
// it, its column counts from 1 at the start of that line.
void TextSource::set_position(Error& error, std::size_t end) const {
  if (end == 0) {
    error.set_position(1, 0);
    return;
  }
  std::size_t point = end - 1, line = 1, line_start = 0;
  for (std::size_t i = 0; i < point; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.set_position(line, point - line_start + 1);
}

bool TextSource::fail_at(std::size_t end, ErrorClass cls, std::string_view message) {
  error_ = Error(cls, std::string(message));
  set_position(error_, end);
  return false;
}

bool TextSource::syntax_at_peek(std::string_view message) {
  return fail_at(pos_ < text_.size() ? pos_ + 1 : text_.size(), class_of(message), message);
}

bool TextSource::syntax_at_last(std::string_view message) {
  return fail_at(pos_, class_of(message), message);
}

void TextSource::locate(Error& error) {
  set_position(error, pos_);
}

// ---- lexing

void TextSource::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_]))
    ++pos_;
}

bool TextSource::value_start() {
  skip_whitespace();
  if (key_pending_) {
    key_pending_ = false;
    int c = peek();
    if (c != ':') return syntax_at_peek(c < 0 ? kEofObject : "expected `:`");
    ++pos_;
    skip_whitespace();
  }
  if (pos_ >= text_.size()) return syntax_at_peek(kEofValue);
  return true;
}

bool TextSource::parse_literal(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return syntax_at_peek(kEofValue);
    if (text_[pos_++] != want) return syntax_at_last("expected ident");
  }
  return true;
}

bool TextSource::parse_string(std::string_view& out, bool decode) {
  ++pos_;  // the opening quote
  std::size_t start = pos_;
  bool escaped = false;
  if (decode) scratch_.clear();
  const std::size_t size = text_.size();
  for (;;) {
    if (pos_ >= size) return syntax_at_peek(kEofString);
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (decode) {
        if (escaped) {
          scratch_.append(text_.data() + start, pos_ - start);
          out = scratch_;
        } else {
          out = text_.substr(start, pos_ - start);
        }
      }
      ++pos_;
      return true;
    }
    if (c >= 0x20 && c != '\\' && c < 0x80) {
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      // Checked even when the string is only skipped: all string content must be UTF-8.
      const utf8::Sequence seq = utf8::sequence(text_, pos_);
      const std::size_t n = seq.length;
      if (n == 0) {
        const std::size_t bad = pos_ + seq.broken_at;
        pos_ = bad;
        return bad >= size ? syntax_at_peek(kEofString)
                           : syntax_at_peek("invalid unicode code point");
      }
      pos_ += n;
      continue;
    }
    if (c < 0x20)
      return syntax_at_peek("control character (\\u0000-\\u001F) found while parsing a string");
    // A backslash.
    if (decode) scratch_.append(text_.data() + start, pos_ - start);
    escaped = true;
    ++pos_;
    if (pos_ >= size) return syntax_at_peek(kEofString);
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return syntax_at_last("invalid escape");
    }
    if (plain != 0) {
      if (decode) scratch_.push_back(plain);
      start = pos_;
      continue;
    }
    auto hex4 = [&](uint32_t& unit) {
      unit = 0;
      for (int k = 0; k < 4; ++k) {
        if (pos_ >= size) return syntax_at_peek(kEofString);
        int h = hex_value(text_[pos_]);
        if (h < 0) return syntax_at_peek("invalid escape");
        unit = (unit << 4) | static_cast<uint32_t>(h);
        ++pos_;
      }
      return true;
    };
    uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (decode) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return syntax_at_last("lone leading surrogate in hex escape");
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (pos_ >= size) return syntax_at_peek(kEofString);
        if (text_[pos_] != '\\') return syntax_at_peek("unexpected end of hex escape");
        ++pos_;
        if (pos_ >= size) return syntax_at_peek(kEofString);
        if (text_[pos_] != 'u') return syntax_at_peek("unexpected end of hex escape");
        ++pos_;
        uint32_t low = 0;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) {
          return syntax_at_last("lone leading surrogate in hex escape");
        }
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      utf8::append(scratch_, unit);
    }
    start = pos_;
  }
}

bool TextSource::skip_number(bool& integral) {
  integral = true;
  if (peek() == '-') ++pos_;
  int c = peek();
  if (c < 0) return syntax_at_peek(kEofValue);
  if (c == '0') {
    ++pos_;
  } else if (is_digit(c)) {
    while (is_digit(peek()))
      ++pos_;
  } else {
    return syntax_at_peek("invalid number");
  }
  if (peek() == '.') {
    integral = false;
    ++pos_;
    c = peek();
    if (c < 0) return syntax_at_peek(kEofValue);
    if (!is_digit(c)) return syntax_at_peek("invalid number");
    while (is_digit(peek()))
      ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    c = peek();
    if (c < 0) return syntax_at_peek(kEofValue);
    if (!is_digit(c)) return syntax_at_peek("invalid number");
    while (is_digit(peek()))
      ++pos_;
  }
  if (is_digit(peek())) return syntax_at_peek("invalid number");  // a leading zero's digits
  return true;
}

bool TextSource::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool integral = true;
  if (!skip_number(integral)) return false;
  std::string_view t = text_.substr(start, pos_ - start);
  bool negative = t.front() == '-';
  std::string_view digits = t.substr(negative ? 1 : 0);
  if (integral) {
    uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec == std::errc()) {
      constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;
      if (!negative) {
        out.type = Number::Type::u64;
        out.u = mag;
        return true;
      }
      if (mag != 0 && mag <= kMinI64Magnitude) {
        out.type = Number::Type::i64;
        out.i = mag == kMinI64Magnitude ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(mag);
        return true;
      }
      // -0 and integers below the signed range are floating point.
    }
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the power of ten of the first significant digit.
    std::size_t e_at = digits.find_first_of("eE");
    std::string_view mantissa = digits.substr(0, e_at);
    long long exp = 0;
    if (e_at != std::string_view::npos) {
      std::string_view et = digits.substr(e_at + 1);
      bool eneg = !et.empty() && et.front() == '-';
      if (!et.empty() && (et.front() == '+' || et.front() == '-')) et.remove_prefix(1);
      // Saturate far beyond any power that a text of addressable length can offset: the sign of
      // first + exp below must stay right for mantissas of millions of digits.
      constexpr long long kExponentCap = 1'000'000'000'000'000LL;
      for (char ch : et) {
        exp = exp * 10 + (ch - '0');
        if (exp > kExponentCap) {
          exp = kExponentCap;
          break;
        }
      }
      if (eneg) exp = -exp;
    }
    std::size_t point = mantissa.find('.');
    std::size_t int_len = point == std::string_view::npos ? mantissa.size() : point;
    long long first = 0;  // power of ten of the first non-zero digit
    for (std::size_t k = 0; k < mantissa.size(); ++k) {
      if (mantissa[k] == '.' || mantissa[k] == '0') continue;
      first = k < int_len ? static_cast<long long>(int_len - k - 1)
                          : -static_cast<long long>(k - int_len);
      break;
    }
    if (first + exp > 0) return syntax_at_last("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.type = Number::Type::f64;
  out.f = d;
  return true;
}

bool TextSource::open() {
  if (--depth_ == 0) {
    ++depth_;
    return syntax_at_peek("recursion limit exceeded");
  }
  const auto level = static_cast<std::size_t>(kDepthAllowance - depth_);
  first_[level] = true;
  opened_at_[level] = pos_;
  ++pos_;
  return true;
}

void TextSource::close() {
  ++depth_;
}

bool TextSource::invalid_here(std::string_view expecting) {
  switch (peek()) {
    case 'n':
      ++pos_;
      if (!parse_literal("ull")) return false;
      return fail(invalid_type(found::kNull, expecting));
    case 't':
      ++pos_;
      if (!parse_literal("rue")) return false;
      return fail(invalid_type(found::boolean(true), expecting));
    case 'f':
      ++pos_;
      if (!parse_literal("alse")) return false;
      return fail(invalid_type(found::boolean(false), expecting));
    case '"': {
      std::string_view s;
      if (!parse_string(s, true)) return false;
      return fail(invalid_type(found::string(s), expecting));
    }
    case '[':
      return fail(invalid_type(found::kSequence, expecting));
    case '{':
      return fail(invalid_type(found::kMap, expecting));
    default:
      break;
  }
  if (peek() == '-' || is_digit(peek())) {
    Number n;
    if (!parse_number(n)) return false;
    return fail(invalid_type(describe(n), expecting));
  }
  return syntax_at_peek("expected value");
}

// ---- the Source calls

bool TextSource::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return syntax_at_peek("trailing characters");
  return true;
}

bool TextSource::try_null(bool& is_null) {
  if (!value_start()) return false;
  is_null = peek() == 'n';
  if (!is_null) return true;
  ++pos_;
  return parse_literal("ull");
}

bool TextSource::read_bool(bool& out) {
  if (!value_start()) return false;
  if (peek() == 't') {
    ++pos_;
    out = true;
    return parse_literal("rue");
  }
  if (peek() == 'f') {
    ++pos_;
    out = false;
    return parse_literal("alse");
  }
  return invalid_here("a boolean");
}

bool TextSource::read_number(Number& out, std::string_view expecting) {
  if (!value_start()) return false;
  if (peek() == '-' || is_digit(peek())) return parse_number(out);
  return invalid_here(expecting);
}

bool TextSource::read_string(std::string_view& out, std::string_view expecting) {
  if (!value_start()) return false;
  if (peek() == '"') return parse_string(out, true);
  return invalid_here(expecting);
}

bool TextSource::begin(Compound& kind, std::string_view expecting, Accept accept) {
  if (!value_start()) return false;
  int c = peek();
  auto mask = static_cast<unsigned>(accept);
  if (c == '{' && (mask & static_cast<unsigned>(Accept::object)) != 0) {
    kind = Compound::object;
    return open();
  }
  if (c == '[' && (mask & static_cast<unsigned>(Accept::array)) != 0) {
    kind = Compound::array;
    return open();
  }
  return invalid_here(expecting);
}

bool TextSource::next_key(std::string_view& key, bool& more) {
  skip_whitespace();
  bool& first = first_[static_cast<std::size_t>(kDepthAllowance - depth_)];
  int c = peek();
  if (c == '}') {
    ++pos_;
    close();
    more = false;
    return true;
  }
  if (first) {
    first = false;
    if (c < 0) return syntax_at_peek(kEofObject);
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    c = peek();
    if (c == '}') return syntax_at_peek("trailing comma");
    if (c < 0) return syntax_at_peek(kEofValue);
  } else {
    return syntax_at_peek(c < 0 ? kEofObject : "expected `,` or `}`");
  }
  if (c != '"') return syntax_at_peek("key must be a string");
  if (!parse_string(key, true)) return false;
  key_pending_ = true;
  more = true;
  return true;
}

bool TextSource::next_element(bool& more) {
  skip_whitespace();
  bool& first = first_[static_cast<std::size_t>(kDepthAllowance - depth_)];
  int c = peek();
  if (c == ']') {
    ++pos_;
    close();
    more = false;
    return true;
  }
  if (first) {
    first = false;
    if (c < 0) return syntax_at_peek(kEofList);
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
    c = peek();
    if (c == ']') return syntax_at_peek("trailing comma");
    if (c < 0) return syntax_at_peek(kEofValue);
  } else {
    return syntax_at_peek(c < 0 ? kEofList : "expected `,` or `]`");
  }
  more = true;
  return true;
}

bool TextSource::end_array_form(std::size_t /*fields*/) {
  skip_whitespace();
  int c = peek();
  if (c == ']') {
    ++pos_;
    close();
    return true;
  }
  if (c < 0) return syntax_at_peek(kEofList);
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (peek() == ']') return syntax_at_peek("trailing comma");
  }
  return syntax_at_peek("trailing characters");
}

bool TextSource::skip() {
  if (!value_start()) return false;
  // Open compounds as bytes ('[' or '{'), so that nesting costs one byte and no recursion.
  std::string open;
  std::string_view ignored;
  for (;;) {
    // A value starts at pos_ (not whitespace, not the end).
    int c = peek();
    bool complete = true;
    switch (c) {
      case '"':
        if (!parse_string(ignored, false)) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_literal("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_literal("alse")) return false;
        break;
      case 'n':
        ++pos_;
        if (!parse_literal("ull")) return false;
        break;
      case '[':
        ++pos_;
        skip_whitespace();
        if (peek() == ']') {
          ++pos_;
        } else if (peek() < 0) {
          return syntax_at_peek(kEofList);
        } else {
          open.push_back('[');
          complete = false;
        }
        break;
      case '{':
        ++pos_;
        skip_whitespace();
        if (peek() == '}') {
          ++pos_;
        } else {
          open.push_back('{');
          complete = false;
          if (peek() < 0) return syntax_at_peek(kEofObject);
          if (peek() != '"') return syntax_at_peek("key must be a string");
          key_pending_ = true;
          if (!parse_string(ignored, false) || !value_start()) return false;
        }
        break;
      default:
        if (c == '-' || is_digit(c)) {
          bool integral = true;
          if (!skip_number(integral)) return false;
          break;
        }
        return syntax_at_peek("expected value");
    }
    if (!complete) continue;
    // After a complete value: close what ends here, or move on to the next element or entry.
    for (;;) {
      if (open.empty()) return true;
      skip_whitespace();
      c = peek();
      if (open.back() == '[') {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return syntax_at_peek(c < 0 ? kEofList : "expected `,` or `]`");
        ++pos_;
        skip_whitespace();
        if (peek() == ']') return syntax_at_peek("trailing comma");
        if (peek() < 0) return syntax_at_peek(kEofValue);
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return syntax_at_peek(c < 0 ? kEofObject : "expected `,` or `}`");
      ++pos_;
      skip_whitespace();
      c = peek();
      if (c == '}') return syntax_at_peek("trailing comma");
      if (c < 0) return syntax_at_peek(kEofValue);
      if (c != '"') return syntax_at_peek("key must be a string");
      key_pending_ = true;
      if (!parse_string(ignored, false) || !value_start()) return false;
      break;
    }
  }
}

// Lexes from pos_ (an element's start) to the close of the array being read without decoding or
// checking: brackets are matched, strings passed over by their escapes, and an element is counted
// where a value starts after the bracket or a comma. Text that does not close the array (or nests
// deeper than the reader would) yields 0; malformed text may be miscounted, but never beyond one
// element per byte, which is what a valid text of that length could hold.
std::size_t TextSource::remaining_elements(std::size_t read) {
  const auto level = static_cast<std::size_t>(kDepthAllowance - depth_);
  if (level == 0) return 0;
  if (auto known = counted_.find(opened_at_[level]); known != counted_.end()) {
    return known->second > read ? known->second - read : 0;
  }
  struct Open {
    std::size_t at;
    std::size_t count;
    bool array;
    bool expect;  // a value here starts another element
  };
  std::vector<Open> open{{opened_at_[level], 0, true, true}};
  const std::size_t size = text_.size();
  for (std::size_t i = pos_; i < size;) {
    const char c = text_[i];
    if (is_whitespace(c) || c == ':') {
      ++i;
      continue;
    }
    Open& top = open.back();
    if (c == ',') {
      top.expect = top.array;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      if (top.array != (c == ']')) return 0;
      const Open done = top;
      open.pop_back();
      if (open.empty()) return done.count;
      if (done.array && done.count >= kCountAhead) counted_[done.at] = done.count;
      ++i;
      continue;
    }
    if (top.expect) {
      ++top.count;
      top.expect = false;
    }
    if (c == '[' || c == '{') {
      if (open.size() + level > static_cast<std::size_t>(kDepthAllowance)) return 0;
      open.push_back({i, 0, c == '[', c == '['});
      ++i;
    } else if (c == '"') {
      for (++i; i < size && text_[i] != '"'; ++i) {
        if (text_[i] == '\\') ++i;
      }
      ++i;
    } else {
      while (i < size && !ends_token(text_[i]))
        ++i;
    }
  }
  return 0;
}

namespace {

template <class Node>
auto& node_storage(Node& n) {
  if constexpr (std::is_same_v<Node, Content>) {
    return n.v;
  } else {
    return n;
  }
}

}  // namespace

template <class Node>
bool TextSource::parse_tree(Node& out) {
  int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      if (!parse_literal("ull")) return false;
      out = Node{};
      return true;
    case 't':
    case 'f': {
      bool b = c == 't';
      ++pos_;
      if (!parse_literal(b ? "rue" : "alse")) return false;
      node_storage(out) = b;
      return true;
    }
    case '"': {
      std::string_view s;
      if (!parse_string(s, true)) return false;
      node_storage(out) = std::string(s);
      return true;
    }
    case '[': {
      if (!open()) return false;
      typename Node::Array items;
      for (;;) {
        bool more = false;
        if (!next_element(more)) return false;
        if (!more) break;
        if (items.size() == kCountAhead) {
          items.reserve(items.size() + remaining_elements(items.size()));
        }
        if (!parse_tree(items.emplace_back())) return false;
      }
      node_storage(out) = std::move(items);
      return true;
    }
    case '{': {
      if (!open()) return false;
      typename Node::Object entries;
      for (;;) {
        std::string_view key;
        bool more = false;
        if (!next_key(key, more)) return false;
        if (!more) break;
        std::string k(key);
        if (!value_start()) return false;
        Node child;
        if (!parse_tree(child)) return false;
        if constexpr (std::is_same_v<Node, Content>) {
          entries.emplace_back(std::move(k), std::move(child));
        } else {
          entries.insert_or_assign(std::move(k), std::move(child));
        }
      }
      node_storage(out) = std::move(entries);
      return true;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!parse_number(n)) return false;
    if (n.type == Number::Type::u64) {
      node_storage(out) = n.u;
    } else if (n.type == Number::Type::i64) {
      node_storage(out) = n.i;
    } else {
      node_storage(out) = n.f;
    }
    return true;
  }
  return syntax_at_peek("expected value");
}

bool TextSource::read_value(Value& out) {
  return value_start() && parse_tree(out);
}

bool TextSource::read_content(Content& out) {
  return value_start() && parse_tree(out);
}

bool TextSource::begin_enum(std::string_view& name, bool& has_content) {
  if (!value_start()) return false;
  int c = peek();
  if (c == '"') {
    has_content = false;
    return parse_string(name, true);
  }
  if (c != '{') return syntax_at_peek("expected value");
  if (!open()) return false;
  skip_whitespace();
  if (peek() < 0) return syntax_at_peek(kEofValue);
  if (peek() != '"') return invalid_here("variant identifier");
  if (!parse_string(name, true)) return false;
  key_pending_ = true;
  has_content = true;
  return true;
}

bool TextSource::read_unit() {
  if (!value_start()) return false;
  if (peek() != 'n') return invalid_here("unit");
  ++pos_;
  return parse_literal("ull");
}

bool TextSource::end_enum() {
  skip_whitespace();
  int c = peek();
  if (c == '}') {
    ++pos_;
    close();
    return true;
  }
  return syntax_at_last(c < 0 ? kEofObject : "expected value");
}

}  // namespace vornalith::json
