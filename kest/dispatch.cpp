#include "kest/dispatch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <semaphore>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-log/diagnostics.hpp"
#include "kest/commands.hpp"
#include "kest/config.hpp"
#include "kest/connection.hpp"
#include "kest/desktop_source.hpp"
#include "kest/detail/text.hpp"
#include "kest/repl/mod.hpp"
#include "kest/ssh.hpp"
#include "peer/cloud_sign_in.hpp"
#include "peer/turn_relay.hpp"
#include "proto/json/codec.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kControllerKind = "controller";
constexpr std::string_view kClientName = "kest";
// The exit status of `ssh` and `tunnel` when they fail before the remote side reported one.
constexpr int kRemoteShellFailed = 255;
// Workers of the runtime: one. One session's tasks hand each message from one to the next, and
// its tasks never block a worker (blocking steps run on threads of their own). With a second
// worker, every hand-over while it idles wakes it, and the two pass the reactor between them:
// several thread wake-ups per line command, which cost it more than the desktop's work on it.
constexpr std::size_t kRuntimeThreads = 1;

void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One line of input without its line end; none at the end of input.
struct Line {
  std::optional<std::string> text;
  std::optional<Error> error;
};

// The lines of the agent's input. A pipe or socket is read by the runtime itself: a line that
// arrives wakes the worker that waits for it, with no thread in between, and no worker is held
// while the writer on the other side is slow. Anything else (a file, a terminal) is read ahead on
// a standing thread of its own, one line beyond the one being run, no more, so that a line that
// is already there is taken without waiting for a thread.
class LineReader {
 public:
  LineReader(std::FILE* in, const asio::any_io_executor& executor) {
    const int fd = ::fileno(in);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
      const int flags = ::fcntl(fd, F_GETFL);
      boost::system::error_code ec;
      pipe_.emplace(executor);
      pipe_->assign(fd, ec);
      if (ec || flags < 0) {
        if (!ec) pipe_->release();
        pipe_.reset();
      } else {
        fd_ = fd;
        flags_ = flags;
      }
    }
    if (!pipe_) start_thread(in);
  }
  ~LineReader() {
    if (pipe_) {
      // The descriptor stays open, with the blocking mode it had.
      pipe_->release();
      (void)::fcntl(fd_, F_SETFL, flags_);
      return;
    }
    feed_->done.store(true);
    feed_->taken.release();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  asio::awaitable<Line> next() {
    if (!pipe_) {
      auto line = co_await lines_->recv();
      if (!line) co_return Line{};
      if (line->text) feed_->taken.release();
      co_return std::move(*line);
    }
    for (;;) {
      auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        co_return line_of(std::move(text));
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) co_return Line{};
        std::string text = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        co_return line_of(std::move(text));
      }
      boost::system::error_code ec;
      std::size_t n = co_await pipe_->async_read_some(
          asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        ended_ = true;
      } else if (ec) {
        Line failed;
        failed.error = detail::os_error(ec.value());
        co_return failed;
      } else {
        buffer_.append(chunk_.data(), n);
      }
    }
  }

 private:
  static constexpr std::size_t kLinesAhead = 1;
  // The most read from a pipe at once.
  static constexpr std::size_t kReadChunk = 4096;
  struct Feed {
    std::counting_semaphore<> taken{0};
    std::atomic<bool> done{false};
  };

  void start_thread(std::FILE* in) {
    auto channel = rt::channel<Line>(kLinesAhead);
    feed_ = std::make_shared<Feed>();
    lines_.emplace(std::move(channel.second));
    std::thread([in, feed = feed_, lines = std::move(channel.first)]() {
      for (;;) {
        Line line = read_one(in);
        bool last = !line.text;
        // Never full: a line is read only after the previous one was taken.
        (void)lines.try_send(std::move(line));
        if (last) return;
        feed->taken.acquire();
        if (feed->done.load()) return;
      }
    }).detach();
  }

  // A line's text without its line end (and a carriage return before it).
  static Line line_of(std::string text) {
    Line line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!detail::is_utf8(text)) {
      line.error = Error("stream did not contain valid UTF-8");
    } else {
      line.text = std::move(text);
    }
    return line;
  }

  // Only this reader's thread reads `in`; unlocked reads leave the stream's lock free for the
  // process's exit while the thread waits for input.
  static Line read_one(std::FILE* in) {
    Line line;
    std::string text;
    bool any = false;
    for (;;) {
      int c = getc_unlocked(in);
      if (c == EOF) {
        if (std::ferror(in)) {
          line.error = detail::os_error(errno);
          return line;
        }
        break;
      }
      any = true;
      if (c == '\n') break;
      text.push_back(static_cast<char>(c));
    }
    if (any) return line_of(std::move(text));
    return line;
  }

  // Reading a pipe or socket.
  std::optional<asio::posix::stream_descriptor> pipe_;
  int fd_ = -1;
  int flags_ = 0;
  std::string buffer_;
  // How much of `buffer_` is known to hold no line end.
  std::size_t scanned_ = 0;
  bool ended_ = false;
  std::array<char, kReadChunk> chunk_{};
  // Reading anything else, on the thread.
  std::shared_ptr<Feed> feed_;
  std::optional<rt::Receiver<Line>> lines_;
};

std::string join(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text.push_back(' ');
    text.append(words[i]);
  }
  return text;
}

asio::awaitable<Result<int>> line_mode(const Args& args, const command::External& external,
                                       Streams streams) {
  if (external.words.empty()) co_return Error("missing desktop");
  auto source = desktops(args.local);
  if (!source.ok()) co_return source.error();
  std::string target = external.words.front();
  auto opened = co_await Connection::open(source.value(), std::move(target), args.relay);
  if (!opened.ok()) co_return opened.error();
  std::unique_ptr<Connection> connection = std::move(opened).value();

  if (external.words.size() > 1) {
    std::string line = join(external.words, 1);
    json::Value result = co_await commands::execute(*connection, line);
    if (auto failed = co_await connection->flush(); failed) co_return *failed;
    put(streams.out, result_line(result));
    // A recording the command started is completed, so that its file plays.
    auto unfinished = co_await commands::finish_recording(*connection);
    co_await connection->shutdown();
    if (unfinished) co_return *unfinished;
    const json::Value* ok = result.find("ok");
    bool success = ok != nullptr && ok->kind() == json::Value::Kind::boolean && ok->boolean();
    co_return success ? 0 : 1;
  }

  LineReader reader(streams.in, co_await asio::this_coro::executor);
  for (;;) {
    Line line = co_await reader.next();
    if (line.error) co_return *line.error;
    if (!line.text) break;
    auto stripped = commands::trim(*line.text);
    if (stripped == "exit" || stripped == "quit") break;
    json::Value result = co_await commands::execute(*connection, *line.text);
    put(streams.out, result_line(result));
  }
  // Input that ends while a recording runs completes it, as `stop` would; a file that could not
  // be completed fails the program.
  auto unfinished = co_await commands::finish_recording(*connection);
  if (auto failed = co_await connection->flush(); failed) co_return *failed;
  co_await connection->shutdown();
  if (unfinished) co_return *unfinished;
  co_return 0;
}

// `ssh` and `tunnel`: the remote status passes through; a failure is recorded, printed and ends
// with 255.
asio::awaitable<Result<int>> shell_session(const Args& args) {
  auto source = desktops(args.local);
  if (!source.ok()) co_return source.error();
  const std::string& target = std::holds_alternative<command::Ssh>(args.command)
                                  ? std::get<command::Ssh>(args.command).desktop
                                  : std::get<command::Tunnel>(args.command).desktop;
  auto opened = co_await Connection::open(source.value(), target, args.relay);
  if (!opened.ok()) co_return opened.error();
  std::unique_ptr<Connection> connection = std::move(opened).value();
  Result<int> outcome = 0;
  if (auto* ssh = std::get_if<command::Ssh>(&args.command)) {
    std::optional<std::string> command;
    if (!ssh->command.empty()) command = join(ssh->command, 0);
    outcome = co_await ssh::interactive(*connection, std::move(command));
  } else {
    outcome = co_await ssh::tunnel(*connection);
  }
  co_await connection->shutdown();
  co_return outcome;
}

asio::awaitable<Result<int>> remote_shell(const Args& args, Streams streams) {
  Result<int> outcome = co_await shell_session(args);
  if (outcome.ok()) co_return outcome.value();
  diagnostics::failure("shell", "Remote shell failed.", outcome.error());
  put(streams.err, "Error: " + outcome.error().joined() + "\n");
  co_return kRemoteShellFailed;
}

}  // namespace

std::string desktop_line(const Desktop& desktop) {
  std::string line = json::to_string(desktop);
  line.push_back('\n');
  return line;
}

std::string result_line(const json::Value& result) {
  std::string line = result.to_string();
  line.push_back('\n');
  return line;
}

asio::awaitable<Result<int>> run(Args args, Streams streams) {
  if (auto* pair = std::get_if<command::Pair>(&args.command)) {
    auto minted = co_await peer::cloud::pair(pair->cloud, pair->code);
    if (!minted.ok()) co_return minted.error();
    if (auto failed = save(Config{pair->cloud, minted.value().token}); failed) co_return *failed;
    put(streams.out, "Signed in as " + minted.value().name + ".\n");
    co_return 0;
  }
  if (auto* login = std::get_if<command::Login>(&args.command)) {
    std::FILE* err = streams.err;
    auto minted = co_await peer::cloud::login_with(
        login->cloud, std::string(kControllerKind), std::string(kClientName),
        [err](const std::string& url, const std::string& code) {
          put(err, "Open " + url + " and confirm the code " + code + "\n");
        });
    if (!minted.ok()) co_return minted.error();
    if (auto failed = save(Config{login->cloud, minted.value().token}); failed) co_return *failed;
    put(streams.out, "Signed in as " + minted.value().name + ".\n");
    co_return 0;
  }
  if (std::holds_alternative<command::Ls>(args.command)) {
    auto source = desktops(args.local);
    if (!source.ok()) co_return source.error();
    auto listed = co_await list(source.value());
    if (!listed.ok()) co_return listed.error();
    for (const auto& desktop : listed.value())
      put(streams.out, desktop_line(desktop));
    co_return 0;
  }
  if (auto* logs = std::get_if<command::Logs>(&args.command)) {
    auto written = diagnostics::export_logs(logs->path);
    if (!written.ok()) co_return written.error();
    put(streams.out, written.value().string() + "\n");
    co_return 0;
  }
  if (std::holds_alternative<command::Repl>(args.command) ||
      std::holds_alternative<command::Mcp>(args.command)) {
    co_return co_await repl::serve(args, std::holds_alternative<command::Mcp>(args.command));
  }
  if (std::holds_alternative<command::Ssh>(args.command) ||
      std::holds_alternative<command::Tunnel>(args.command)) {
    co_return co_await remote_shell(args, streams);
  }
  co_return co_await line_mode(args, std::get<command::External>(args.command), streams);
}

int main_with(const std::vector<std::string>& arguments) {
  auto parsed = parse(arguments);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    put(stdout, exit->out);
    put(stderr, exit->err);
    return exit->status;
  }
  Args args = std::get<Args>(std::move(parsed));
  diagnostics::init("cli", kVersion);

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(kRuntimeThreads);
  } catch (const std::exception&) {
    put(stderr, "Failed building the Runtime\n");
    return 1;
  }
  Result<int> outcome = Error("");
  try {
    auto done = runtime->block_on([](Args args) -> asio::awaitable<std::optional<Result<int>>> {
      auto ran = co_await run(std::move(args));
      // The sessions have ended by now; their relays release their allocations before the
      // runtime stops, or the relay would hold them until they expire.
      co_await turn::released();
      co_return std::move(ran);
    }(std::move(args)));
    outcome = std::move(*done);
  } catch (const std::exception& e) {
    outcome = Error(e.what());
  }
  runtime->stop();
  runtime->join();
  std::fflush(stdout);
  if (!outcome.ok()) {
    diagnostics::failure("app", "Agent command failed.", outcome.error());
    put(stderr, outcome.error().exit_text());
    return 1;
  }
  return outcome.value();
}

}  // namespace vornalith::kest
