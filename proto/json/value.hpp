// The generic JSON document: null, boolean, number, string, array, object.
//
// Objects keep their keys sorted by bytes, one value per key (building or reading an object with a
// repeated key keeps the last value). Integers that fit 64 bits stay integers: non-negative ones
// are held as unsigned, negative ones as signed, whichever way they were made; other numbers are
// 64-bit floating point. A Value is a plain value type: copyable, comparable, no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vornalith::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };

  Value() = default;
  // Out of line: inlined variant moves draw false -Wmaybe-uninitialized warnings from GCC 12.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(std::nullptr_t) {}                           // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<int64_t>(i);
        return;
      }
    }
    v_ = static_cast<uint64_t>(i);
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_number() const {
    return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64;
  }

  // Accessors; calling one for another kind is a programming error (std::bad_variant_access).
  [[nodiscard]] bool boolean() const { return std::get<bool>(v_); }
  [[nodiscard]] uint64_t u64() const { return std::get<uint64_t>(v_); }
  [[nodiscard]] int64_t i64() const { return std::get<int64_t>(v_); }
  [[nodiscard]] double f64() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& string() const { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& object() const { return std::get<Object>(v_); }
  [[nodiscard]] Object& object() { return std::get<Object>(v_); }

  // The member under key, or nullptr (also when this is no object).
  [[nodiscard]] const Value* find(std::string_view key) const;
  // Any number as a double.
  [[nodiscard]] double as_f64() const;

  // Compact text, object keys in sorted order.
  [[nodiscard]] std::string to_string() const;

  // The underlying alternatives, in the order of Kind.
  [[nodiscard]] const auto& storage() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  void set_unsigned(uint64_t u) noexcept;
  void set_signed(int64_t i) noexcept;

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

class Writer;
void write_value(Writer& w, const Value& v);

}  // namespace vornalith::json
