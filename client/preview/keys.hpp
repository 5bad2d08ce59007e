// The preview keys of one signalling connection: which browser sessions receive thumbnails, each
// under its own key. The connection's loop admits "preview_request" signals into the table,
// drops a session's key at its "close", and seals every thumbnail for every stored key.
//
// Thread-safety: used by the connection's loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/preview/key.hpp"
#include "proto/signal.hpp"

namespace vornalith::client::preview {

// Browser sessions that may receive previews at once.
inline constexpr std::size_t kMaxKeys = 16;

inline constexpr std::string_view kUnavailable = "preview unavailable";

class Keys {
 public:
  // Stores a key for the request's session, replacing one stored before, or returns the "close"
  // that refuses it: kUnavailable when kMaxKeys are stored (also for a stored session) or the
  // caller lacks the view scope, kInvalidPreviewKey when no key can be made from its "key".
  // The request must carry its caller.
  std::optional<Signal> admit(const signalling::PreviewRequest& request);
  // Forgets the session's key, if any.
  void drop(const std::string& session) { keys_.erase(session); }

  // The "preview" signals of one thumbnail, one per stored key; a key whose encryption fails is
  // left out this time.
  std::vector<Signal> seal(std::span<const std::uint8_t> image) const;

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, Key> keys_;
};

// The size of a preview of a screen of `width` × `height`: its longest side kLongestSide, the
// other in proportion (halves rounded away from zero), neither below 1.
inline constexpr std::uint32_t kLongestSide = 480;
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size size_for(std::uint32_t width, std::uint32_t height);

}  // namespace vornalith::client::preview
