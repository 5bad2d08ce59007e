#include "client/ssh/server.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/atomic_file.hpp"
#include "client-log/diagnostics.hpp"
#include "client/detail/text.hpp"
#include "client/ssh/connection.hpp"
#include "peer/splice.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::ssh {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Result<ssh_key> read_key(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return detail::os_error(errno).context("read " + path.string());
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.str().c_str(), nullptr, nullptr, nullptr, &key) !=
          SSH_OK ||
      key == nullptr) {
    return Error("not an OpenSSH private key").context("read " + path.string());
  }
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519) {
    ssh_key_free(key);
    return Error("not an Ed25519 key").context("read " + path.string());
  }
  return key;
}

// Writes `text` to `path` only if nothing is there: a new file beside it (0600, synced), renamed
// into place without replacing anything. False when another start created the key first.
Result<bool> write_new(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto written =
      base::write_file_atomically(path, text, {.mode = 0600, .existing = base::Existing::kKeep});
  if (written.ok()) return true;
  if (written.error().os_code() == EEXIST) return false;
  return written.error().context("write " + path.string());
}

Result<ssh_key> load_or_create(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return read_key(path);
  // Only a missing key is made anew: any other failure to look must not replace a key that
  // clients already trust.
  if (errno != ENOENT) return detail::os_error(errno).context("read " + path.string());
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr)
    return Error("could not make an Ed25519 key").context("write " + path.string());
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
    ssh_key_free(key);
    return Error("could not encode the key").context("write " + path.string());
  }
  std::string body = text;
  ssh_string_free_char(text);
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  auto written = write_new(path, body);
  if (!written.ok()) {
    ssh_key_free(key);
    return written.error();
  }
  if (!written.value()) {
    ssh_key_free(key);
    return read_key(path);
  }
  return key;
}

}  // namespace

void report_shell_failure(const Error& error) {
  diagnostics::failure("shell", "Shell failed.", error);
  std::fprintf(stderr, "ssh: %s\n", error.joined().c_str());
}

ServerConfig::ServerConfig(ssh_key_struct* key) : key_(key), bind_(ssh_bind_new()) {
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The bind takes the key and frees it with itself.
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_C_S, kMacs);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_S_C, kMacs);
}

ServerConfig::~ServerConfig() {
  ssh_bind_free(bind_);
}

std::optional<Error> ServerConfig::accept(ssh_session session, int fd) const {
  std::lock_guard lock(mutex_);
  if (ssh_bind_accept_fd(bind_, session, fd) == SSH_OK) return std::nullopt;
  ::close(fd);
  return Error(ssh_get_error(bind_)).context("start the SSH session");
}

fs::path host_key_path(const fs::path& config_path) {
  fs::path path = config_path;
  path.replace_extension("ssh_host_key");
  return path;
}

Result<std::shared_ptr<const ServerConfig>> config(const fs::path& config_path) {
  fs::path path = host_key_path(config_path);
  auto key = load_or_create(path);
  if (!key.ok()) return key.error();
  return std::shared_ptr<const ServerConfig>(std::make_shared<ServerConfig>(key.value()));
}

asio::awaitable<void> serve(std::shared_ptr<const ServerConfig> config,
                            peer::ChannelStream stream) {
  auto executor = co_await asio::this_coro::executor;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Error error = detail::os_error(errno).context("socketpair");
    diagnostics::failure("shell", "SSH failed.", error);
    std::fprintf(stderr, "ssh: %s\n", error.message().c_str());
    co_return;
  }
  asio::posix::stream_descriptor socket(executor, pair[1]);
  auto work = [config, fd = pair[0]] { return run_connection(*config, fd); };
  rt::Task<std::optional<Error>> connection =
      rt::spawn_task(executor, rt::run_blocking(std::move(work)));
  co_await peer::splice(stream, socket);
  // Closing our end ends the connection's socket too, if it still runs.
  socket.close();
  std::optional<Error> ended = co_await connection.join();
  if (ended) {
    diagnostics::failure("shell", "SSH failed.", *ended);
    std::fprintf(stderr, "ssh: %s\n", ended->message().c_str());
  }
}

}  // namespace vornalith::client::ssh
