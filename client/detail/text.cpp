#include "client/detail/text.hpp"

#include <string>

#include "client-log/detail/utf8.hpp"

namespace vornalith::client::detail {

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = client_log::detail::utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

Error os_error(int code) {
  return os_error(std::error_code(code, std::generic_category()));
}

Error os_error(const std::error_code& ec) {
  return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

}  // namespace vornalith::client::detail
