// Field values of log records: the project's generic JSON value, whose objects keep their keys in
// ascending byte order.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "proto/json/value.hpp"

namespace vornalith::client_log {

using Value = json::Value;

// An object value: `object({{"count", 2}, {"path", path}})`.
inline Value object(std::initializer_list<std::pair<const std::string, Value>> members = {}) {
  return Value(Value::Object(members));
}

inline bool is_string(const Value& v) {
  return v.kind() == Value::Kind::string;
}
inline bool is_object(const Value& v) {
  return v.kind() == Value::Kind::object;
}
inline bool is_array(const Value& v) {
  return v.kind() == Value::Kind::array;
}

}  // namespace vornalith::client_log
