#include "client/preview/keys.hpp"

#include <algorithm>
#include <cmath>

namespace vornalith::client::preview {

namespace {

Signal refusal(const std::string& session, std::string_view reason) {
  return signalling::Close{session, std::string(reason)};
}

}  // namespace

std::optional<Signal> Keys::admit(const signalling::PreviewRequest& request) {
  const auto& scopes = request.from.value().scopes;
  // The count comes first: with the table full, even a stored session's new key is refused.
  if (keys_.size() >= kMaxKeys ||
      std::find(scopes.begin(), scopes.end(), Scope::kView) == scopes.end()) {
    return refusal(request.session, kUnavailable);
  }
  auto key = Key::make(request.key);
  if (!key.ok()) return refusal(request.session, kInvalidPreviewKey);
  keys_.insert_or_assign(request.session, std::move(key).value());
  return std::nullopt;
}

std::vector<Signal> Keys::seal(std::span<const std::uint8_t> image) const {
  std::vector<Signal> sealed;
  sealed.reserve(keys_.size());
  for (const auto& [session, key] : keys_) {
    auto preview = key.encrypt(session, image);
    if (preview.ok()) sealed.emplace_back(std::move(preview).value());
  }
  return sealed;
}

Size size_for(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  const double scale = static_cast<double>(kLongestSide) / (longest == 0 ? 1 : longest);
  auto side = [scale](std::uint32_t length) {
    // std::round takes halves away from zero.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(length * scale)));
  };
  return Size{side(width), side(height)};
}

}  // namespace vornalith::client::preview
