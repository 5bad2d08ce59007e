#include <libssh/callbacks.h>

#include <array>
#include <string_view>

#include "kest/ssh_client.hpp"
#include "proto/json/utf8.hpp"

namespace vornalith::kest::ssh {

namespace asio = boost::asio;

namespace {

// Signal names reported as themselves; any other is Custom("NAME").
constexpr std::array<std::string_view, 12> kKnownSignals = {
    "ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};

struct Collected {
  std::string out;
  std::string err;
  std::optional<int> code;
  std::optional<std::string> signal;
  bool truncated = false;
  bool closed = false;
};

void keep_bytes(std::string& into, const char* data, std::size_t n, bool& truncated) {
  std::size_t room = kExecOutputLimit - std::min(kExecOutputLimit, into.size());
  if (n > room) truncated = true;
  into.append(data, std::min(n, room));
}

int exec_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto& c = *static_cast<Collected*>(user);
  keep_bytes(is_stderr ? c.err : c.out, static_cast<const char*>(data), len, c.truncated);
  return static_cast<int>(len);
}

void exec_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<Collected*>(user)->code = status;
}

void exec_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                 void* user) {
  static_cast<Collected*>(user)->signal = signal_word(signal ? signal : "");
}

void exec_close(ssh_session, ssh_channel, void* user) {
  static_cast<Collected*>(user)->closed = true;
}

Result<json::Value> run_exec(ssh_session session, const std::string& command) {
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
    Error error(ssh_get_error(session));
    if (channel) ssh_channel_free(channel);
    return error;
  }
  Collected collected;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &collected;
  callbacks.channel_data_function = exec_data;
  callbacks.channel_exit_status_function = exec_status;
  callbacks.channel_exit_signal_function = exec_signal;
  callbacks.channel_close_function = exec_close;
  ssh_callbacks_init(&callbacks);
  ssh_set_channel_callbacks(channel, &callbacks);
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    bool alive = ssh_is_connected(session) != 0;
    Error error = alive ? Error(std::string(kCouldNotRun)) : Error(ssh_get_error(session));
    ssh_channel_free(channel);
    return error;
  }
  (void)ssh_channel_send_eof(channel);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, session);
  while (!collected.closed && ssh_is_connected(session)) {
    if (ssh_event_dopoll(event, -1) == SSH_ERROR) break;
  }
  ssh_event_remove_session(event, session);
  ssh_event_free(event);
  ssh_channel_free(channel);
  if (!collected.code && !collected.signal) return Error(std::string(kNoExitStatus));
  json::Value::Object result;
  result["code"] = collected.code ? json::Value(*collected.code) : json::Value(nullptr);
  result["stdout"] = utf8::lossy(collected.out);
  result["stderr"] = utf8::lossy(collected.err);
  if (collected.signal) result["signal"] = *collected.signal;
  if (collected.truncated) result["truncated"] = true;
  return json::Value(std::move(result));
}

}  // namespace

std::string signal_word(std::string_view name) {
  for (auto known : kKnownSignals)
    if (name == known) return std::string(name);
  return "Custom(\"" + std::string(name) + "\")";
}

asio::awaitable<Result<json::Value>> exec(Connection& connection, std::string command) {
  auto work = [command = std::move(command)](ssh_session session) {
    return run_exec(session, command);
  };
  co_return co_await with_session<json::Value>(connection, std::move(work));
}

}  // namespace vornalith::kest::ssh
