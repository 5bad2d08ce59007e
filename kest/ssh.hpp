// kest's side of the desktop's SSH server, which runs on a session's "ssh" data channel: the raw
// tunnel for an OpenSSH client (`tunnel`), the SSH client with its host-key record (`exec`, the
// line command, and `interactive`, `kest ssh`).
//
// The client runs the protocol library on a thread of its own per connection, driven through one
// end of a socket pair; the session's runtime copies bytes between the other end and the data
// channel (ssh_client.cpp).
//
// Thread-safety: each call is used by one task; the host-key record is shared between processes
// through a lock file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "kest/connection.hpp"
#include "peer/channel_stream.hpp"
#include "proto/json/value.hpp"

namespace vornalith::kest::ssh {

// What `exec` keeps of each of standard output and error; the rest is read and dropped.
inline constexpr std::size_t kExecOutputLimit = 16'777'216;
// The tunnel's and the terminal's copies.
inline constexpr std::size_t kCopyChunk = 8'192;
// Chunks of standard input read ahead of the channel.
inline constexpr std::size_t kInputAhead = 4;
// The record of desktops' host keys, beside kest.toml.
inline constexpr std::string_view kHostKeysFile = "known_desktops";

inline constexpr std::string_view kHandshakeFailed =
    "the desktop closed the SSH channel; shells need a token with the shell scope and a desktop "
    "that allows them";
inline constexpr std::string_view kRefused = "the desktop's SSH server refused the session";
inline constexpr std::string_view kCouldNotRun = "the desktop could not run the command";
inline constexpr std::string_view kCouldNotStart = "the desktop could not start the session";
inline constexpr std::string_view kNoExitStatus = "the command ended without an exit status";
// `kest ssh`'s status when the desktop reported none.
inline constexpr int kNoStatus = 255;

// An exit signal's name as exec reports it: ABRT, ALRM, FPE, HUP, ILL, INT, KILL, PIPE, QUIT, SEGV,
// TERM and USR1 as themselves, any other as Custom("NAME").
std::string signal_word(std::string_view name);

// Opens the "ssh" data channel.
boost::asio::awaitable<Result<std::unique_ptr<peer::ChannelStream>>> channel(
    Connection& connection);

// Copies standard input to the channel and the channel to standard output until either ends.
boost::asio::awaitable<Result<int>> tunnel(Connection& connection);

// Runs `command` with no input; the result object of the exec line command.
boost::asio::awaitable<Result<json::Value>> exec(Connection& connection, std::string command);

// `kest ssh`: the login shell or `command`, with the local terminal when standard input and
// output are both terminals; the remote exit status, or 255 when none came.
boost::asio::awaitable<Result<int>> interactive(Connection& connection,
                                                std::optional<std::string> command);

// The key under which a desktop's host key is recorded: its id, or for a desktop reached through
// a local socket ("local" for every one of them), "local:" and its configuration path.
std::string record_key(const Connection& connection);

// Trust on first use: a recorded key must match; a desktop seen for the first time is recorded.
// `record` is the record file. Fails with "the SSH host key of desktop <key> has changed ..." .
[[nodiscard]] std::optional<Error> check_host_key(const std::filesystem::path& record,
                                                  const std::string& desktop,
                                                  const std::string& key_line);

}  // namespace vornalith::kest::ssh
