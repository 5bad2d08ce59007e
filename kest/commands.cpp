#include "kest/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include <boost/asio/use_awaitable.hpp>

#include "client-log/diagnostics.hpp"
#include "kest/detail/text.hpp"
#include "kest/muxer.hpp"
#include "kest/readers.hpp"
#include "kest/ssh.hpp"
#include "proto/json/codec.hpp"
#include "rt/blocking.hpp"

namespace vornalith::kest::commands {

namespace asio = boost::asio;
using json::Value;

namespace {

constexpr mode_t kNewFileMode = 0666;

std::size_t space_length(std::string_view text, std::size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto rest = text.substr(at);
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto wide : kWide) {
    if (rest.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

// The words of `rest`, split at runs of white space.
std::vector<std::string_view> words_of(std::string_view rest) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t n = space_length(rest, i);
    if (n > 0) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < rest.size() && space_length(rest, i) == 0)
      ++i;
    words.push_back(rest.substr(start, i - start));
  }
  return words;
}

std::optional<std::string_view> word_at(const std::vector<std::string_view>& words, std::size_t i) {
  if (i < words.size()) return words[i];
  return std::nullopt;
}

Value object() {
  return Value(Value::Object{});
}

asio::awaitable<Result<Reply>> ask(Connection& connection, Action action) {
  auto result = co_await connection.request(std::move(action));
  if (auto* failed = std::get_if<RequestError>(&result)) co_return failed->error;
  co_return std::move(std::get<Reply>(result));
}

Result<std::string> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto context = "write " + path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return detail::os_error(errno).context(context);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return detail::os_error(code).context(context);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return detail::os_error(errno).context(context);
  return path;
}

asio::awaitable<Result<Value>> screenshot(Connection& connection, std::string_view rest) {
  std::string path(trim(rest));
  if (path.empty()) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) co_return Error("the system clock is before the Unix epoch");
    path = screenshot_name(connection.desktop().name,
                           std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  Action wanted = action::Screenshot{};
  auto reply = co_await ask(connection, std::move(wanted));
  if (!reply.ok()) co_return reply.error();
  auto written = write_file(path, reply.value().bytes);
  if (!written.ok()) co_return written.error();
  Value result = object();
  auto& members = result.object();
  members["path"] = path;
  if (const auto& capture = reply.value().capture) {
    members["width"] = capture->width;
    members["height"] = capture->height;
    members["capture"] = json::to_value(*capture);
  } else {
    members["width"] = nullptr;
    members["height"] = nullptr;
    members["capture"] = nullptr;
  }
  co_return result;
}

asio::awaitable<Result<Value>> clipboard(Connection& connection, std::string_view rest) {
  if (rest.size() > 2 && rest.starts_with("set")) {
    std::string text(trim_start(rest.substr(3)));
    Action wanted = action::Clipboard{clipboard::Text{std::move(text)}};
    auto reply = co_await ask(connection, std::move(wanted));
    if (!reply.ok()) co_return reply.error();
    co_return object();
  }
  Action read = action::ReadClipboard{};
  auto reply = co_await ask(connection, std::move(read));
  if (!reply.ok()) co_return reply.error();
  auto content = read_clipboard(reply.value().bytes);
  if (!content.ok()) co_return content.error().context("read the desktop's clipboard");
  Value result = object();
  auto& members = result.object();
  if (!content.value()) {
    members["text"] = nullptr;
  } else if (auto* text = std::get_if<clipboard::Text>(&*content.value())) {
    members["text"] = text->text;
  } else {
    members["png"] = std::get<clipboard::Png>(*content.value()).png;
  }
  co_return result;
}

asio::awaitable<Result<Value>> quality(Connection& connection,
                                       const std::vector<std::string_view>& words) {
  Quality wanted;
  if (words.size() > 0) {
    auto q = number_u32(words[0], "quality");
    if (!q.ok()) co_return q.error();
    wanted.quality = q.value();
  }
  if (words.size() > 1) {
    auto b = bitrate(words[1]);
    if (!b.ok()) co_return b.error();
    wanted.max_bitrate = b.value();
  }
  if (words.size() > 2) {
    auto f = number_u32(words[2], "fps");
    if (!f.ok()) co_return f.error();
    wanted.fps = f.value();
  }
  if (words.size() > 3) {
    auto s = number_f64(words[3], "scale");
    if (!s.ok()) co_return s.error();
    wanted.scale = s.value();
  }
  Action request = wanted;
  auto reply = co_await ask(connection, std::move(request));
  if (!reply.ok()) co_return reply.error();
  co_return object();
}

asio::awaitable<Result<Value>> record(Connection& connection, std::string_view rest) {
  std::string path(trim(rest));
  if (path.empty()) co_return Error("missing file, for example `record demo.mkv`");
  // The muxer's library loads now: a kest installed without it says so before any file is made.
  auto load_step = [] { return load_muxer_library(); };
  auto library = co_await rt::run_blocking(std::move(load_step));
  if (!library.ok()) co_return library.error();
  // Created or emptied, and closed at once: a path that cannot be written fails here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) co_return detail::os_error(errno).context("create " + path);
  ::close(fd);
  connection.start_recording(Recorder(path));
  Action start = action::Stream{true, true};
  auto reply = co_await ask(connection, std::move(start));
  if (!reply.ok()) co_return reply.error();
  co_return object();
}

struct Finished {
  std::string path;
  std::optional<MediaCodec> codec;
  Result<double> seconds;
};

// Ends the recording's thread and completes its file, each on a blocking worker.
asio::awaitable<Finished> finish(Recording recording) {
  auto shared_recording = std::make_shared<Recording>(std::move(recording));
  auto stop_step = [shared_recording] { return shared_recording->stop(); };
  Recorder recorder = co_await rt::run_blocking(std::move(stop_step));
  std::string path = recorder.path();
  auto codec = recorder.video_codec();
  auto shared_recorder = std::make_shared<Recorder>(std::move(recorder));
  auto finish_step = [shared_recorder] { return shared_recorder->finish(); };
  auto seconds = co_await rt::run_blocking(std::move(finish_step));
  co_return Finished{std::move(path), codec, std::move(seconds)};
}

asio::awaitable<Result<Value>> stop(Connection& connection) {
  Action end = action::Stream{false, false};
  auto reply = co_await ask(connection, std::move(end));
  if (!reply.ok()) co_return reply.error();
  auto recording = connection.stop_recording();
  if (!recording) co_return Error("not recording");
  Finished done = co_await finish(std::move(*recording));
  if (!done.seconds.ok()) co_return done.seconds.error();
  Value result = object();
  auto& members = result.object();
  members["path"] = done.path;
  members["seconds"] = std::round(done.seconds.value() * 10) / 10;
  if (done.codec) {
    members["codec"] = std::string(lower_name(*done.codec));
  } else {
    members["codec"] = nullptr;
  }
  co_return result;
}

asio::awaitable<Result<Value>> doctor(Connection& connection) {
  Action check = action::Doctor{};
  auto reply = co_await ask(connection, std::move(check));
  if (!reply.ok()) co_return reply.error();
  auto report = read_doctor(reply.value().bytes);
  if (!report.ok()) co_return report.error().context("read the desktop's report");
  co_return json::to_value(report.value());
}

}  // namespace

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  for (;;) {
    bool cut = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (space_length(text, text.size() - n) == n) {
        text.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return text;
  }
}

std::string screenshot_name(std::string_view name, long long unix_seconds) {
  // The desktop names itself: a hostile name must not reach outside the current folder or hide
  // the file, so separators and control characters become "_" and leading dots go.
  std::string safe;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
      safe.push_back('_');
    } else {
      safe.push_back(static_cast<char>(c));
    }
  }
  std::size_t dots = safe.find_first_not_of('.');
  safe.erase(0, dots == std::string::npos ? safe.size() : dots);
  if (safe.empty()) safe = "desktop";
  return safe + "-" + std::to_string(unix_seconds) + ".png";
}

Result<std::vector<Input>> input_events(std::string_view word, std::string_view rest) {
  auto words = words_of(rest);
  std::vector<Input> events;
  if (word == "move" || word == "click") {
    auto x = number_i32(word_at(words, 0), "x");
    if (!x.ok()) return x.error();
    auto y = number_i32(word_at(words, 1), "y");
    if (!y.ok()) return y.error();
    events.emplace_back(input::Move{x.value(), y.value()});
    if (word == "move") return events;
    Button button = Button::kLeft;
    int clicks = 1;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (words[i] == "left") {
        button = Button::kLeft;
      } else if (words[i] == "middle") {
        button = Button::kMiddle;
      } else if (words[i] == "right") {
        button = Button::kRight;
      } else if (words[i] == "double") {
        clicks = 2;
      } else {
        return Error("unknown click option " + detail::quoted(words[i]));
      }
    }
    for (int i = 0; i < clicks; ++i) {
      events.emplace_back(input::Button{button, true});
      events.emplace_back(input::Button{button, false});
    }
    return events;
  }
  if (word == "scroll") {
    auto dy = number_i32(word_at(words, 0), "dy");
    if (!dy.ok()) return dy.error();
    std::int32_t dx = 0;
    if (words.size() > 1) {
      auto given = number_i32(words[1], "dx");
      if (!given.ok()) return given.error();
      dx = given.value();
    }
    events.emplace_back(input::Scroll{dx, dy.value()});
    return events;
  }
  if (word == "key") {
    if (trim(rest).empty()) return Error("missing keys, for example `key cmd+space`");
    return key_events(rest);
  }
  events.emplace_back(input::Text{std::string(rest)});
  return events;
}

asio::awaitable<std::optional<Error>> input(Connection& connection, std::vector<Input> events) {
  if (events.size() > kMaxInputEvents) co_return Error("at most 256 input events at once");
  Action request = action::Input{std::move(events), std::nullopt, true};
  auto reply = co_await ask(connection, std::move(request));
  if (!reply.ok()) co_return reply.error();
  co_return std::nullopt;
}

asio::awaitable<Result<Value>> run(std::string_view line, Connection& connection) {
  std::size_t space = line.find(' ');
  std::string_view word = line.substr(0, space);
  std::string_view rest =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (word.empty()) co_return object();
  if (word == "screenshot") co_return co_await screenshot(connection, rest);
  if (word == "clipboard") co_return co_await clipboard(connection, rest);
  if (word == "quality") {
    auto words = words_of(rest);
    co_return co_await quality(connection, words);
  }
  if (word == "record") co_return co_await record(connection, rest);
  if (word == "stop") co_return co_await stop(connection);
  if (word == "status") {
    auto status = connection.status();
    if (!status) co_return Value(nullptr);
    co_return json::to_value(*status);
  }
  if (word == "doctor") co_return co_await doctor(connection);
  if (word == "exec") {
    if (trim(rest).empty()) co_return Error("missing command, for example `exec ls ~/Desktop`");
    co_return co_await ssh::exec(connection, std::string(rest));
  }
  if (word == "move" || word == "click" || word == "scroll" || word == "key" || word == "type") {
    auto events = input_events(word, rest);
    if (!events.ok()) co_return events.error();
    std::vector<Input> list = std::move(events).value();
    auto failed = co_await input(connection, std::move(list));
    if (failed) co_return *failed;
    co_return object();
  }
  co_return Error("unknown command " + detail::quoted(word));
}

asio::awaitable<std::optional<Error>> finish_recording(Connection& connection) {
  auto recording = connection.stop_recording();
  if (!recording) co_return std::nullopt;
  Finished done = co_await finish(std::move(*recording));
  if (!done.seconds.ok()) co_return done.seconds.error().context("finish " + done.path);
  co_return std::nullopt;
}

asio::awaitable<json::Value> execute(Connection& connection, std::string_view line) {
  auto outcome = co_await run(trim(line), connection);
  if (outcome.ok()) {
    Value result = std::move(outcome).value();
    if (result.is_null()) result = object();
    if (result.kind() == Value::Kind::object && result.find("ok") == nullptr) {
      result.object()["ok"] = true;
    }
    co_return result;
  }
  diagnostics::failure("control", "Agent operation failed.", outcome.error());
  Value result = object();
  result.object()["ok"] = false;
  result.object()["error"] = outcome.error().joined();
  co_return result;
}

}  // namespace vornalith::kest::commands
