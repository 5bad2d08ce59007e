#include "kest/detail/text.hpp"

#include "client-log/detail/utf8.hpp"
#include "proto/json/error.hpp"

namespace vornalith::kest::detail {

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = client_log::detail::utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

Error os_error(int code) {
  std::error_code ec(code, std::generic_category());
  return Error(ec.message() + " (os error " + std::to_string(code) + ")");
}

std::string quoted(std::string_view text) {
  return json::quoted(text);
}

}  // namespace vornalith::kest::detail
