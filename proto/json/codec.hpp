// Declaring a type's JSON form, and the entry points that write and read declared types.
//
// Every type that crosses the wire has a `json::Codec<T>` specialisation. Built-in ones cover
// bool, the integer types (expecting texts "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64"),
// double ("f64"), std::string ("a string"), std::vector<X> ("a sequence"), std::optional<X> and
// json::Value. Records, unions and enumerations are declared, not hand-written:
//
//   Record (keys in declaration order; read from an object or from the array form):
//
//     struct Caller {
//       std::string id;
//       std::optional<std::string> name;   // optional: a missing key or null gives none
//       std::vector<Scope> scopes;
//       uint32_t weight = 1;               // the member initialiser is the reading default
//     };
//     template <>
//     struct json::Codec<Caller> : json::Record<Caller> {
//       static constexpr std::string_view kExpecting = "struct Caller";
//       static constexpr json::Field kFields[] = {
//           json::field<&Caller::id>("id"),
//           json::field<&Caller::name>("name", json::kOmitWhenAbsent),  // default: null when none
//           json::field<&Caller::scopes>("scopes", json::kOmitWhenEmpty | json::kDefault),
//           json::field<&Caller::weight>("weight", json::kDefault),
//       };
//     };
//
//   A struct variant of a union is a record of its own whose expecting text is
//   "struct variant Signal::Offer"; the "with N elements" tail is added by the code.
//   Odd fields take hooks: json::field_with<&R::m, read_fn, write_fn>("key", flags), with
//   `bool read_fn(json::Source&, M&)` and `void write_fn(json::Writer&, const M&)`.
//
//   Unit enumeration (names in the enumerators' order, values 0..N-1):
//
//     enum class Permission : uint8_t { screen_recording, accessibility, administrator };
//     template <>
//     struct json::Codec<Permission> : json::UnitEnum<Permission> {
//       static constexpr std::string_view kNames[] = {"screen_recording", "accessibility",
//                                                     "administrator"};
//     };
//
//   Internally tagged union: a std::variant with one alternative per variant, in the order of
//   kNames. An empty class is a unit variant; any other alternative is a declared record (a struct
//   variant, or the wrapped record of a wrapping variant) whose keys follow the tag in one object.
//
//     namespace signal { struct Ping {}; struct Offer { ... }; }  // Codec<signal::Offer> declared
//     using Signal = std::variant<signal::Ping, signal::Offer, Desktop>;
//     template <>
//     struct json::Codec<Signal> : json::TaggedUnion<Signal> {
//       static constexpr std::string_view kExpecting = "internally tagged enum Signal";
//       static constexpr std::string_view kTag = "type";
//       static constexpr std::string_view kNames[] = {"ping", "offer", "desktop"};
//     };
//
//   Externally tagged union (a one-key object {"name": content}): json::ExternalUnion<V> with
//   kNames; each alternative is the variant's content type (an empty class for a unit variant).
//   Forms that fit none of these (the adjacent form, merged unions) are written as a Codec with
//   `static void write(Writer&, const T&)` and `static bool read(Source&, T&)` by hand, using the
//   Source calls and the helpers at the end of this header.
//
// Entry points: to_string / write / to_value, and from_text / from_bytes / from_value /
// from_content returning Result<T> (the value, or the first error; nothing of a failed read).
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/json/content.hpp"
#include "proto/json/error.hpp"
#include "proto/json/reader.hpp"
#include "proto/json/source.hpp"
#include "proto/json/tree_source.hpp"
#include "proto/json/value.hpp"
#include "proto/json/writer.hpp"

namespace vornalith::json {

template <class T>
struct Codec;

// ---- field tables

inline constexpr unsigned kOmitWhenAbsent = 1;  // optional: the key is left out when none
inline constexpr unsigned kOmitWhenEmpty = 2;   // list: the key is left out when empty
inline constexpr unsigned kDefault = 4;         // a missing key keeps the member's initial value
inline constexpr unsigned kOptional = 8;        // set by field<> for std::optional members

struct Field {
  std::string_view key;
  unsigned flags = 0;
  bool (*read)(Source&, void* record) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  // Whether the member is none (optional) or empty (list), for the omission flags.
  bool (*absent)(const void* record) = nullptr;
};

struct RecordInfo {
  std::string_view expecting;  // "struct Caller"
  std::span<const Field> fields;
};

// Reads a record into *record, which holds its initial (default) values.
[[nodiscard]] bool read_record(Source& src, void* record, const RecordInfo& info);
void write_record(Writer& w, const void* record, const RecordInfo& info);
// The record's keys and values without the enclosing braces (for merged forms).
void write_record_fields(Writer& w, const void* record, const RecordInfo& info);

// Reads a unit enumeration's name (either form) and returns its index.
[[nodiscard]] bool read_unit_enum(Source& src, std::span<const std::string_view> names,
                                  std::size_t& index);

struct UnionInfo {
  std::string_view expecting;  // "internally tagged enum Signal"
  std::string_view tag;        // "type"
  std::span<const std::string_view> names;
};
// First step of reading an internally tagged union: the variant's index and the rest of the
// object (or array) buffered.
[[nodiscard]] bool read_tagged(Source& src, const UnionInfo& info, std::size_t& index,
                               Content& rest);
// Reads a union's tag value: a variant name, or (buffered content) a variant index.
[[nodiscard]] bool read_variant_tag(Source& src, const UnionInfo& info, std::size_t& index);
// Looks a name up; unknown names fail with the unknown-variant error.
[[nodiscard]] bool find_variant(Source& src, std::span<const std::string_view> names,
                                std::string_view name, std::size_t& index);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool is_absent(const T& m) {
  if constexpr (IsOptional<T>::value) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <auto Member>
struct FieldThunks;
template <class R, class M, M R::*Member>
struct FieldThunks<Member> {
  using Type = M;
  static bool read(Source& s, void* r) { return Codec<M>::read(s, static_cast<R*>(r)->*Member); }
  static void write(Writer& w, const void* r) {
    Codec<M>::write(w, static_cast<const R*>(r)->*Member);
  }
  static bool absent(const void* r) { return is_absent(static_cast<const R*>(r)->*Member); }
  template <bool (*Read)(Source&, M&)>
  static bool read_with(Source& s, void* r) {
    return Read(s, static_cast<R*>(r)->*Member);
  }
  template <void (*Write)(Writer&, const M&)>
  static void write_with(Writer& w, const void* r) {
    Write(w, static_cast<const R*>(r)->*Member);
  }
};

}  // namespace detail

template <auto Member>
constexpr Field field(std::string_view key, unsigned flags = 0) {
  using T = detail::FieldThunks<Member>;
  if (detail::IsOptional<typename T::Type>::value) flags |= kOptional;
  return Field{key, flags, &T::read, &T::write, &T::absent};
}

template <auto Member, auto Read, auto Write>
constexpr Field field_with(std::string_view key, unsigned flags = 0) {
  using T = detail::FieldThunks<Member>;
  if (detail::IsOptional<typename T::Type>::value) flags |= kOptional;
  return Field{key, flags, &T::template read_with<Read>, &T::template write_with<Write>,
               &T::absent};
}

// ---- bases for declared types

template <class T>
struct Record {
  static RecordInfo info() { return RecordInfo{Codec<T>::kExpecting, Codec<T>::kFields}; }
  static bool read(Source& s, T& v) {
    v = T{};
    return read_record(s, &v, info());
  }
  static void write(Writer& w, const T& v) { write_record(w, &v, info()); }
  static void write_fields(Writer& w, const T& v) { write_record_fields(w, &v, info()); }
};

template <class E>
struct UnitEnum {
  static bool read(Source& s, E& v) {
    std::size_t index = 0;
    if (!read_unit_enum(s, Codec<E>::kNames, index)) return false;
    v = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, const E& v) {
    w.string(Codec<E>::kNames[static_cast<std::size_t>(v)]);
  }
  static std::string_view name(E v) { return Codec<E>::kNames[static_cast<std::size_t>(v)]; }
};

template <class V>
struct TaggedUnion {
  static UnionInfo info() {
    return UnionInfo{Codec<V>::kExpecting, Codec<V>::kTag, Codec<V>::kNames};
  }

  static bool read(Source& s, V& v) {
    std::size_t index = 0;
    bool in_place = false;
    if (!s.union_in_place(info(), index, in_place)) return false;
    if (in_place) return readers()[index](s, v);
    Content rest;
    if (!read_tagged(s, info(), index, rest)) return false;
    return read_variant(s, index, rest, v);
  }
  // Second step: the variant `index` from the buffered rest (taken apart on the way); its errors
  // carry no position.
  static bool read_variant(Source& s, std::size_t index, Content& rest, V& v) {
    static_assert(std::size(Codec<V>::kNames) == std::variant_size_v<V>,
                  "one name per alternative");
    ContentSource cs(rest, ContentSource::Consume{});
    bool ok = readers()[index](cs, v);
    if (!ok) return s.adopt(cs.take_error());
    return true;
  }
  static void write(Writer& w, const V& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  // The tag and the variant's keys without the enclosing braces (for merged forms).
  static void write_fields(Writer& w, const V& v) {
    w.key(Codec<V>::kTag);
    w.string(Codec<V>::kNames[v.index()]);
    std::visit(
        [&w](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (!std::is_empty_v<A>) Codec<A>::write_fields(w, alt);
        },
        v);
  }

 private:
  using Reader = bool (*)(Source&, V&);
  template <std::size_t I>
  static bool read_alternative(Source& s, V& v) {
    using A = std::variant_alternative_t<I, V>;
    auto& alt = v.template emplace<I>();
    if constexpr (std::is_empty_v<A>) {
      (void)alt;
      return s.skip();  // a unit variant ignores whatever else the object held
    } else {
      return Codec<A>::read(s, alt);
    }
  }
  template <std::size_t... I>
  static constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_alternative<I>...};
  }
  static constexpr auto readers() {
    return make_readers(std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

template <class V>
struct ExternalUnion {
  static bool read(Source& s, V& v) {
    static_assert(std::size(Codec<V>::kNames) == std::variant_size_v<V>,
                  "one name per alternative");
    std::string_view name;
    bool has_content = false;
    if (!s.begin_enum(name, has_content)) return false;
    std::size_t index = 0;
    if (!find_variant(s, Codec<V>::kNames, name, index)) return false;
    if (!readers()[index](s, v, has_content)) return false;
    return !has_content || s.end_enum();
  }
  static void write(Writer& w, const V& v) {
    std::visit(
        [&w, &v](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (std::is_empty_v<A>) {
            w.string(Codec<V>::kNames[v.index()]);
          } else {
            w.begin_object();
            w.key(Codec<V>::kNames[v.index()]);
            Codec<A>::write(w, alt);
            w.end_object();
          }
        },
        v);
  }

 private:
  using Reader = bool (*)(Source&, V&, bool);
  template <std::size_t I>
  static bool read_alternative(Source& s, V& v, bool has_content) {
    using A = std::variant_alternative_t<I, V>;
    auto& alt = v.template emplace<I>();
    if constexpr (std::is_empty_v<A>) {
      (void)alt;
      return !has_content || s.read_unit();
    } else {
      if (!has_content) return s.fail(invalid_type(found::kUnitVariant, "newtype variant"));
      return Codec<A>::read(s, alt);
    }
  }
  template <std::size_t... I>
  static constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_alternative<I>...};
  }
  static constexpr auto readers() {
    return make_readers(std::make_index_sequence<std::variant_size_v<V>>{});
  }
};

// ---- built-in codecs

[[nodiscard]] bool read_bool(Source& s, bool& out);
[[nodiscard]] bool read_string(Source& s, std::string& out);
[[nodiscard]] bool read_unsigned(Source& s, uint64_t& out, uint64_t max, std::string_view name);
[[nodiscard]] bool read_signed(Source& s, int64_t& out, int64_t min, int64_t max,
                               std::string_view name);
[[nodiscard]] bool read_f64(Source& s, double& out);
// Opens a list ("a sequence"); then next_element until more is false.
[[nodiscard]] bool begin_list(Source& s);

template <>
struct Codec<bool> {
  static bool read(Source& s, bool& v) { return read_bool(s, v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static constexpr std::string_view name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static bool read(Source& s, I& v) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      if (!read_signed(s, x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                       name())) {
        return false;
      }
      v = static_cast<I>(x);
    } else {
      uint64_t x = 0;
      if (!read_unsigned(s, x, std::numeric_limits<I>::max(), name())) return false;
      v = static_cast<I>(x);
    }
    return true;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Source& s, double& v) { return read_f64(s, v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Source& s, std::string& v) { return read_string(s, v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static bool read(Source& s, Value& v) { return s.read_value(v); }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <>
struct Codec<Content> {
  static bool read(Source& s, Content& v) { return s.read_content(v); }
  static void write(Writer& w, const Content& v) { write_content(w, v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(Source& s, std::optional<X>& v) {
    bool is_null = false;
    if (!s.try_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return Codec<X>::read(s, v.emplace());
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(Source& s, std::vector<X>& v) {
    v.clear();
    if (!begin_list(s)) return false;
    for (;;) {
      bool more = false;
      if (!s.next_element(more)) return false;
      if (!more) return true;
      if (v.size() == Source::kCountAhead) v.reserve(v.size() + s.remaining_elements(v.size()));
      if (!Codec<X>::read(s, v.emplace_back())) return false;
    }
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& x : v)
      Codec<X>::write(w, x);
    w.end_array();
  }
};

// ---- entry points

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
void write(std::string& buf, const T& v) {
  Writer w(buf);
  Codec<T>::write(w, v);
}
template <class T>
[[nodiscard]] std::string to_string(const T& v) {
  std::string s;
  write(s, v);
  return s;
}
// The value as a JSON value (sorted keys; non-finite numbers become null). A generic value field
// nested deeper than the reader's allowance (128 open brackets) cannot be converted and the
// result is then null; wire types never nest that deep.
[[nodiscard]] Value text_to_value(std::string_view compact_json);
template <class T>
[[nodiscard]] Value to_value(const T& v) {
  return text_to_value(to_string(v));
}

template <class T>
[[nodiscard]] Result<T> read_from(Source& s) {
  T v{};
  if (!Codec<T>::read(s, v)) return s.take_error();
  return v;
}
template <class T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  TextSource s(text);
  T v{};
  if (!Codec<T>::read(s, v) || !s.finish()) return s.take_error();
  return v;
}
template <class T>
[[nodiscard]] Result<T> from_bytes(std::span<const uint8_t> bytes) {
  return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <class T>
[[nodiscard]] Result<T> from_bytes(std::span<const std::byte> bytes) {
  return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <class T>
[[nodiscard]] Result<T> from_value(const Value& value) {
  ValueSource s(value);
  return read_from<T>(s);
}
template <class T>
[[nodiscard]] Result<T> from_content(const Content& content) {
  ContentSource s(content);
  return read_from<T>(s);
}
// Parses one JSON text into a JSON value.
[[nodiscard]] inline Result<Value> parse(std::string_view text) {
  return from_text<Value>(text);
}

}  // namespace vornalith::json
