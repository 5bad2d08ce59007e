// Redaction of arbitrary bytes: never crashes, always gives valid UTF-8 within the limit, and the
// record built around it has no raw control character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client-log/detail/utf8.hpp"
#include "client-log/record.hpp"

using namespace vornalith::client_log;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] * 4u;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = record::redact(text, limit);
  if (detail::valid_utf8(out) != out) std::abort();
  const std::size_t suffix_only = 32;  // " [+N chars]" alone when the limit is tiny
  if (detail::utf8_length(out) > std::max(limit, suffix_only)) std::abort();

  const Record r =
      record::record(kCritical, text, text, text,
                     {{"s", std::string(text)}, {"error", std::string(text)}}, "v", "s");
  if (!r.line.ends_with("}\n") || !r.key) std::abort();
  for (std::size_t i = 0; i + 1 < r.line.size(); ++i)
    if (static_cast<unsigned char>(r.line[i]) < 0x20) std::abort();
  return 0;
}
