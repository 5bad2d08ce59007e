#include "repl/line_reader.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <thread>
#include <utility>

namespace vornalith::repl {

namespace {

constexpr std::size_t kLinesAhead = 1;

}  // namespace

struct LineReader::Feed {
  std::counting_semaphore<> taken{0};
  std::atomic<bool> done{false};
};

namespace {

// Reads `fd` into lines until its end or a failure, handing each to `lines` and waiting for it to
// be taken before reading the next.
void read_lines(int fd, rt::Sender<InputLine> lines, std::shared_ptr<LineReader::Feed> feed) {
  std::array<char, kReadBufferBytes> chunk{};
  std::string line;
  bool too_long = false;
  auto deliver = [&](InputLine item) {
    const bool last = item.kind == InputLine::Kind::end || item.kind == InputLine::Kind::failed;
    // Never full: a line is read only after the previous one was taken.
    (void)lines.try_send(std::move(item));
    if (last) return false;
    feed->taken.acquire();
    return !feed->done.load();
  };
  auto finish_line = [&]() {
    InputLine item;
    if (too_long) {
      item.kind = InputLine::Kind::too_long;
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      item.kind = InputLine::Kind::line;
      item.text = std::move(line);
    }
    line.clear();
    too_long = false;
    return deliver(std::move(item));
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      InputLine failed;
      failed.kind = InputLine::Kind::failed;
      failed.error = Error(std::strerror(errno));
      deliver(std::move(failed));
      return;
    }
    if (n == 0) {
      if ((!line.empty() || too_long) && !finish_line()) return;
      deliver(InputLine{});
      return;
    }
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto end = data.find('\n');
      std::string_view part = data.substr(0, end);
      if (!too_long) {
        if (line.size() + part.size() > kMaxLineBytes) {
          too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (!finish_line()) return;
    }
  }
}

}  // namespace

LineReader::LineReader(int fd) : feed_(std::make_shared<Feed>()) {
  auto [sender, receiver] = rt::channel<InputLine>(kLinesAhead);
  lines_.emplace(std::move(receiver));
  std::thread(read_lines, fd, std::move(sender), feed_).detach();
}

LineReader::~LineReader() {
  feed_->done.store(true);
  feed_->taken.release();
}

boost::asio::awaitable<InputLine> LineReader::next() {
  auto line = co_await lines_->recv();
  if (!line) co_return InputLine{};
  if (line->kind == InputLine::Kind::line || line->kind == InputLine::Kind::too_long)
    feed_->taken.release();
  co_return std::move(*line);
}

}  // namespace vornalith::repl
