#include "proto/bridge/io.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace vornalith::bridge {

IoError IoError::unexpected_eof() {
  return IoError(IoErrorKind::kUnexpectedEof, "unexpected end of stream");
}

IoError IoError::invalid_data(std::string text) {
  return IoError(IoErrorKind::kInvalidData, std::move(text));
}

IoError IoError::invalid_input(std::string text) {
  return IoError(IoErrorKind::kInvalidInput, std::move(text));
}

IoError IoError::os(int code) {
  IoError error(IoErrorKind::kOs, base::os_error(code).message());
  error.os_code_ = code;
  return error;
}

IoError IoError::from_json(json::Error error) {
  IoError io(error.is_eof() ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData,
             error.text());
  io.json_ = std::move(error);
  return io;
}

Result<std::size_t> FdSource::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return IoError::os(errno);
  }
}

Result<std::size_t> FdSink::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // write(2) returns 0 only for an empty request, which callers never make.
    if (n == 0) return IoError::os(EIO);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd room{fd_, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) return IoError::os(errno);
      continue;
    }
    if (errno != EINTR) return IoError::os(errno);
  }
}

BufferedSource::BufferedSource(Source& inner, std::size_t capacity)
    : inner_(inner), buffer_(std::max<std::size_t>(capacity, 1)) {}

Result<std::size_t> BufferedSource::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (start_ == end_) {
    if (out.size() >= buffer_.size()) return inner_.read_some(out);
    auto n = inner_.read_some(buffer_);
    if (!n) return n.error();
    if (*n == 0) return std::size_t{0};
    start_ = 0;
    end_ = *n;
  }
  const std::size_t n = std::min(out.size(), end_ - start_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), n, out.begin());
  start_ += n;
  return n;
}

BufferedSink::BufferedSink(Sink& inner, std::size_t capacity) : inner_(inner), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

Result<std::size_t> BufferedSink::write_some(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_ && !buffer_.empty()) {
    if (Status s = drain(); !s) return s.error();
  }
  // A piece at least as large as the whole buffer gains nothing from being copied first.
  if (bytes.size() >= capacity_) return inner_.write_some(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

Status BufferedSink::drain() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    auto n = inner_.write_some(std::span(buffer_).subspan(done));
    if (!n) {
      // What was written is gone from the buffer; the stream is unusable after an error anyway.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return n.error();
    }
    done += *n;
  }
  buffer_.clear();
  return {};
}

Status BufferedSink::flush() {
  if (Status s = drain(); !s) return s;
  return inner_.flush();
}

Result<std::size_t> MemorySource::read_some(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), rest_.size());
  std::copy_n(rest_.begin(), n, out.begin());
  rest_ = rest_.subspan(n);
  return n;
}

Result<std::size_t> MemorySink::write_some(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

Status read_exact(Source& in, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = in.read_some(out);
    if (!n) return n.error();
    if (*n == 0) return IoError::unexpected_eof();
    out = out.subspan(*n);
  }
  return {};
}

Status write_all(Sink& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = out.write_some(bytes);
    if (!n) return n.error();
    bytes = bytes.subspan(*n);
  }
  return {};
}

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vornalith::bridge
