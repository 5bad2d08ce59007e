// The updater's test kit: a release host on loopback HTTPS whose self-signed certificate the
// programs trust through SSL_CERT_FILE, zip archives written by the test, releases made of small
// scripts around the real programs, and a home folder in which `vornalith` runs as an installed
// release with its command links.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/tests/support.hpp"
#include "peer/tests/signaling_support.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::client::update::testing {

using client::testing::Env;
using client::testing::Ran;
using client::testing::read_file;
using client::testing::run_program;
using client::testing::TempDir;
using client::testing::write_file;
namespace fs = std::filesystem;

inline fs::path script(const std::string& name) {
  return test_files::source_folder(__FILE__) / name;
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xf]);
  }
  return out;
}

// One entry of a test archive.
struct Entry {
  std::string name;
  std::string data;
  int mode = 0644;
  std::string type = "file";  // "file", "dir" or "link" (data: the target)
  std::string from;           // a file whose bytes are the entry's, in place of `data`
};

inline std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

inline void make_zip(const fs::path& out, const std::vector<Entry>& entries) {
  std::string list = "[";
  for (const Entry& e : entries) {
    if (list.size() > 1) list += ",";
    list += "{\"name\":" + json_text(e.name) + ",\"data\":" + json_text(e.data) +
            ",\"mode\":" + std::to_string(e.mode) + ",\"type\":\"" + e.type +
            "\",\"from\":" + json_text(e.from) + "}";
  }
  list += "]";
  Ran made = run_program({"/usr/bin/python3", script("make_zip.py").string(), out.string()}, list);
  if (made.status != 0) throw std::runtime_error("make_zip.py: " + made.err);
}

// A release of `version` whose programs are scripts: `vornalith --version` prints
// `reports` and anything else runs the real program copied beside it (so that a service started
// from the release runs from the release's folder); the bridge's `--version` ends with
// `bridge_status` (its permission check finds nothing missing).
inline std::vector<Entry> release_entries(const std::string& reports, int bridge_status = 0,
                                          bool with_real_program = false) {
  std::vector<Entry> entries = {
      {"vornalith",
       "#!/bin/sh\ncase \"$1\" in --version) echo \"vornalith " + reports +
           "\"; exit 0;; esac\nexec \"$(dirname \"$0\")/vornalith-real\" \"$@\"\n",
       0755},
      {"vornalith-bridge",
       "#!/bin/sh\necho 'no display here' >&2\nexit " + std::to_string(bridge_status) + "\n", 0755},
      {"kest", "#!/bin/sh\nexit 0\n", 0755},
  };
  if (with_real_program) entries.push_back({"vornalith-real", "", 0755, "file", VORNALITH_EXE});
  return entries;
}

// The release host: files under `folder()` are served at the same paths.
class ReleaseHost {
 public:
  // Without `tls`, plain HTTP (for a process whose trust store is already set up).
  explicit ReleaseHost(bool tls = true) : tls_(tls) {
    std::vector<std::string> argv = {"/usr/bin/python3", script("release_host.py").string(),
                                     folder().string()};
    if (tls) {
      certificate_ = peer::testing::loopback_certificate("release_host");
      if (certificate_.cert.empty()) {
        throw std::runtime_error("openssl could not make a certificate");
      }
      argv.push_back(certificate_.cert);
      argv.push_back(certificate_.key);
    }
    fs::create_directories(folder());
    child_.emplace(argv);
    auto line = child_->line();
    if (!line) throw std::runtime_error("release_host.py did not start");
    port_ = std::stoi(*line);
  }
  ~ReleaseHost() {
    child_.reset();
    std::error_code ec;
    if (!certificate_.dir.empty()) fs::remove_all(certificate_.dir, ec);
  }

  fs::path folder() const { return dir_.path(); }
  std::string url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  const std::string& certificate() const { return certificate_.cert; }

  // Serves `archive` as release `version` with `digest` (its own when empty) at `path`.
  void publish(const std::string& version, const fs::path& archive, std::string digest = {},
               std::string path = "/files/releases/archive.zip",
               std::string asset = "vornalith-x86_64-unknown-linux-gnu.zip") {
    const std::string bytes = read_file(archive);
    write_file(folder() / "releases" / "archive.zip", bytes);
    if (digest.empty()) digest = sha256_hex(bytes);
    catalog("{\"version\":" + json_text(version) + ",\"assets\":[{\"name\":\"" + asset +
            "\",\"sha256\":\"" + digest + "\",\"url\":\"" + url() + path + "\"}]}");
  }
  void catalog(const std::string& text) {
    write_file(folder() / "vornalith" / "channels" / "stable.json", text);
  }

 private:
  TempDir dir_;
  bool tls_ = true;
  peer::testing::LoopbackCertificate certificate_;
  std::optional<peer::testing::Child> child_;
  int port_ = 0;
};

// A home folder in which release 0.4.10 (the real programs) is installed and linked, and whose
// client.toml points at `host`.
class Home {
 public:
  explicit Home(const ReleaseHost& host) {
    fs::create_directories(running());
    fs::copy_file(VORNALITH_EXE, running() / "vornalith");
    fs::copy_file(VORNALITH_BRIDGE_EXE, running() / "vornalith-bridge");
    write_file(running() / "kest", "#!/bin/sh\nexit 0\n");
    fs::permissions(running() / "kest", fs::perms::owner_all);
    write_file(config(), "release_host = \"" + host.url() + "\"\n");
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    env_.set("XDG_STATE_HOME", std::nullopt);
    env_.set("SSL_CERT_FILE", host.certificate());
    env_.set("VORNALITH_SERVICE", std::nullopt);
  }

  fs::path path() const { return dir_.path(); }
  fs::path versions() const { return dir_.path() / ".local" / "share" / "vornalith" / "versions"; }
  fs::path running() const { return versions() / "0.4.10"; }
  fs::path bin() const { return dir_.path() / ".local" / "bin"; }
  fs::path config() const { return dir_.path() / "client.toml"; }
  Env& env() { return env_; }

  // The running release's `vornalith` with the configuration and `arguments`.
  Ran vornalith(std::vector<std::string> arguments) const {
    std::vector<std::string> argv = {(running() / "vornalith").string(), "--config",
                                     config().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv);
  }

  // What the installation looks like: every entry of the versions folder with the SHA-256 of
  // each file, and where the command links point.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(versions(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = fs::relative(it->path(), versions()).string();
      seen[name] = it->is_regular_file() ? sha256_hex(read_file(it->path())) : "folder";
    }
    for (const char* command : {"vornalith", "kest"}) {
      seen[std::string("bin/") + command] = fs::read_symlink(bin() / command, ec).string();
    }
    return seen;
  }

 private:
  TempDir dir_;
  Env env_;
};

}  // namespace vornalith::client::update::testing
