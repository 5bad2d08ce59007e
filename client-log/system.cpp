#include "client-log/system.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vornalith::client_log {
namespace {

constexpr const char* kOsRelease = "/etc/os-release";
constexpr const char* kProductName = "/sys/devices/virtual/dmi/id/product_name";

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::optional<std::string> tag_of(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

namespace detail {

std::optional<std::string> pretty_name(std::string_view os_release) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  while (!os_release.empty()) {
    const std::size_t nl = os_release.find('\n');
    std::string_view line = os_release.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kKey)) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && line.front() == '"')
        line.remove_prefix(1);
      while (!line.empty() && line.back() == '"')
        line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    os_release.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && is_space(v.front()))
    v.remove_prefix(1);
  while (!v.empty() && is_space(v.back()))
    v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> locale_tag() {
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::string_view list = language;
    if (auto tag = tag_of(list.substr(0, list.find(':')))) return tag;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return tag_of(value);
  }
  return std::nullopt;
}

}  // namespace detail

namespace system {

Value::Object startup(std::string_view app, std::string_view version) {
  Value::Object fields;
  fields.emplace("arch", kArch);
  if (const std::size_t plus = version.find('+'); plus != std::string_view::npos)
    fields.emplace("commit", version.substr(plus + 1));
  if (auto model = detail::trimmed_file(kProductName)) fields.emplace("deviceModel", *model);
  if (auto locale = detail::locale_tag()) fields.emplace("locale", *locale);
  if (auto release = read_file(kOsRelease))
    if (auto name = detail::pretty_name(*release)) fields.emplace("osVersion", *name);
  fields.emplace("pid", static_cast<std::int64_t>(::getpid()));
  fields.emplace("platform", "linux");
  fields.emplace("product", app);
  return fields;
}

}  // namespace system
}  // namespace vornalith::client_log
