// kest's SSH client connection (internal to ssh*.cpp): the "ssh" data channel spliced to one end
// of a socket pair, and on a thread of its own the protocol library on the other end, signed in
// as "kest" with "none" after the host-key check, running one piece of work and disconnecting.
// Every library call for the connection happens on that one thread.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "kest/ssh.hpp"
#include "peer/splice.hpp"
#include "rt/blocking.hpp"
#include "rt/task_set.hpp"

namespace vornalith::kest::ssh {

// Connects over `fd` (closed on failure), checks the host key against `record` under `desktop`
// and signs in. The caller ends the session with end_session.
Result<ssh_session> sign_in(int fd, const std::filesystem::path& record,
                            const std::string& desktop);
// Disconnects (reason: by application), frees the session and closes its descriptor.
void end_session(ssh_session session, int fd);
// Where host keys are recorded.
std::filesystem::path host_key_record();

// Runs `work(session)` on a signed-in session over a fresh "ssh" data channel.
template <class T, class F>
boost::asio::awaitable<Result<T>> with_session(Connection& connection, F work) {
  auto opened = co_await channel(connection);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<peer::ChannelStream> stream = std::move(opened).value();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return Error("could not make a socket pair");
  auto executor = co_await boost::asio::this_coro::executor;
  auto socket = std::make_shared<boost::asio::posix::stream_descriptor>(executor, pair[1]);
  auto splice = [](std::shared_ptr<peer::ChannelStream> stream,
                   std::shared_ptr<boost::asio::posix::stream_descriptor> socket)
      -> boost::asio::awaitable<void> { co_await peer::splice(*stream, *socket); };
  rt::Task<void> spliced = rt::spawn_task(executor, splice(stream, socket));
  auto whole = [fd = pair[0], record = host_key_record(), desktop = record_key(connection),
                work = std::move(work)]() mutable -> Result<T> {
    auto session = sign_in(fd, record, desktop);
    if (!session.ok()) return session.error();
    Result<T> done = work(session.value());
    end_session(session.value(), fd);
    return done;
  };
  Result<T> result = co_await rt::run_blocking(std::move(whole));
  // The library's end of the pair is closed: the splice sees the end and lets the channel go.
  try {
    co_await spliced.join();
  } catch (const std::exception&) {
  }
  co_return result;
}

}  // namespace vornalith::kest::ssh
