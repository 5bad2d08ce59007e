// The small readers of the line commands: numeric words, bitrates, key chords, and the JSON
// payloads of the desktop's doctor and clipboard replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/doctor.hpp"
#include "proto/input.hpp"
#include "proto/session_records.hpp"

namespace vornalith::kest::commands {

// "missing <name>" without a word; "<name> must be a number" for a word that is not one.
Result<std::int32_t> number_i32(std::optional<std::string_view> word, std::string_view name);
Result<std::uint32_t> number_u32(std::optional<std::string_view> word, std::string_view name);
Result<double> number_f64(std::optional<std::string_view> word, std::string_view name);

// "8M", "500k" or plain bits per second, saturating at both ends.
Result<std::uint64_t> bitrate(std::string_view word);

// For each chord of `rest` (split at white space, names split at every "+"): presses left to
// right, then releases right to left.
std::vector<Input> key_events(std::string_view rest);

Result<Doctor> read_doctor(std::span<const std::uint8_t> bytes);
// None for an empty clipboard (JSON null).
Result<std::optional<Clipboard>> read_clipboard(std::span<const std::uint8_t> bytes);

}  // namespace vornalith::kest::commands
