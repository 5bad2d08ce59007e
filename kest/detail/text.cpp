#include "kest/detail/text.hpp"

#include "proto/json/error.hpp"

namespace vornalith::kest::detail {

std::string quoted(std::string_view text) {
  return json::quoted(text);
}

}  // namespace vornalith::kest::detail
