// The fields of the "Session started." record: the program and the machine it runs on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client-log/value.hpp"

namespace vornalith::client_log {

namespace system {

// arch, commit, deviceModel, locale, osVersion, pid, platform and product; unknown ones absent.
Value::Object startup(std::string_view app, std::string_view version);

}  // namespace system

namespace detail {

// The value of the first line beginning with "PRETTY_NAME=" with double quotes removed from both
// ends, or nothing.
std::optional<std::string> pretty_name(std::string_view os_release);

// The contents of `path` with surrounding whitespace removed, or nothing when it cannot be read.
std::optional<std::string> trimmed_file(const std::filesystem::path& path);

// The first locale set in LANGUAGE, LC_ALL, LC_MESSAGES, LANG as a language tag ("en_US.UTF-8"
// gives "en-US"); nothing for none or for the C locale.
std::optional<std::string> locale_tag();

}  // namespace detail
}  // namespace vornalith::client_log
