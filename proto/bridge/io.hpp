// Byte streams and I/O errors for the pipes between the desktop service and its bridge child.
//
// A Source reads and a Sink writes bytes; the frame operations in frame.hpp work on any of them.
// The file-descriptor streams borrow their descriptor (the owner closes it) and block; none of the
// classes here is thread-safe, each stream has one reading or one writing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/json/error.hpp"

namespace vornalith::bridge {

using Bytes = std::vector<std::uint8_t>;

// The bridge's buffered writer over its standard output collects one frame in this many bytes.
inline constexpr std::size_t kBridgeOutputBuffer = 8192;
// A frame reader reads ahead this many bytes at most, so that a small frame takes one read.
inline constexpr std::size_t kFrameReadAhead = 8192;

enum class IoErrorKind {
  kUnexpectedEof,  // the stream ended inside a frame, or a JSON part ended too early
  kInvalidData,    // a corrupt length, or a JSON part that is no valid message
  kInvalidInput,   // the caller asked to write a part the reader would refuse
  kOs,             // the operating system refused a read or write (os_code() holds errno)
};

class IoError {
 public:
  static IoError unexpected_eof();
  static IoError invalid_data(std::string text);
  static IoError invalid_input(std::string text);
  static IoError os(int code);
  // A JSON part that failed to read as a message: the text is the JSON reader's own, and its class
  // picks the kind (a text that ended early gives kUnexpectedEof, anything else kInvalidData).
  static IoError from_json(json::Error error);

  IoErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  const std::string& text() const { return text_; }
  // The JSON reader's error, when the frame's JSON part was at fault.
  const std::optional<json::Error>& json_error() const { return json_; }

 private:
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_code_ = 0;
  std::string text_;
  std::optional<json::Error> json_;
};

// A value or an IoError.
template <class T>
using Result = base::Result<T, IoError>;

// Success or an IoError.
using Status = base::Result<void, IoError>;

class Source {
 public:
  virtual ~Source() = default;
  // Reads at least one byte into out (which is not empty), or returns 0 at the end of the stream.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes at least one byte of bytes (which is not empty) and returns how many.
  virtual Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Hands whatever the sink holds back to the stream below it.
  virtual Status flush() { return {}; }
};

// Reads a blocking descriptor; retries reads interrupted by a signal.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Writes a descriptor unbuffered; retries writes interrupted by a signal, and on a non-blocking
// descriptor waits for room. A closed pipe gives IoErrorKind::kOs with EPIPE once SIGPIPE is
// ignored (see ignore_sigpipe).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// Reads ahead from another source into a buffer of fixed capacity: a frame that arrived whole is
// taken with one read instead of one per part. Each refill asks for what the source has ready, so
// it waits no longer than a read of the bytes asked for would; a read at least as large as the
// buffer, with nothing buffered, goes straight to the source.
class BufferedSource final : public Source {
 public:
  explicit BufferedSource(Source& inner, std::size_t capacity = kFrameReadAhead);
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;

 private:
  Source& inner_;
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Collects writes in a buffer of fixed capacity and passes them on when it is full or flushed.
class BufferedSink final : public Sink {
 public:
  explicit BufferedSink(Sink& inner, std::size_t capacity = kBridgeOutputBuffer);
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;
  Status flush() override;

 private:
  Status drain();

  Sink& inner_;
  std::size_t capacity_;
  Bytes buffer_;
};

// Reads a byte range held in memory; the range must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> rest_;
};

// Appends to a byte vector that must outlive the sink.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(Bytes& out) : out_(out) {}
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;

 private:
  Bytes& out_;
};

// Fills out completely. A stream that ends first gives kUnexpectedEof.
Status read_exact(Source& in, std::span<std::uint8_t> out);
// Writes all of bytes, continuing short writes.
Status write_all(Sink& out, std::span<const std::uint8_t> bytes);

// Makes a write to a closed pipe fail with EPIPE instead of killing the process. Every program that
// writes to a child's or its parent's pipe calls this at start.
void ignore_sigpipe();

}  // namespace vornalith::bridge
