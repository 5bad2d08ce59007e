// Log records: one event (level, scope, message, source, fields) as one line of compact JSON, with
// its fields cleaned and its free text redacted, plus the deduplication key of critical events.
//
// Pure computation apart from the clock and the random source; every function is safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client-log/redact.hpp"
#include "client-log/value.hpp"

namespace vornalith::client_log {

// 0 critical, 1 error, 2 warn, 3 info.
using Level = std::uint8_t;
inline constexpr Level kCritical = 0;
inline constexpr Level kError = 1;
inline constexpr Level kWarn = 2;
inline constexpr Level kInfo = 3;

struct Record {
  std::string line;                // the JSON object and "\n"
  std::optional<std::string> key;  // deduplication key, level 0 only
};

namespace record {

inline constexpr std::size_t kMessageLimit = 200;
inline constexpr std::size_t kSourceLimit = 400;
inline constexpr std::size_t kStringLimit = 400;
inline constexpr std::size_t kErrorNameLimit = 80;
inline constexpr std::size_t kErrorMessageLimit = 600;
inline constexpr std::size_t kErrorStackLimit = 4000;
inline constexpr std::size_t kErrorCodeLimit = 80;
inline constexpr std::size_t kArrayItems = 20;
inline constexpr std::size_t kCauseLevels = 5;
inline constexpr std::size_t kScopeBytes = 48;

// Builds the record at the current time. Never fails.
Record record(Level level, std::string_view scope, std::string_view message,
              std::string_view source, Value::Object fields, std::string_view version,
              std::string_view session);

// Same, at the given time (for tests and for callers that already read the clock).
Record record_at(std::chrono::system_clock::time_point now, Level level, std::string_view scope,
                 std::string_view message, std::string_view source, Value::Object fields,
                 std::string_view version, std::string_view session);

// {"message", "name", "stack"} of `error`: the stack is "name: message" and one
// "\nCaused by: cause" per cause, outermost first. Not cut here.
Value error_value(std::string_view name, const Error& error);

// A fresh session id: 32 lower-case hexadecimal digits, different on every call.
std::string id();

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; times before 1970 give the epoch.
std::string time_stamp(std::chrono::system_clock::time_point t);
// YYYY-MM-DDTHH-MM-SSZ in UTC, for file names.
std::string file_stamp(std::chrono::system_clock::time_point t);

}  // namespace record

namespace detail {

// The cleaned value of field `key`, or nothing when the field is dropped.
std::optional<Value> sanitize(std::string_view key, const Value& value);
// An array item: strings redacted, null, booleans and numbers kept, anything else dropped.
std::optional<Value> sanitize_primitive(const Value& value);
// Keys that must never be written: credentials and content that may hold personal data.
bool is_private_key(std::string_view key);
// Runs of [A-Za-z0-9_-] that contain a digit become "#".
std::string mask_numbers(std::string_view text);
// `scope` when it is a valid area word, else "app".
std::string_view checked_scope(std::string_view scope);

}  // namespace detail
}  // namespace vornalith::client_log
