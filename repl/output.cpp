#include "repl/output.hpp"

#include <string>
#include <utility>

namespace vornalith::repl {

namespace {

std::size_t data_size(const json::Value& item) {
  const json::Value* data = item.find("data");
  if (data == nullptr || data->kind() != json::Value::Kind::string) return 0;
  return data->string().size();
}

}  // namespace

bool Output::is_image(const json::Value& item) {
  const json::Value* type = item.find("type");
  return type != nullptr && type->kind() == json::Value::Kind::string && type->string() == "image";
}

std::size_t Output::text_size(const json::Value& item) {
  if (is_image(item)) return 0;
  const json::Value* text = item.find("text");
  if (text == nullptr || text->kind() != json::Value::Kind::string) return 0;
  return text->string().size();
}

std::optional<Error> Output::emit(json::Value item) {
  std::lock_guard lock(mutex_);
  const std::size_t data = data_size(item);
  if (!is_image(item)) {
    const std::size_t text = text_size(item);
    if (text_bytes_ + text > kMaxTextBytes) return Error("text output exceeds 32000 bytes");
    text_bytes_ += text;
  } else {
    if (images_ >= kMaxImages) return Error("at most eight images per cell");
    if (data_bytes_ + data > kMaxImageBytes) return Error("image output exceeds 32 MiB");
    ++images_;
  }
  // Text items may carry a "data" string too; it counts against the image bytes all the same.
  data_bytes_ += data;
  items_.push_back(std::move(item));
  return std::nullopt;
}

std::vector<json::Value> Output::take() {
  std::lock_guard lock(mutex_);
  std::vector<json::Value> items = std::move(items_);
  items_.clear();
  text_bytes_ = 0;
  images_ = 0;
  data_bytes_ = 0;
  return items;
}

std::size_t Output::images_left() const {
  std::lock_guard lock(mutex_);
  return kMaxImages - images_;
}

json::Value text_item(std::string text) {
  json::Value::Object item;
  item.emplace("text", std::move(text));
  item.emplace("type", "text");
  return item;
}

}  // namespace vornalith::repl
