// The one reading interface that every declared type reads itself from. Three sources implement
// it: JSON text (TextSource, reader.hpp), buffered content and a JSON value (tree_source.hpp).
// Each call reads or inspects the next value; a call that fails returns false and leaves the error
// in the source, and the caller returns false at once (the first error ends the read). Errors that
// the text source reports carry the position where it stopped; the others carry none.
//
// A declared type rarely calls these directly: records, unions and enumerations are declared with
// field and name tables (codec.hpp) whose shared code makes the calls. Custom field hooks use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/json/error.hpp"

namespace vornalith::json {

class Value;
struct Content;
struct UnionInfo;

enum class Compound : uint8_t { object, array };
enum class Accept : uint8_t { object = 1, array = 2, both = 3 };

struct Number {
  enum class Type : uint8_t { u64, i64, f64 };
  Type type = Type::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`": the found-description of a number.
[[nodiscard]] std::string describe(const Number& n);

class Source {
 public:
  enum class Kind : uint8_t { text, content, value };

  explicit Source(Kind kind) : kind_(kind) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] Kind kind() const { return kind_; }

  // is_null is set (and the null consumed) when the next value is null; otherwise nothing is read.
  [[nodiscard]] virtual bool try_null(bool& is_null) = 0;
  [[nodiscard]] virtual bool read_bool(bool& out) = 0;
  // Any number; another kind of value fails with the invalid-type error naming `expecting`.
  [[nodiscard]] virtual bool read_number(Number& out, std::string_view expecting) = 0;
  // The view is valid until the next call on this source.
  [[nodiscard]] virtual bool read_string(std::string_view& out, std::string_view expecting) = 0;
  // Opens an object or an array (as accepted); anything else fails with the invalid-type error.
  [[nodiscard]] virtual bool begin(Compound& kind, std::string_view expecting, Accept accept) = 0;
  // Inside an object: the next key (valid until the next call), or more = false once it closed.
  [[nodiscard]] virtual bool next_key(std::string_view& key, bool& more) = 0;
  // Inside an array: more = true when another element follows, false once it closed.
  [[nodiscard]] virtual bool next_element(bool& more) = 0;
  // Closes the array form of a record after its `fields` fields were read; surplus elements fail
  // by the source's own rule.
  [[nodiscard]] virtual bool end_array_form(std::size_t fields) = 0;
  // Skips the next value whole (text: iteratively and without counting depth).
  [[nodiscard]] virtual bool skip() = 0;
  [[nodiscard]] virtual bool read_value(Value& out) = 0;
  [[nodiscard]] virtual bool read_content(Content& out) = 0;

  // A unit enumeration or externally tagged union: a bare name, or a one-key object (then
  // has_content is set, and the key's value is read next, before end_enum).
  [[nodiscard]] virtual bool begin_enum(std::string_view& name, bool& has_content) = 0;
  // The one key's value of an enumeration object must be unit.
  [[nodiscard]] virtual bool read_unit() = 0;
  [[nodiscard]] virtual bool end_enum() = 0;
  // A union's tag value: a name, or (buffered content only) a variant index.
  [[nodiscard]] virtual bool read_tag(std::string_view& name, uint64_t& index, bool& is_index);

  // Buffered content reads an internally tagged union where it stands instead of buffering it
  // again: finds and reads the tag (index), leaving the object or array as the next value with
  // the tag element passed over. Other sources return handled = false and read nothing.
  [[nodiscard]] virtual bool union_in_place(const UnionInfo& info, std::size_t& index,
                                            bool& handled) {
    (void)info;
    (void)index;
    handled = false;
    return true;
  }

  // Readers that collect an array's elements ask, once they hold kCountAhead of them, how many
  // are still to come (counting the one about to be read, after next_element said more; `read`
  // were read before it), so that their storage is allocated once at its final size instead of
  // growing and moving step by step. 0 when the source cannot tell; an answer is only a hint
  // that never exceeds what the rest of the source could hold, so reading stays the judge.
  static constexpr std::size_t kCountAhead = 1024;
  [[nodiscard]] virtual std::size_t remaining_elements(std::size_t read) {
    (void)read;
    return 0;
  }

  // Records a data error at the current point; always returns false.
  [[nodiscard]] bool fail(std::string message);
  // Takes over an error found elsewhere (a nested source), unchanged.
  [[nodiscard]] bool adopt(Error error);
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] Error take_error() { return std::move(error_); }

 protected:
  // Gives a data error found by the type's code its position, when the source has positions.
  virtual void locate(Error& error) { (void)error; }
  Error error_;

 private:
  Kind kind_;
};

}  // namespace vornalith::json
