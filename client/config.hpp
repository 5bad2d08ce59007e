// client.toml, the desktop service's one configuration file: the cloud it joined, its desktop
// token, its name, what it offers viewers and the defaults and ceilings of its video streams.
//
// Loading is strict: an unknown key or a value of the wrong type or range refuses the whole file,
// naming the line. Saving writes the whole record anew through a temporary file beside it (mode
// 0600, flushed, renamed over the old one), so a reader sees the old file or the new one, never a
// mix. Both block on file I/O; no locks, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "proto/bridge/permission.hpp"
#include "proto/codec.hpp"

namespace vornalith::client {

// The default stream settings and their ceilings. Ranges are not checked here: the stream setup
// bounds what it uses.
struct VideoConfig {
  std::uint32_t quality = 70;
  std::uint64_t max_bitrate = 20'000'000;
  std::uint32_t fps = 0;
  double scale = 1.0;
  std::string encoder_options;
  std::uint64_t limit_bitrate = 100'000'000;
  std::optional<Codec> codec;
  bool relay = false;
  // Read and kept, never written back; nothing consults it.
  std::optional<std::uint32_t> limit_fps;

  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct Config {
  std::string cloud;
  // Empty: not joined to a cloud.
  std::string token;
  std::string name;
  bool control = true;
  bool shell = true;
  bool openh264 = true;
  bridge::AgentCursor agent_cursor = bridge::AgentCursor::retro;
  VideoConfig video;
  // Where updates come from; none: the release host this program was built with.
  std::optional<std::string> release_host;

  // Every default, the name being this computer's host name (asked for on each call).
  static Config defaults();

  // The file at `path`; the defaults when it does not exist. Errors: "read <path>" over the
  // operating system's error, or "read <path>, line <n>" over the TOML reader's.
  static Result<Config> load(const std::filesystem::path& path);

  // Writes the whole record to `path`, creating missing folders. Errors: "config path has no
  // directory", the folder's creation error, or "write <path>" over the operating system's error
  // (the earlier file is then intact).
  [[nodiscard]] std::optional<Error> save(const std::filesystem::path& path) const;

  // The TOML text that save writes; refuses a number that a TOML integer cannot hold.
  Result<std::string> to_toml() const;

  friend bool operator==(const Config&, const Config&) = default;
};

namespace config {

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, else the user database's home/.config,
// else "."; then vornalith/client.toml.
std::filesystem::path default_path();

// The user configuration directory of default_path(), or none.
std::optional<std::filesystem::path> config_dir();

// This computer's node name, invalid UTF-8 replaced.
std::string host_name();

}  // namespace config
}  // namespace vornalith::client
