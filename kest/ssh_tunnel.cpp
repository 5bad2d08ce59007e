#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kest/detail/text.hpp"
#include "kest/ssh.hpp"
#include "rt/blocking.hpp"
#include "rt/queue.hpp"
#include "rt/select.hpp"
#include "rt/task_set.hpp"

namespace vornalith::kest::ssh {

namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One of the process's standard descriptors: waited on by the runtime when it is a pipe, socket
// or terminal (its blocking mode is restored afterwards), else read and written on threads.
class Port {
 public:
  Port(const asio::any_io_executor& executor, int fd) : fd_(fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode) && !S_ISCHR(info.st_mode)) return;
    flags_ = ::fcntl(fd, F_GETFL);
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (flags_ < 0 || copy < 0) return;
    boost::system::error_code ec;
    descriptor_.emplace(executor);
    descriptor_->assign(copy, ec);
    if (ec) {
      ::close(copy);
      descriptor_.reset();
    }
  }
  ~Port() {
    if (descriptor_) {
      descriptor_.reset();
      (void)::fcntl(fd_, F_SETFL, flags_);
    }
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Bytes read, 0 at the end, or the error.
  asio::awaitable<Result<std::size_t>> read(Bytes& buffer) {
    if (descriptor_) {
      boost::system::error_code ec;
      std::size_t n = co_await descriptor_->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return detail::os_error(ec.value());
      co_return n;
    }
    auto work = [fd = fd_, data = buffer.data(), size = buffer.size()]() -> Result<std::size_t> {
      for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return detail::os_error(errno);
      }
    };
    co_return co_await rt::run_blocking(std::move(work));
  }

  asio::awaitable<std::optional<Error>> write_all(const std::uint8_t* data, std::size_t size) {
    if (descriptor_) {
      boost::system::error_code ec;
      co_await asio::async_write(*descriptor_, asio::buffer(data, size),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return detail::os_error(ec.value());
      co_return std::nullopt;
    }
    auto work = [fd = fd_, data, size]() -> std::optional<Error> {
      std::size_t at = 0;
      while (at < size) {
        ssize_t n = ::write(fd, data + at, size - at);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          return detail::os_error(errno);
        }
      }
      return std::nullopt;
    };
    co_return co_await rt::run_blocking(std::move(work));
  }

 private:
  int fd_;
  int flags_ = -1;
  std::optional<asio::posix::stream_descriptor> descriptor_;
};

// Standard input, read ahead into `chunks`: an empty chunk marks its end, an error its failure.
asio::awaitable<void> read_input(Port& in, rt::Sender<Result<Bytes>> chunks) {
  for (;;) {
    Bytes buffer(kCopyChunk);
    auto n = co_await in.read(buffer);
    if (!n.ok()) {
      co_await chunks.send(n.error());
      co_return;
    }
    buffer.resize(n.value());
    bool end = buffer.empty();
    if (!co_await chunks.send(std::move(buffer)) || end) co_return;
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<peer::ChannelStream>>> channel(Connection& connection) {
  co_return co_await connection.open_channel("ssh");
}

asio::awaitable<Result<int>> tunnel(Connection& connection) {
  auto opened = co_await channel(connection);
  if (!opened.ok()) co_return opened.error();
  std::unique_ptr<peer::ChannelStream> stream = std::move(opened).value();
  auto executor = co_await asio::this_coro::executor;
  Port in(executor, STDIN_FILENO);
  Port out(executor, STDOUT_FILENO);
  auto queue = rt::channel<Result<Bytes>>(kInputAhead);
  rt::Receiver<Result<Bytes>> chunks = std::move(queue.second);
  rt::Task<void> reader = rt::spawn_task(executor, read_input(in, std::move(queue.first)));
  Bytes received(kCopyChunk);
  std::optional<Error> failed;
  rt::Select<std::optional<Result<Bytes>>, std::size_t> select(rt::Losers::kAbandon);
  for (;;) {
    auto ready =
        co_await select.wait([&] { return chunks.recv(); }, [&] { return stream->read(received); });
    if (ready.index() == 0) {
      auto chunk = std::get<0>(std::move(ready));
      if (!chunk) break;
      if (!chunk->ok()) {
        failed = chunk->error();
        break;
      }
      const Bytes& bytes = chunk->value();
      if (bytes.empty()) break;
      std::size_t at = 0;
      while (at < bytes.size() && !failed) {
        auto written = co_await stream->write(std::span(bytes.data() + at, bytes.size() - at));
        if (!written.ok()) {
          failed = Error(written.error().text);
        } else {
          at += written.value();
        }
      }
      if (failed) break;
      continue;
    }
    std::size_t n = std::get<1>(ready);
    if (n == 0) break;
    failed = co_await out.write_all(received.data(), n);
    if (failed) break;
  }
  reader.abort();
  if (failed) co_return *failed;
  if (auto flushed = co_await stream->flush()) co_return Error(flushed->text);
  co_return 0;
}

}  // namespace vornalith::kest::ssh
