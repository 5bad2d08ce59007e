#include "kest/dispatch.hpp"

#include <cerrno>
#include <cstring>
#include <atomic>
#include <exception>
#include <memory>
#include <semaphore>
#include <thread>

#include "client-log/diagnostics.hpp"
#include "kest/commands.hpp"
#include "kest/config.hpp"
#include "kest/connection.hpp"
#include "kest/desktop_source.hpp"
#include "kest/detail/text.hpp"
#include "peer/cloud_sign_in.hpp"
#include "proto/json/codec.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kControllerKind = "controller";
constexpr std::string_view kClientName = "kest";
// Workers of the runtime. One session's tasks hand each message from one to the next; with a
// worker per hardware thread every hand-over woke another thread, which cost a line command more
// than the desktop's work on it.
constexpr std::size_t kRuntimeThreads = 2;

void put(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One line of input without its line end; none at the end of input.
struct Line {
  std::optional<std::string> text;
  std::optional<Error> error;
};

// Lines read ahead on a standing thread of its own, so that a slow writer on the other side of
// the pipe never holds a worker of the runtime and a line that is already there is taken without
// waiting for a thread. The thread reads one line beyond the one being run, no more.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : LineReader(in, rt::channel<Line>(kLinesAhead)) {}
  ~LineReader() {
    feed_->done.store(true);
    feed_->taken.release();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  asio::awaitable<Line> next() {
    auto line = co_await lines_.recv();
    if (!line) co_return Line{};
    if (line->text) feed_->taken.release();
    co_return std::move(*line);
  }

 private:
  static constexpr std::size_t kLinesAhead = 1;
  struct Feed {
    std::counting_semaphore<> taken{0};
    std::atomic<bool> done{false};
  };

  LineReader(std::FILE* in, std::pair<rt::Sender<Line>, rt::Receiver<Line>> channel)
      : feed_(std::make_shared<Feed>()), lines_(std::move(channel.second)) {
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
    if (any) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (!detail::is_utf8(text)) {
        line.error = Error("stream did not contain valid UTF-8");
      } else {
        line.text = std::move(text);
      }
    }
    return line;
  }

  std::shared_ptr<Feed> feed_;
  rt::Receiver<Line> lines_;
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
    co_await connection->shutdown();
    const json::Value* ok = result.find("ok");
    bool success = ok != nullptr && ok->kind() == json::Value::Kind::boolean && ok->boolean();
    co_return success ? 0 : 1;
  }

  LineReader reader(streams.in);
  for (;;) {
    Line line = co_await reader.next();
    if (line.error) co_return *line.error;
    if (!line.text) break;
    auto stripped = commands::trim(*line.text);
    if (stripped == "exit" || stripped == "quit") break;
    json::Value result = co_await commands::execute(*connection, *line.text);
    put(streams.out, result_line(result));
  }
  if (auto failed = co_await connection->flush(); failed) co_return *failed;
  co_await connection->shutdown();
  co_return 0;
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
    co_return Error("the REPL is not built into this kest yet");
  }
  if (std::holds_alternative<command::Ssh>(args.command) ||
      std::holds_alternative<command::Tunnel>(args.command)) {
    co_return Error("the SSH client is not built into this kest yet");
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
      co_return co_await run(std::move(args));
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
