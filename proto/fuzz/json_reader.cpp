// Fuzzes the JSON text reader: generic parsing, buffered content, and typed reading of a record,
// an internally tagged union and a unit-enumeration list from text, content and JSON value.
// Whatever parses must write out and read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/bridge/permission.hpp"
#include "proto/json/codec.hpp"

namespace {

struct Item {
  std::string name;
  std::optional<uint32_t> count;
  std::vector<vornalith::bridge::Permission> missing;
  double ratio = 0;
  int64_t offset = 0;
  vornalith::json::Value extra;
};
struct Ping {};
using Message = std::variant<Ping, Item>;

}  // namespace

template <>
struct vornalith::json::Codec<Item> : vornalith::json::Record<Item> {
  static constexpr std::string_view kExpecting = "struct Item";
  static constexpr Field kFields[] = {
      field<&Item::name>("name"),
      field<&Item::count>("count", kOmitWhenAbsent),
      field<&Item::missing>("missing", kOmitWhenEmpty | kDefault),
      field<&Item::ratio>("ratio", kDefault),
      field<&Item::offset>("offset", kDefault),
      field<&Item::extra>("extra", kDefault),
  };
};
template <>
struct vornalith::json::Codec<Message> : vornalith::json::TaggedUnion<Message> {
  static constexpr std::string_view kExpecting = "internally tagged enum Message";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"ping", "item"};
};

namespace {

namespace json = vornalith::json;

template <class T>
void round_trip(const T& v) {
  std::string once = json::to_string(v);
  auto back = json::from_text<T>(once);
  if (!back) std::abort();
  if (json::to_string(*back) != once) std::abort();
}

template <class T>
void typed(std::string_view text, const std::optional<json::Content>& content,
           const std::optional<json::Value>& value) {
  auto r = json::from_text<T>(text);
  if (r) round_trip(*r);
  if (content) {
    auto c = json::from_content<T>(*content);
    if (c) round_trip(*c);
  }
  if (value) {
    auto v = json::from_value<T>(*value);
    if (v) round_trip(*v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> value;
  std::optional<json::Content> content;
  if (auto v = json::parse(text)) {
    value = std::move(*v);
    std::string once = value->to_string();
    auto again = json::parse(once);
    if (!again || again->to_string() != once) std::abort();
  }
  if (auto c = json::from_text<json::Content>(text)) {
    content = std::move(*c);
    // Content and value accept the same texts, and agree once duplicate keys are resolved.
    if (!value || json::to_value(*content) != *value) std::abort();
  } else if (value) {
    std::abort();
  }
  typed<Item>(text, content, value);
  typed<Message>(text, content, value);
  typed<std::vector<vornalith::bridge::Permission>>(text, content, value);
  return 0;
}
