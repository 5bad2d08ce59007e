#include "client-log/detail/json_text.hpp"

#include "client-log/value.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::client_log {

struct ValueAccess {
  static const auto& data(const Value& v) { return v.data_; }
};

namespace detail {

void append_json_string(std::string& out, std::string_view s) {
  json::append_string(out, s);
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
      json::append_f64(out, std::get<double>(data));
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
