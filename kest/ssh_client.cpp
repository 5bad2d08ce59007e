#include "kest/ssh_client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "kest/config.hpp"
#include "kest/detail/text.hpp"
#include "peer/splice.hpp"
#include "proto/json/utf8.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace vornalith::kest::ssh {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Reads and rewrites the record under an exclusive lock on a file beside it.
class RecordLock {
 public:
  explicit RecordLock(const fs::path& record) {
    std::error_code ec;
    fs::create_directories(record.parent_path(), ec);
    fs::path lock = record;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The whole record, written 0600 beside it and renamed into place.
std::optional<Error> write_record(const fs::path& record, const std::string& text) {
  std::random_device random;
  fs::path temporary = record;
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return detail::os_error(errno).context("write " + record.string());
  std::size_t at = 0;
  int error = 0;
  while (at < text.size() && error == 0) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), record.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return detail::os_error(error).context("write " + record.string());
  }
  return std::nullopt;
}

// The host key the server presented, as "<type> <base64>".
std::optional<std::string> presented_key(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return std::nullopt;
  char* base64 = nullptr;
  std::optional<std::string> line;
  if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK) {
    line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
    ssh_string_free_char(base64);
  }
  ssh_key_free(key);
  return line;
}

}  // namespace

Result<ssh_session> sign_in(int fd, const fs::path& record, const std::string& desktop) {
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    return Error("could not make an SSH session");
  }
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(session, SSH_OPTIONS_HOST, "desktop");
  ssh_options_set(session, SSH_OPTIONS_USER, "kest");
  ssh_options_set(session, SSH_OPTIONS_FD, &fd);
  auto fail = [&](Error error) -> Result<ssh_session> {
    end_session(session, fd);
    return error;
  };
  if (ssh_connect(session) != SSH_OK)
    return fail(Error(ssh_get_error(session)).context(std::string(kHandshakeFailed)));
  auto key = presented_key(session);
  if (!key) return fail(Error("no host key").context(std::string(kHandshakeFailed)));
  if (auto refused = check_host_key(record, desktop, *key)) return fail(*refused);
  if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS)
    return fail(Error(std::string(kRefused)));
  return session;
}

void end_session(ssh_session session, int fd) {
  ssh_disconnect(session);
  ssh_free(session);
  // The library leaves a descriptor it was given open.
  ::close(fd);
}

fs::path host_key_record() {
  return config_dir() / std::string(kHostKeysFile);
}

std::string record_key(const Connection& connection) {
  if (connection.local_config()) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(*connection.local_config(), ec);
    if (ec) path = fs::absolute(*connection.local_config(), ec);
    return "local:" + path.string();
  }
  return connection.desktop().id;
}

std::optional<Error> check_host_key(const fs::path& record, const std::string& desktop,
                                    const std::string& key_line) {
  RecordLock lock(record);
  if (!lock.held()) return detail::os_error(errno).context("lock " + record.string());
  std::ifstream in(record, std::ios::binary);
  std::string text;
  std::string line;
  // One desktop a line: its key in the record (no spaces), then the host key's type and text.
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space != std::string::npos && line.substr(0, space) == desktop) {
      if (line.substr(space + 1) == key_line) return std::nullopt;
      return Error("the SSH host key of desktop " + desktop +
                   " has changed; if that is expected, remove its line from " + record.string());
    }
    text += line + "\n";
  }
  text += desktop + " " + key_line + "\n";
  return write_record(record, text);
}

}  // namespace vornalith::kest::ssh
