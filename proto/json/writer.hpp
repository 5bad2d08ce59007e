// Compact JSON writer: appends one JSON text to a caller's std::string, with no whitespace.
//
// The writer inserts the separators itself: call begin_object/key/<value>/.../end_object and
// begin_array/<value>/.../end_array in document order. It does not check that the calls form a
// valid document; that is the caller's (usually a declared type's) responsibility. Writing never
// fails: strings holding invalid UTF-8 are written with each invalid sequence replaced by U+FFFD,
// and floating-point numbers that are not finite are written as null (they cannot be read back).
// Not thread-safe; one writer per buffer at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornalith::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
  }
  // An object key; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t u);
  void i64(int64_t i);
  void f64(double d);
  // A complete JSON text written as one value, unchanged (the caller vouches for it).
  void raw(std::string_view json);

  [[nodiscard]] std::string& buffer() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Appends s as a quoted JSON string.
void append_string(std::string& out, std::string_view s);
// Appends the floating-point form: 0.0, -0.0, 1.5, 100.0, 1e+16, 1.5e-7; null when not finite.
void append_f64(std::string& out, double d);
[[nodiscard]] std::string format_f64(double d);

}  // namespace vornalith::json
