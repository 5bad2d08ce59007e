// Fuzzes the reader of `Control` from text. Whatever reads must write out, read back and write out
// again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vornalith::Control;
  namespace json = vornalith::json;
  const json::Result<Control> read = json::from_bytes<Control>(std::span(data, size));
  if (!read.ok()) return 0;
  const std::string written = json::to_string(read.value());
  const json::Result<Control> again = json::from_text<Control>(written);
  if (!again.ok() || json::to_string(again.value()) != written) std::abort();
  return 0;
}
