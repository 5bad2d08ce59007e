#include "proto/json/value.hpp"

#include "proto/json/content.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::json {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

void Value::set_unsigned(uint64_t u) noexcept {
  v_ = u;
}
void Value::set_signed(int64_t i) noexcept {
  v_ = i;
}

Content::Content() = default;
Content::Content(const Content&) = default;
Content::Content(Content&&) noexcept = default;
Content& Content::operator=(const Content&) = default;
Content& Content::operator=(Content&&) noexcept = default;
Content::~Content() = default;

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  const auto& o = object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

double Value::as_f64() const {
  switch (kind()) {
    case Kind::u64:
      return static_cast<double>(u64());
    case Kind::i64:
      return static_cast<double>(i64());
    default:
      return f64();
  }
}

std::string Value::to_string() const {
  std::string s;
  Writer w(s);
  write_value(w, *this);
  return s;
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      w.null();
      break;
    case Value::Kind::boolean:
      w.boolean(v.boolean());
      break;
    case Value::Kind::u64:
      w.u64(v.u64());
      break;
    case Value::Kind::i64:
      w.i64(v.i64());
      break;
    case Value::Kind::f64:
      w.f64(v.f64());
      break;
    case Value::Kind::string:
      w.string(v.string());
      break;
    case Value::Kind::array:
      w.begin_array();
      for (const auto& x : v.array())
        write_value(w, x);
      w.end_array();
      break;
    case Value::Kind::object:
      w.begin_object();
      for (const auto& [k, x] : v.object()) {
        w.key(k);
        write_value(w, x);
      }
      w.end_object();
      break;
  }
}

void write_content(Writer& w, const Content& c) {
  switch (c.kind()) {
    case Content::Kind::null:
      w.null();
      break;
    case Content::Kind::boolean:
      w.boolean(std::get<bool>(c.v));
      break;
    case Content::Kind::u64:
      w.u64(std::get<uint64_t>(c.v));
      break;
    case Content::Kind::i64:
      w.i64(std::get<int64_t>(c.v));
      break;
    case Content::Kind::f64:
      w.f64(std::get<double>(c.v));
      break;
    case Content::Kind::string:
      w.string(std::get<std::string>(c.v));
      break;
    case Content::Kind::array:
      w.begin_array();
      for (const auto& x : std::get<Content::Array>(c.v))
        write_content(w, x);
      w.end_array();
      break;
    case Content::Kind::object:
      w.begin_object();
      for (const auto& [k, x] : std::get<Content::Object>(c.v)) {
        w.key(k);
        write_content(w, x);
      }
      w.end_object();
      break;
  }
}

Value to_value(const Content& c) {
  switch (c.kind()) {
    case Content::Kind::null:
      return Value();
    case Content::Kind::boolean:
      return Value(std::get<bool>(c.v));
    case Content::Kind::u64:
      return Value(std::get<uint64_t>(c.v));
    case Content::Kind::i64:
      return Value(std::get<int64_t>(c.v));
    case Content::Kind::f64:
      return Value(std::get<double>(c.v));
    case Content::Kind::string:
      return Value(std::get<std::string>(c.v));
    case Content::Kind::array: {
      Value::Array a;
      for (const auto& x : std::get<Content::Array>(c.v))
        a.push_back(to_value(x));
      return Value(std::move(a));
    }
    case Content::Kind::object: {
      Value::Object o;
      for (const auto& [k, x] : std::get<Content::Object>(c.v))
        o.insert_or_assign(k, to_value(x));
      return Value(std::move(o));
    }
  }
  return Value();
}

Content to_content(const Value& v) {
  Content c;
  switch (v.kind()) {
    case Value::Kind::null:
      break;
    case Value::Kind::boolean:
      c.v = v.boolean();
      break;
    case Value::Kind::u64:
      c.v = v.u64();
      break;
    case Value::Kind::i64:
      c.v = v.i64();
      break;
    case Value::Kind::f64:
      c.v = v.f64();
      break;
    case Value::Kind::string:
      c.v = v.string();
      break;
    case Value::Kind::array: {
      Content::Array a;
      for (const auto& x : v.array())
        a.push_back(to_content(x));
      c.v = std::move(a);
      break;
    }
    case Value::Kind::object: {
      Content::Object o;
      for (const auto& [k, x] : v.object())
        o.emplace_back(k, to_content(x));
      c.v = std::move(o);
      break;
    }
  }
  return c;
}

}  // namespace vornalith::json
