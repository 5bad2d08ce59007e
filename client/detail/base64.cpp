#include "client/detail/base64.hpp"

namespace vornalith::client::detail {

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto decoded = ::vornalith::base64_decode(text);
  if (auto* fault = std::get_if<std::string>(&decoded)) return Error(std::move(*fault));
  return std::get<std::vector<std::uint8_t>>(std::move(decoded));
}

}  // namespace vornalith::client::detail
