// Buffered content: the generic tree that a tagged union's object is read into before its
// variant's fields are read from it. Unlike a Value, an object keeps its entries in the order read,
// duplicates included, so that reading a record from it still finds repeated keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornalith::json {

class Value;

struct Content {
  using Array = std::vector<Content>;
  using Object = std::vector<std::pair<std::string, Content>>;
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Content();
  Content(const Content&);
  Content(Content&&) noexcept;
  Content& operator=(const Content&);
  Content& operator=(Content&&) noexcept;
  ~Content();

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v.index()); }

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v;
};

class Writer;
// Entries in their stored order, duplicates included.
void write_content(Writer& w, const Content& c);

// Objects keep their last value for a repeated key.
[[nodiscard]] Value to_value(const Content& c);
[[nodiscard]] Content to_content(const Value& v);

}  // namespace vornalith::json
