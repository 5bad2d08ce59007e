// The content items of one REPL cell: text and images, in the order they were emitted, within
// the cell's budgets. The cell's JavaScript and the host's calls both write here.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "proto/json/value.hpp"

namespace vornalith::repl {

// The text of all text items of one cell together, in bytes.
inline constexpr std::size_t kMaxTextBytes = 32'000;
inline constexpr std::size_t kMaxImages = 8;
// The "data" strings of all items of one cell together, in bytes.
inline constexpr std::size_t kMaxImageBytes = 33'554'432;

class Output {
 public:
  // Appends `item` (a JSON object whose "type" tells an image from text) when the budgets allow;
  // otherwise leaves the list as it was and returns the limit's error.
  [[nodiscard]] std::optional<Error> emit(json::Value item);
  // Every item in emission order; the list is left empty.
  std::vector<json::Value> take();
  // How many more images fit in this cell.
  std::size_t images_left() const;

  // The byte size that counts against the text budget: the "text" string of a text item.
  static std::size_t text_size(const json::Value& item);
  static bool is_image(const json::Value& item);

 private:
  mutable std::mutex mutex_;
  std::vector<json::Value> items_;
  std::size_t text_bytes_ = 0;
  std::size_t images_ = 0;
  std::size_t data_bytes_ = 0;
};

// A text item {"type": "text", "text": text}.
json::Value text_item(std::string text);

}  // namespace vornalith::repl
