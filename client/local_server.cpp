#include "client/local_server.hpp"

#include "client/detail/text.hpp"
#include "client/report.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client-log/detail/utf8.hpp"
#include "client/cli.hpp"
#include "peer/local_client.hpp"
#include "peer/signaling.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace vornalith::client::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The first line: bytes up to and including the first line feed, at most kMaxAskBytes in all. The
// bytes read behind it stay in `rest`. False when the stream failed.
asio::awaitable<bool> read_first_line(Socket& stream, std::string& line, std::string& rest) {
  std::string buffer;
  for (;;) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      line = buffer.substr(0, end + 1);
      rest = buffer.substr(end + 1);
      co_return true;
    }
    if (buffer.size() >= kMaxAskBytes) {
      line = std::move(buffer);
      co_return true;
    }
    std::size_t have = buffer.size();
    buffer.resize(kMaxAskBytes);
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer.data() + have, kMaxAskBytes - have),
                                        asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(have + n);
    if (ec == asio::error::eof) {
      line = std::move(buffer);
      co_return true;
    }
    if (ec) co_return false;
  }
}

Status status_of(const Desktop& desktop, const std::shared_ptr<Context>& context) {
  Status status;
  status.version = std::string(kVersion);
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.name = desktop.name;
  status.cloud = desktop.cloud;
  status.service = desktop.service;
  status.starting = context == nullptr;
  if (context) {
    status.link = context->link();
    status.missing = context->missing();
  }
  return status;
}

asio::awaitable<void> run_link(Socket stream, std::string rest, ContextWatch watch) {
  std::shared_ptr<Context> context = watch.borrow_and_update();
  while (!context) {
    if (!co_await watch.changed()) co_return;
    context = watch.borrow_and_update();
  }
  peer::Signaling link = peer::signal::lines(std::move(stream), std::move(rest));
  Signals signals(link.sender);
  std::unique_ptr<Routes> routes = context->routes(signals);
  signals.send(signalling::IceServers{});
  signals.send(context->presence("local"));
  while (auto signal = co_await link.receiver.recv()) {
    if (auto* offer = std::get_if<signalling::Offer>(&*signal)) {
      // Whatever the client wrote as "from" has no effect: every local offer is the local caller.
      routes->offer(std::move(offer->session), std::move(offer->sdp), local_caller());
    } else {
      routes->forward(std::move(*signal));
    }
  }
}

}  // namespace

bool Signals::send(Signal signal) const {
  return sender_.try_send(std::move(signal)) == rt::SendResult::kSent;
}

vornalith::Doctor starting_report(std::string_view name) {
  Checks checks;
  checks.cloud = Check{Outcome::kSkipped, "not connected yet"};
  checks.capture = Check{Outcome::kFailed, "the bridge is starting"};
  checks.input = Check{Outcome::kSkipped, "not checked"};
  checks.shell = Check{Outcome::kSkipped, "not checked"};
  std::vector<Handoff> handoffs = doctor_handoffs(name, {}, checks);
  return doctor_report(std::string(name), std::move(checks), {}, std::move(handoffs));
}

Listener::Listener(asio::local::stream_protocol::acceptor acceptor, fs::path path, int lock)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), lock_(lock) {}

Listener::~Listener() {
  if (lock_ >= 0) ::close(lock_);
}

Result<std::shared_ptr<Listener>> Listener::bind(const asio::any_io_executor& executor,
                                                 const fs::path& config) {
  fs::path socket_path = peer::local::endpoint(config);
  // Two desktops started at once would both find no desktop answering and both bind; the lock
  // lets exactly one of them on. The kernel releases it when the process ends, however it ends.
  fs::path lock_path = socket_path;
  lock_path += ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return detail::os_error(errno).context("open " + lock_path.string());
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(lock);
    if (code == EWOULDBLOCK) return Error("vornalith is already running for " + config.string());
    return detail::os_error(code).context("lock " + lock_path.string());
  }
  // A desktop that answers without holding the lock (one started by an older release) still
  // owns the socket.
  {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket_path.native();
    bool fits = probe >= 0 && text.size() < sizeof(address.sun_path);
    if (fits) std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    bool answered =
        fits && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) {
      ::close(lock);
      return Error("vornalith is already running for " + config.string());
    }
  }
  auto fail = [lock](Error error) {
    ::close(lock);
    return error;
  };

  fs::path directory = socket_path;
  directory.replace_extension("sock." + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return fail(detail::os_error(errno).context("create " + directory.string()));
  }
  fs::path inner = directory / "sock";
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(inner.string()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::optional<Error> failure;
  if (ec) {
    failure = Error(ec.message()).context("listen on " + socket_path.string());
  } else if (::chmod(inner.c_str(), 0600) != 0) {
    failure = detail::os_error(errno);
  } else if (::rename(inner.c_str(), socket_path.c_str()) != 0) {
    failure = detail::os_error(errno);
  }
  fs::remove_all(directory, ignored);
  if (failure) return fail(std::move(*failure));
  return std::shared_ptr<Listener>(new Listener(std::move(acceptor), socket_path, lock));
}

asio::awaitable<void> Listener::serve(std::shared_ptr<Listener> listener,
                                      std::shared_ptr<const Desktop> desktop,
                                      ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    Socket stream =
        co_await listener->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::string line = "local: " + ec.message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      co_await rt::sleep_for(kAcceptRetry);
      continue;
    }
    rt::spawn(executor, answer(std::move(stream), desktop, options), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> answer(Socket stream, std::shared_ptr<const Desktop> desktop,
                             ServeOptions options) {
  std::string line;
  std::string rest;
  bool read = false;
  try {
    read = co_await rt::with_timeout(read_first_line(stream, line, rest),
                                     options.first_line_time_limit);
  } catch (const boost::system::system_error&) {
    co_return;  // silent for too long: closed without a reply
  }
  if (!read || !detail::is_utf8(line)) co_return;

  ContextWatch watch = desktop->context;
  std::shared_ptr<Context> context = watch.borrow();

  std::string reply;
  auto parsed = json::from_text<Ask>(line);
  if (!parsed.ok()) {
    reply = error_reply(parsed.error().text());
  } else if (std::holds_alternative<ask::Status>(*parsed)) {
    reply = json::to_string(status_of(*desktop, context));
  } else if (auto* doctor = std::get_if<ask::Doctor>(&*parsed)) {
    vornalith::Doctor report;
    if (!context) {
      report = starting_report(desktop->name);
    } else {
      report = co_await context->doctor(local_caller().scopes, doctor->input);
    }
    reply = json::to_string(report);
  } else {
    co_await run_link(std::move(stream), std::move(rest), std::move(watch));
    co_return;
  }
  reply.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace vornalith::client::local
