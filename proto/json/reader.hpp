// The text reader: a strict pull lexer over one complete JSON text, as a Source.
//
// Whitespace is space, tab, line feed and carriage return only. Strings must be valid UTF-8 and
// their \u escapes well-paired surrogates; raw control bytes fail. Nesting that the reader decodes
// is limited (kMaxNesting); a value that a record skips is checked for well-formedness
// iteratively, at any depth. Every error the reader finds itself carries " at line L column C".
// The source borrows the text; it must outlive the reader. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/json/source.hpp"

namespace vornalith::json {

class TextSource final : public Source {
 public:
  // At most this many arrays and objects may be open at once; one more bracket fails.
  static constexpr int kMaxNesting = 128;
  // Each "[" or "{" decoded takes one from the allowance; reaching 0 fails.
  static constexpr int kDepthAllowance = kMaxNesting + 1;

  explicit TextSource(std::string_view text) : Source(Kind::text), text_(text) {}

  // After the value: only whitespace may follow.
  [[nodiscard]] bool finish();

  bool try_null(bool& is_null) override;
  bool read_bool(bool& out) override;
  bool read_number(Number& out, std::string_view expecting) override;
  bool read_string(std::string_view& out, std::string_view expecting) override;
  bool begin(Compound& kind, std::string_view expecting, Accept accept) override;
  bool next_key(std::string_view& key, bool& more) override;
  bool next_element(bool& more) override;
  bool end_array_form(std::size_t fields) override;
  bool skip() override;
  bool read_value(Value& out) override;
  bool read_content(Content& out) override;
  bool begin_enum(std::string_view& name, bool& has_content) override;
  bool read_unit() override;
  bool end_enum() override;
  // Counts the rest of the array ahead, lexing only; arrays of kCountAhead elements or more that
  // the count passes over are remembered, so that no text is counted twice.
  std::size_t remaining_elements(std::size_t read) override;

 protected:
  void locate(Error& error) override;

 private:
  [[nodiscard]] int peek() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  void skip_whitespace();
  // Whitespace, then the ":" after a key when one is pending, then whitespace again; fails at
  // the end of the text ("EOF while parsing a value").
  [[nodiscard]] bool value_start();
  [[nodiscard]] bool parse_string(std::string_view& out, bool decode);
  [[nodiscard]] bool parse_number(Number& out);
  [[nodiscard]] bool parse_literal(std::string_view rest);
  // `integral`: no fraction and no exponent.
  [[nodiscard]] bool skip_number(bool& integral);
  template <class Node>
  [[nodiscard]] bool parse_tree(Node& out);
  [[nodiscard]] bool open();
  void close();
  // The invalid-type error for the value at hand (parsed to describe it), or the syntax error
  // when no value starts there.
  [[nodiscard]] bool invalid_here(std::string_view expecting);
  // Errors about the byte at hand (the peeked one), or about the last byte consumed.
  [[nodiscard]] bool syntax_at_peek(std::string_view message);
  [[nodiscard]] bool syntax_at_last(std::string_view message);
  void set_position(Error& error, std::size_t end) const;
  [[nodiscard]] bool fail_at(std::size_t end, ErrorClass cls, std::string_view message);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthAllowance;
  bool key_pending_ = false;
  // Per open compound (indexed by nesting): whether no element or entry was read yet, and where
  // its bracket stands.
  std::array<bool, kDepthAllowance> first_{};
  std::array<std::size_t, kDepthAllowance> opened_at_{};
  // Element counts of large arrays met while counting ahead, by the position of their bracket.
  std::unordered_map<std::size_t, std::size_t> counted_;
  std::string scratch_;
};

}  // namespace vornalith::json
