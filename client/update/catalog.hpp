// The release catalog: which release is the newest on a channel, its version order, the archive
// for this platform, and its download, checked against the catalog's SHA-256.
//
// Every call is a task of the caller's runtime; the downloads run on the HTTP client's threads.
// No shared state.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-log/error.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::client::update {

inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kAssetName = "vornalith-x86_64-unknown-linux-gnu.zip";
// Where releases come from unless client.toml's `release_host` says otherwise.
inline constexpr std::string_view kDefaultReleaseHost = "https://releases.vornalith.com";
// A whole archive download, from the request to its last byte.
inline constexpr std::chrono::seconds kDownloadTimeLimit{900};
// The catalog is a few hundred bytes; anything near this is not a catalog.
inline constexpr std::size_t kCatalogSizeLimit = 1024 * 1024;
// Far above a release's three programs; a larger download is refused as it arrives.
inline constexpr std::size_t kArchiveSizeLimit = 512 * 1024 * 1024;

struct Asset {
  std::string name;
  std::string sha256;
  std::string url;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Catalog {
  std::string version;
  std::vector<Asset> assets;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// A release version: dot-separated numbers, optionally followed by "-nightly.<number>". Newer is
// greater; a release is newer than every nightly of the same numbers.
struct Version {
  std::vector<std::uint64_t> base;
  std::optional<std::uint64_t> nightly;
  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// None when `text` is not a release version.
std::optional<Version> parse(std::string_view text);

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// <host>/vornalith/channels/stable.json
std::string catalog_url(std::string_view release_host);

// The catalog of the stable channel. Errors under "read the release catalog".
boost::asio::awaitable<Result<Catalog>> catalog(std::string release_host);

// The catalog's version, parsed; "the release catalog names no version: <quoted>" otherwise.
Result<Version> catalog_version(const Catalog& catalog);

// Whether `version` is newer than this program's own.
bool newer(const Version& version);

// The first asset named kAssetName; "the release has no <name>" without one.
Result<Asset> pick(const Catalog& catalog);

// Downloads the asset into `file` (an open, empty, writable descriptor), hashing it on the way;
// prints "Downloading vornalith <version>…" first. Errors: the transfer's, a non-success status,
// the size cap, or "<name> does not match the catalog's checksum". The file's content is only to
// be used after success.
boost::asio::awaitable<std::optional<Error>> fetch(const Catalog& catalog, const Asset& asset,
                                                   int file);

}  // namespace vornalith::client::update

template <>
struct vornalith::json::Codec<vornalith::client::update::Asset>
    : vornalith::json::Record<vornalith::client::update::Asset> {
  using Asset = vornalith::client::update::Asset;
  static constexpr std::string_view kExpecting = "struct Asset";
  static constexpr json::Field kFields[] = {
      json::field<&Asset::name>("name"),
      json::field<&Asset::sha256>("sha256"),
      json::field<&Asset::url>("url"),
  };
};

template <>
struct vornalith::json::Codec<vornalith::client::update::Catalog>
    : vornalith::json::Record<vornalith::client::update::Catalog> {
  using Catalog = vornalith::client::update::Catalog;
  static constexpr std::string_view kExpecting = "struct Catalog";
  static constexpr json::Field kFields[] = {
      json::field<&Catalog::version>("version"),
      json::field<&Catalog::assets>("assets"),
  };
};
