#include "cloud-core/sql.hpp"

#include "proto/json/error.hpp"

#include <cstdio>

namespace vornalith::cloud {

std::string Value::debug() const {
  if (is_null()) return "Null";
  if (const auto* i = integer()) return "Integer(" + std::to_string(*i) + ")";
  if (const auto* t = text()) return "Text(" + json::quoted(*t) + ")";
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
