#include "cloud-core/http.hpp"

#include <strings.h>

namespace vornalith::cloud {

std::optional<std::string_view> OutboundResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

}  // namespace vornalith::cloud
