#include "kest/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <toml++/toml.h>

#include "base/atomic_file.hpp"
#include "kest/detail/text.hpp"
#include "proto/toml_string.hpp"

namespace vornalith::kest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "kest.toml";
constexpr std::string_view kServiceConfig = "client.toml";
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kNotSignedIn =
    "not signed in; run `kest pair <code> --cloud <url>` or `kest login --cloud <url>`";

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return std::string(url);
}

std::string describe(const toml::node& node) {
  if (node.is_integer()) return "integer";
  if (node.is_floating_point()) return "floating point";
  if (node.is_boolean()) return "boolean";
  if (node.is_table()) return "table";
  if (node.is_array()) return "array";
  return "datetime";
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return detail::os_error(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return detail::os_error(code);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !detail::is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

fs::path config_dir(const Environment& environment) {
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "vornalith";
  }
  if (auto home = environment("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "vornalith";
  }
  return fs::path(".") / "vornalith";
}

std::string to_toml(const Config& config) {
  std::string out = "cloud = ";
  append_toml_string(out, config.cloud);
  out.append("\ntoken = ");
  append_toml_string(out, config.token);
  out.push_back('\n');
  return out;
}

Result<Config> from_toml(std::string_view text) {
  toml::table table;
  try {
    // toml++ refuses a repeated key itself.
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(std::string(e.description()) + " at line " +
                 std::to_string(e.source().begin.line) + " column " +
                 std::to_string(e.source().begin.column));
  }
  Config config;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"cloud", &config.cloud},
                             {"token", &config.token}}) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return Error("missing field `" + std::string(key) + "`");
    const auto* value = node->as_string();
    if (value == nullptr) {
      return Error("invalid type: " + describe(*node) + ", expected a string for key `" +
                   std::string(key) + "`");
    }
    *target = value->get();
  }
  return config;
}

std::optional<Error> save(const Config& config, const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return detail::os_error(ec.value());
  auto written =
      base::write_file_atomically(directory / kFileName, to_toml(config), {.mode = kFileMode});
  if (!written.ok()) return written.error();
  return std::nullopt;
}

Result<Source> desktops(const std::optional<fs::path>& local, const Environment& environment) {
  if (local) {
    if (!local->empty()) return Source(LocalSource{*local});
    return Source(LocalSource{config_dir(environment) / kServiceConfig});
  }
  Config config;
  auto text = read_file(config_dir(environment) / kFileName);
  if (text.ok() && detail::is_utf8(text.value())) {
    auto parsed = from_toml(text.value());
    if (!parsed.ok()) return parsed.error();
    config = std::move(parsed).value();
  }
  auto token = environment("VORNALITH_TOKEN");
  auto cloud = environment("VORNALITH_CLOUD");
  if (cloud) {
    if (!token && !config.token.empty() && trim_slashes(config.cloud) != trim_slashes(*cloud)) {
      return Error("the saved sign-in is for " + config.cloud + ", not " + *cloud +
                   "; set VORNALITH_TOKEN to a token of " + *cloud + " along with VORNALITH_CLOUD");
    }
    config.cloud = *cloud;
  }
  if (token) config.token = *token;
  if (config.token.empty()) return Error(std::string(kNotSignedIn));
  return Source(CloudSource{config.cloud, config.token});
}

}  // namespace vornalith::kest
