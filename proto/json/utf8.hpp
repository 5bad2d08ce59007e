// UTF-8: the one decoder of the code base. The JSON reader and writer, the log's redaction and
// cuts, and peers' texts (TURN realms, HTTP and signalling errors) all check and repair UTF-8
// through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornalith::utf8 {

// The well-formed sequence at s[i], or why there is none.
struct Sequence {
  // Its length in bytes (1 to 4); 0 when ill-formed.
  std::size_t length = 0;
  // When ill-formed: the offset from i of the first byte that breaks it (0 for a byte that can't
  // start a sequence; s.size() - i when the text ends inside it). It is also the length of the
  // maximal ill-formed subpart (at least one byte), which one U+FFFD replaces.
  std::size_t broken_at = 0;
};

// Checks the sequence starting at s[i] (i < s.size()). Surrogates and code points above U+10FFFF
// are ill-formed (RFC 3629).
Sequence sequence(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, std::uint32_t code_point);

// `s` with every maximal ill-formed subpart replaced by one U+FFFD (Unicode 3.9, "substitution of
// maximal subparts").
std::string lossy(std::string_view s);

// Whether all of `s` is well-formed.
bool valid(std::string_view s);

// Number of scalar values of well-formed `s`.
std::size_t length(std::string_view s);

// Byte offset just past the first `chars` scalar values of well-formed `s` (its size when shorter).
std::size_t prefix(std::string_view s, std::size_t chars);

}  // namespace vornalith::utf8
