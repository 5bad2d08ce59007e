// Where `kest` keeps its sign-in (`kest.toml`) and where it reaches desktops from.
//
// `kest.toml` lies in the per-user configuration folder `vornalith` and holds the cloud URL and
// the controller token that `pair` or `login` got. It holds a secret: it is written with mode
// 0600 to a temporary file beside it, flushed to disk and renamed over the old one, so that it is
// never seen half-written, truncated or with an older, wider mode.
//
// Plain blocking file and environment access; no shared state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace vornalith::kest {

struct Config {
  std::string cloud;
  std::string token;
  friend bool operator==(const Config&, const Config&) = default;
};

// The desktops of a cloud, reached with a bearer token.
struct CloudSource {
  std::string url;
  std::string token;
  friend bool operator==(const CloudSource&, const CloudSource&) = default;
};

// The one desktop of the service that runs for `config`, through its local socket.
struct LocalSource {
  std::filesystem::path config;
  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

using Source = std::variant<CloudSource, LocalSource>;

// Reads an environment variable; none when unset or not valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// $XDG_CONFIG_HOME/vornalith when that is absolute, else $HOME/.config/vornalith, else
// ./vornalith.
std::filesystem::path config_dir(const Environment& environment = process_environment());

// The TOML text of `config`: `cloud`, then `token`.
std::string to_toml(const Config& config);
// Both keys required, other keys ignored, a repeated key refused.
Result<Config> from_toml(std::string_view text);

// Writes kest.toml in `directory` (config_dir() by default), creating the folder when missing.
[[nodiscard]] std::optional<Error> save(const Config& config,
                                        const std::filesystem::path& directory = config_dir());

// The desktop source for the three-state --local value, from kest.toml in `directory` and the
// variables VORNALITH_TOKEN and VORNALITH_CLOUD.
Result<Source> desktops(const std::optional<std::filesystem::path>& local,
                        const Environment& environment = process_environment());

}  // namespace vornalith::kest
