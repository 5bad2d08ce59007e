#include "proto/records.hpp"

#include <array>

namespace vornalith {

namespace {

constexpr std::array<std::string_view, 4> kScopeDebugNames = {"View", "Control", "Shell", "Admin"};

}  // namespace

std::string_view name(Scope scope) {
  return json::Codec<Scope>::name(scope);
}

std::string_view debug_name(Scope scope) {
  return kScopeDebugNames[static_cast<std::size_t>(scope)];
}

}  // namespace vornalith
