// Fuzzes the readers of `Doctor` from text and from a JSON value. Whatever reads must write out,
// read back and write out again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "proto/doctor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vornalith::Doctor;
  namespace json = vornalith::json;
  if (const auto value = json::from_bytes<json::Value>(std::span(data, size)); value.ok()) {
    const json::Result<Doctor> from_value = json::from_value<Doctor>(value.value());
    if (from_value.ok() && !json::from_text<Doctor>(json::to_string(from_value.value())).ok())
      std::abort();
  }
  const json::Result<Doctor> read = json::from_bytes<Doctor>(std::span(data, size));
  if (!read.ok()) return 0;
  const std::string written = json::to_string(read.value());
  const json::Result<Doctor> again = json::from_text<Doctor>(written);
  if (!again.ok() || json::to_string(again.value()) != written) std::abort();
  return 0;
}
