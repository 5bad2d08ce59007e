// OpenH264 provisioning: one pinned release of the codec vendor's prebuilt library, downloaded
// into the user's cache when the bridge may, checked by SHA-256, and loaded once per process for
// the "openh264" encoder and the encoder probe.
//
// The library is loaded from the very bytes whose digest was checked (through an anonymous memory
// file), so a file swapped on disk between the check and the load is never run. Its version is
// read after loading and decides the record layout the encoder uses; a version whose layout is not
// known is refused.
//
// Thread-safety: prepare() runs once on the bridge's main thread before any other thread starts.
// library() may be called from any thread; the first caller loads, the others wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vornalith::bridge::openh264 {

// The whole download, retries and pauses included.
inline constexpr std::chrono::seconds kFetchDeadline{30};
inline constexpr std::chrono::seconds kRetryPause{2};
inline constexpr int kFetchAttempts = 3;
inline constexpr std::chrono::seconds kConnectTimeLimit{5};
// The compressed release is under 1 MiB and the library under 2 MiB; anything far larger is not it.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxLibraryBytes = std::size_t{64} << 20;

// Which release is fetched and trusted. The build sets the defaults; tests point them elsewhere.
struct Release {
  // Scheme and host (and port); the download is base_url + "/" + file_name + ".bz2".
  std::string base_url;
  std::string file_name;
  // 64 lower-case hexadecimal digits each; empty when the build knows none.
  std::string download_sha256;
  std::string library_sha256;
  // PEM file of the certificates to trust for the download; empty: the system's trust store.
  std::string ca_file;
};

// The build's release.
Release default_release();
// Replaces the release this process uses; only before prepare() and the first library() call.
void use_release(Release release);
const Release& release();

// Record layouts of the library's encoder interface that this program knows.
enum class Layout {
  kV2_3,  // layer records without PSNR values (releases 2.3.x)
  kV2_6,  // layer records ending in three PSNR values (releases 2.6.x)
};

// One loaded library, never unloaded.
class Library {
 public:
  Library(void* handle, unsigned major, unsigned minor, unsigned revision, Layout layout)
      : handle_(handle), major_(major), minor_(minor), revision_(revision), layout_(layout) {}

  // The exported function `name`, or the dynamic loader's error.
  Result<void*> symbol(const char* name) const;
  Layout layout() const { return layout_; }
  std::string version() const;

 private:
  void* handle_;
  unsigned major_, minor_, revision_;
  Layout layout_;
};

// Once per process, before anything is served: records whether OpenH264 is enabled at all and,
// when both switches are on and nothing trustworthy is cached, downloads the release. Never fails;
// failures are reported on standard error as "OpenH264 unavailable: ...".
void prepare(bool enabled, bool download);

// The cached library's path for `file_name`: the user's cache folder, "vornalith", the name.
std::optional<std::filesystem::path> path(std::string_view file_name);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);

// GET `url` with the deadline, pauses and attempt budget above; the body, or the last error.
Result<std::string> fetch(const std::string& url, const std::string& ca_file = {});

// Downloads, checks and installs `release` at `cache_path` unless a file with the library's digest
// is already there. Succeeds with true when it downloaded.
Result<bool> install(const Release& release, const std::filesystem::path& cache_path);

// Reads `file` (when it is there), checks it against `expected_sha256`, loads it from a memory
// copy of the checked bytes and reads its version. Nothing (with a report on standard error when
// the file is there but wrong) when it cannot be used.
std::optional<Library> load(const std::filesystem::path& file, std::string_view expected_sha256);

// The process's library: loaded on the first call, when prepare() enabled OpenH264.
const Library* library();

}  // namespace vornalith::bridge::openh264
