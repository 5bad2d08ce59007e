#include "client/config.hpp"
#include "client/detail/text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "base/atomic_file.hpp"
#include "client-log/detail/utf8.hpp"
#include "proto/json/error.hpp"
#include "proto/toml_string.hpp"

namespace vornalith::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigKeys[] = {"cloud",        "token",        "name",
                                            "control",      "shell",        "openh264",
                                            "agent_cursor", "release_host", "video"};
constexpr std::string_view kVideoKeys[] = {"quality", "max_bitrate",     "fps",
                                           "scale",   "encoder_options", "limit_bitrate",
                                           "codec",   "relay",           "limit_fps"};
constexpr mode_t kFileMode = 0600;

// A refusal found while reading the document: its text and the line it points at (0: unknown).
struct Fault {
  std::string text;
  std::size_t line = 0;
};

Fault fault_at(std::string text, const toml::node& node) {
  return Fault{std::move(text), static_cast<std::size_t>(node.source().begin.line)};
}

std::string describe(const toml::node& node) {
  namespace found = json::found;
  if (auto* s = node.as_string()) return found::string(s->get());
  if (auto* i = node.as_integer()) {
    return i->get() < 0 ? found::signed_integer(i->get())
                        : found::unsigned_integer(static_cast<std::uint64_t>(i->get()));
  }
  if (auto* f = node.as_floating_point()) return found::floating(f->get());
  if (auto* b = node.as_boolean()) return found::boolean(b->get());
  if (node.is_table()) return std::string(found::kMap);
  if (node.is_array()) return std::string(found::kSequence);
  return "datetime";
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string text = "unknown field `";
  text.append(key);
  text.append("`, expected one of ");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append("`").append(keys[i]).append("`");
  }
  return text;
}

std::optional<Fault> read_string(const toml::node& node, std::string& out) {
  auto* s = node.as_string();
  if (s == nullptr) return fault_at(json::invalid_type(describe(node), "a string"), node);
  out = s->get();
  return std::nullopt;
}

std::optional<Fault> read_bool(const toml::node& node, bool& out) {
  auto* b = node.as_boolean();
  if (b == nullptr) return fault_at(json::invalid_type(describe(node), "a boolean"), node);
  out = b->get();
  return std::nullopt;
}

template <class U>
std::optional<Fault> read_unsigned(const toml::node& node, U& out) {
  constexpr std::string_view kName = sizeof(U) == 4 ? "u32" : "u64";
  auto* i = node.as_integer();
  if (i == nullptr) return fault_at(json::invalid_type(describe(node), kName), node);
  std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return fault_at(json::invalid_value(describe(node), kName), node);
  }
  out = static_cast<U>(v);
  return std::nullopt;
}

std::optional<Fault> read_float(const toml::node& node, double& out) {
  if (auto* f = node.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  if (auto* i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  return fault_at(json::invalid_type(describe(node), "f64"), node);
}

std::optional<Fault> from_name_error(const TomlNameError& e) {
  return Fault{e.text, static_cast<std::size_t>(e.source.begin.line)};
}

std::optional<Fault> read_video(const toml::node& node, VideoConfig& video) {
  auto* table = node.as_table();
  if (table == nullptr) {
    return fault_at(json::invalid_type(describe(node), "struct VideoConfig"), node);
  }
  for (auto&& [key, value] : *table) {
    std::string_view k = key.str();
    std::optional<Fault> fault;
    if (k == "quality") {
      fault = read_unsigned(value, video.quality);
    } else if (k == "max_bitrate") {
      fault = read_unsigned(value, video.max_bitrate);
    } else if (k == "fps") {
      fault = read_unsigned(value, video.fps);
    } else if (k == "scale") {
      fault = read_float(value, video.scale);
    } else if (k == "encoder_options") {
      fault = read_string(value, video.encoder_options);
    } else if (k == "limit_bitrate") {
      fault = read_unsigned(value, video.limit_bitrate);
    } else if (k == "codec") {
      if (auto e = read_codec_toml(&value, video.codec)) fault = from_name_error(*e);
    } else if (k == "relay") {
      fault = read_bool(value, video.relay);
    } else if (k == "limit_fps") {
      fault = read_unsigned(value, video.limit_fps.emplace());
    } else {
      return Fault{unknown_field(k, kVideoKeys), static_cast<std::size_t>(key.source().begin.line)};
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

std::optional<Fault> read_config(const toml::table& table, Config& config) {
  for (auto&& [key, value] : table) {
    std::string_view k = key.str();
    std::optional<Fault> fault;
    if (k == "cloud") {
      fault = read_string(value, config.cloud);
    } else if (k == "token") {
      fault = read_string(value, config.token);
    } else if (k == "name") {
      fault = read_string(value, config.name);
    } else if (k == "control") {
      fault = read_bool(value, config.control);
    } else if (k == "shell") {
      fault = read_bool(value, config.shell);
    } else if (k == "openh264") {
      fault = read_bool(value, config.openh264);
    } else if (k == "release_host") {
      fault = read_string(value, config.release_host.emplace());
    } else if (k == "agent_cursor") {
      if (auto e = bridge::read_agent_cursor_toml(&value, config.agent_cursor)) {
        fault = from_name_error(*e);
      }
    } else if (k == "video") {
      fault = read_video(value, config.video);
    } else {
      return Fault{unknown_field(k, kConfigKeys),
                   static_cast<std::size_t>(key.source().begin.line)};
    }
    if (fault) return fault;
  }
  return std::nullopt;
}

void append_toml_float(std::string& out, double value) {
  if (value != value) {
    out.append("nan");
    return;
  }
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  out.append(text);
  if (text.find_first_of(".eni") == std::string_view::npos) out.append(".0");
}

}  // namespace

namespace config {

std::string host_name() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return client_log::detail::valid_utf8(u.nodename);
}

std::optional<fs::path> config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    fs::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config";
  }
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir) / ".config";
  }
  return std::nullopt;
}

fs::path default_path() {
  return config_dir().value_or(fs::path(".")) / "vornalith" / "client.toml";
}

}  // namespace config

Config Config::defaults() {
  Config config;
  config.name = config::host_name();
  return config;
}

Result<Config> Config::load(const fs::path& path) {
  std::string context = "read " + path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT) return Config::defaults();
    return detail::os_error(code).context(context);
  }
  std::string text;
  for (;;) {
    char chunk[8192];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return detail::os_error(code).context(context);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!detail::is_utf8(text)) return Error("stream did not contain valid UTF-8").context(context);

  Config config = Config::defaults();
  std::optional<Fault> fault;
  try {
    toml::table table = toml::parse(text);
    fault = read_config(table, config);
  } catch (const toml::parse_error& e) {
    fault = Fault{std::string(e.description()), static_cast<std::size_t>(e.source().begin.line)};
  }
  if (fault) {
    if (fault->line > 0) context += ", line " + std::to_string(fault->line);
    return Error(fault->text).context(context);
  }
  return config;
}

Result<std::string> Config::to_toml() const {
  for (auto [key, value] :
       {std::pair<std::string_view, std::uint64_t>{"max_bitrate", video.max_bitrate},
        {"limit_bitrate", video.limit_bitrate}}) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(std::string(key) + ": " + std::to_string(value) +
                   " is too large for a TOML integer");
    }
  }
  std::string out;
  auto line_string = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(" = ");
    append_toml_string(out, value);
    out.push_back('\n');
  };
  auto line_bool = [&out](std::string_view key, bool value) {
    out.append(key).append(value ? " = true\n" : " = false\n");
  };
  auto line_number = [&out](std::string_view key, std::uint64_t value) {
    out.append(key).append(" = ").append(std::to_string(value)).push_back('\n');
  };
  line_string("cloud", cloud);
  line_string("token", token);
  line_string("name", name);
  line_bool("control", control);
  line_bool("shell", shell);
  line_bool("openh264", openh264);
  bridge::write_agent_cursor_toml(out, agent_cursor);
  if (release_host) line_string("release_host", *release_host);
  out.append("\n[video]\n");
  line_number("quality", video.quality);
  line_number("max_bitrate", video.max_bitrate);
  line_number("fps", video.fps);
  out.append("scale = ");
  append_toml_float(out, video.scale);
  out.push_back('\n');
  line_string("encoder_options", video.encoder_options);
  line_number("limit_bitrate", video.limit_bitrate);
  write_codec_toml(out, video.codec);
  line_bool("relay", video.relay);
  return out;
}

std::optional<Error> Config::save(const fs::path& path) const {
  if (path.empty() || !path.has_filename()) return Error("config path has no directory");
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return detail::os_error(ec.value());
  }
  auto rendered = to_toml();
  if (!rendered.ok()) return rendered.error();
  const std::string& text = rendered.value();
  // The temporary file of earlier versions, left by a process of this id that did not finish.
  fs::path leftover = path;
  leftover.replace_extension("toml." + std::to_string(getpid()));
  ::unlink(leftover.c_str());
  auto written = base::write_file_atomically(path, text, {.mode = kFileMode});
  if (!written.ok()) return written.error().context("write " + path.string());
  return std::nullopt;
}

}  // namespace vornalith::client
