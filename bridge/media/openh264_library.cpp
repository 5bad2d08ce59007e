#include "bridge/media/openh264_library.hpp"

#include <bzlib.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

// The build's release; a packager sets these with the CMake cache variables of the same names.
#ifndef VORNALITH_OPENH264_BASE_URL
#define VORNALITH_OPENH264_BASE_URL "https://ciscobinary.openh264.org"
#endif
#ifndef VORNALITH_OPENH264_FILE
#define VORNALITH_OPENH264_FILE "libopenh264-2.6.0-linux64.8.so"
#endif
#ifndef VORNALITH_OPENH264_DOWNLOAD_SHA256
#define VORNALITH_OPENH264_DOWNLOAD_SHA256 ""
#endif
#ifndef VORNALITH_OPENH264_LIBRARY_SHA256
#define VORNALITH_OPENH264_LIBRARY_SHA256 ""
#endif

namespace vornalith::bridge::openh264 {

namespace {

constexpr std::string_view kUnavailable = "OpenH264 unavailable: ";
constexpr std::string_view kDownloading =
    "Downloading the OpenH264 Video Codec provided by Cisco Systems, Inc.";
constexpr std::size_t kReadChunk = 1 << 16;

// Once-only process state: whether OpenH264 is enabled (fixed by the first of prepare() and
// library()), the release in use and the loaded library.
std::mutex g_release_mutex;
std::optional<Release> g_release;
std::once_flag g_enabled_once;
bool g_enabled = false;
std::once_flag g_library_once;
std::optional<Library> g_library;

void report(std::string_view text) {
  std::string line(kUnavailable);
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// The whole file, when it can be opened; an error when it is larger than `limit`.
std::optional<Result<std::string>> read_file(const std::filesystem::path& file, std::size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Result<std::string>(Error("read " + file.string() + ": " + std::strerror(err)));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return Result<std::string>(
          Error(file.string() + " is larger than " + std::to_string(limit) + " bytes"));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Result<std::string>(std::move(bytes));
}

std::string join_url(std::string_view base, std::string_view file) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += file;
  url += ".bz2";
  return url;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Body {
  std::string bytes;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kMaxDownloadBytes) {
    body->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  body->bytes.append(data, n);
  return n;
}

struct Attempt {
  Result<std::string> body;
  long status = 0;  // set when the failure was an HTTP status
};

Attempt attempt(const std::string& url, const std::string& ca_file,
                std::chrono::milliseconds left) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return {Error("the HTTP client cannot start")};
  Body body;
  CURL* e = curl.get();
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  // curl reads 0 as "no limit": a spent deadline still gets the smallest one.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeLimit).count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDownloadBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(e);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return {Error(url + " is larger than " + std::to_string(kMaxDownloadBytes) + " bytes")};
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = message[0] ? message : curl_easy_strerror(rc);
    return {Error("GET " + url + ": " + text)};
  }
  if (status >= 400) return {Error(url + " answered " + std::to_string(status)), status};
  return {std::move(body.bytes)};
}

Result<std::string> bunzip(const std::string& compressed) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return Error("bzip2: cannot start decompressing");
  std::string out;
  std::string chunk(kReadChunk, '\0');
  s.next_in = const_cast<char*>(compressed.data());
  s.avail_in = static_cast<unsigned>(compressed.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<unsigned>(chunk.size());
    rc = BZ2_bzDecompress(&s);
    out.append(chunk.data(), chunk.size() - s.avail_out);
    if (out.size() > kMaxLibraryBytes) {
      BZ2_bzDecompressEnd(&s);
      return Error("bzip2: the library is larger than " + std::to_string(kMaxLibraryBytes) +
                   " bytes");
    }
    if (rc == BZ_OK && s.avail_in == 0 && s.avail_out != 0) {
      BZ2_bzDecompressEnd(&s);
      return Error("bzip2: the data ends early");
    }
  }
  BZ2_bzDecompressEnd(&s);
  if (rc != BZ_STREAM_END) return Error("bzip2: invalid data (" + std::to_string(rc) + ")");
  return out;
}

Error file_error(std::string_view what, const std::filesystem::path& file, int err) {
  return Error(std::string(what) + " " + file.string() + ": " + std::strerror(err));
}

// Writes `bytes` to `temp`, syncs it, renames it onto `target` and syncs the folder, so that the
// cache path holds either its old content or the whole new file.
Result<bool> write_atomically(const std::filesystem::path& temp,
                              const std::filesystem::path& target, const std::string& bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return file_error("create", temp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return file_error("write", temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return file_error("sync", temp, err);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) return file_error("rename", temp, errno);
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

struct CodecVersion {
  unsigned major, minor, revision, reserved;
};

std::optional<Layout> layout_of(unsigned major, unsigned minor) {
  if (major == 2 && minor == 3) return Layout::kV2_3;
  if (major == 2 && minor == 6) return Layout::kV2_6;
  return std::nullopt;
}

}  // namespace

Release default_release() {
  return Release{VORNALITH_OPENH264_BASE_URL, VORNALITH_OPENH264_FILE,
                 VORNALITH_OPENH264_DOWNLOAD_SHA256, VORNALITH_OPENH264_LIBRARY_SHA256, ""};
}

void use_release(Release r) {
  std::lock_guard lock(g_release_mutex);
  g_release = std::move(r);
}

const Release& release() {
  std::lock_guard lock(g_release_mutex);
  if (!g_release) g_release = default_release();
  return *g_release;
}

Result<void*> Library::symbol(const char* name) const {
  dlerror();
  void* s = dlsym(handle_, name);
  if (!s) {
    const char* why = dlerror();
    return Error(why ? why : std::string("undefined symbol: ") + name);
  }
  return s;
}

std::string Library::version() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(revision_);
}

std::optional<std::filesystem::path> path(std::string_view file_name) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "vornalith" / std::string(file_name);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<std::string> fetch(const std::string& url, const std::string& ca_file) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kFetchDeadline;
  for (int attempts = 1;; ++attempts) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    Attempt a = attempt(url, ca_file, left);
    if (a.body.ok()) return std::move(a.body).value();
    const bool retryable = a.status == 0 || (a.status >= 500 && a.status <= 599);
    const auto remaining = deadline - Clock::now();
    if (attempts >= kFetchAttempts || !retryable || remaining <= kRetryPause) {
      return a.body.error();
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<bool> install(const Release& r, const std::filesystem::path& cache_path) {
  if (auto cached = read_file(cache_path, kMaxLibraryBytes);
      cached && cached->ok() && !r.library_sha256.empty() &&
      sha256(cached->value()) == r.library_sha256) {
    return false;
  }
  if (r.download_sha256.empty() || r.library_sha256.empty()) {
    return Error("this build knows no checksum for " + r.file_name);
  }
  std::fputs((std::string(kDownloading) + "\n").c_str(), stderr);
  const std::string url = join_url(r.base_url, r.file_name);
  auto compressed = fetch(url, r.ca_file);
  if (!compressed) return compressed.error();
  if (sha256(compressed.value()) != r.download_sha256) {
    return Error(url + " does not match its known checksum");
  }
  auto library = bunzip(compressed.value());
  if (!library) return library.error();
  if (sha256(library.value()) != r.library_sha256) {
    return Error(r.file_name + " from " + url + " does not match its known checksum");
  }
  const auto folder = cache_path.parent_path();
  if (folder.empty()) return Error("a cache directory");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error("create " + folder.string() + ": " + ec.message());
  auto temp = cache_path;
  temp.replace_extension("partial");
  auto written = write_atomically(temp, cache_path, library.value());
  if (!written) return written.error();
  return true;
}

void prepare(bool enabled, bool download) {
  std::call_once(g_enabled_once, [enabled] { g_enabled = enabled; });
  if (!(enabled && download)) return;
  const Release& r = release();
  auto cache_path = path(r.file_name);
  if (!cache_path) {
    report("no cache directory");
    return;
  }
  if (auto done = install(r, *cache_path); !done) report(done.error().joined());
}

std::optional<Library> load(const std::filesystem::path& file, std::string_view expected) {
  auto bytes = read_file(file, kMaxLibraryBytes);
  if (!bytes) return std::nullopt;
  if (!bytes->ok() || sha256(bytes->value()) != expected) {
    report(file.string() + " does not match its known checksum");
    return std::nullopt;
  }
  // Load the checked bytes themselves, not the path: the file may change after it was read.
  int fd = memfd_create("openh264", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::string& data = bytes->value();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(proc.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ::close(fd);
  if (!handle) return std::nullopt;

  using GetVersion = void (*)(CodecVersion*);
  auto get_version = reinterpret_cast<GetVersion>(dlsym(handle, "WelsGetCodecVersionEx"));
  if (!get_version) {
    report(file.string() + " does not tell its version");
    dlclose(handle);
    return std::nullopt;
  }
  CodecVersion v{};
  get_version(&v);
  auto layout = layout_of(v.major, v.minor);
  if (!layout) {
    report("release " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.revision) + " in " + file.string() +
           " has an encoder interface this program does not know");
    dlclose(handle);
    return std::nullopt;
  }
  return Library(handle, v.major, v.minor, v.revision, *layout);
}

const Library* library() {
  std::call_once(g_library_once, [] {
    bool enabled = false;
    // An unset flag (prepare never ran) counts as disabled.
    std::call_once(g_enabled_once, [] { g_enabled = false; });
    enabled = g_enabled;
    if (!enabled) return;
    const Release& r = release();
    auto file = path(r.file_name);
    if (!file) return;
    g_library = load(*file, r.library_sha256);
  });
  return g_library ? &*g_library : nullptr;
}

}  // namespace vornalith::bridge::openh264
