#include "kest/detail/text.hpp"

#include "proto/json/error.hpp"

namespace vornalith::kest::detail {

Error os_error(int code) {
  std::error_code ec(code, std::generic_category());
  return Error(ec.message() + " (os error " + std::to_string(code) + ")");
}

std::string quoted(std::string_view text) {
  return json::quoted(text);
}

}  // namespace vornalith::kest::detail
