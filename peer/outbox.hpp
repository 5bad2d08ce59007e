// Writes to data channels through the session's drive task, which alone owns the WebRTC engine.
//
// Writers (`Session::write`, session.hpp) take write-budget permits for their message, queue a
// `Command::Write` and wait for the reply. The drive task applies every command with
// `Outbox::command` and, after every step of its loop, hands queued messages to the engine with
// `Outbox::flush`: per channel in order, the channel that could not take more last time first, and
// once one channel is blocked the others only while their buffered amount stays within
// kBlockedPeerLimit. A write completes only when the engine has accepted its message; a writer
// that stops waiting has its message discarded at its turn, never sent late.
//
// Thread-safety: an Outbox is used by the drive task alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rt/oneshot.hpp"
#include "rt/semaphore.hpp"
#include "rtc/events.hpp"

namespace vornalith::rtc {
class Engine;
}

namespace vornalith::peer {

// The data-channel message limit.
inline constexpr std::size_t kMaxMessageSize = 262'144;
// Bytes of messages that may wait in one session's queues.
inline constexpr std::size_t kWriteBudget = 4'194'304;
// Once one channel is blocked in a flush, another channel sends only while its buffered amount
// plus the message stays at or below this.
inline constexpr std::size_t kBlockedPeerLimit = 32'768;

// An I/O-style error with a kind and a text, as writers receive it.
struct IoError {
  enum class Kind : std::uint8_t { kInvalidInput, kBrokenPipe, kOther };
  Kind kind = Kind::kOther;
  std::string text;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// Nothing on success.
using WriteOutcome = std::optional<IoError>;

// "the data channel closed": the session is closed or ended, or the engine no longer has the
// channel.
IoError closed();
// "data channel message exceeds 256 KiB".
IoError too_long();

// A one-shot procedure run on the engine inside the drive task. Move-only.
class Procedure {
 public:
  Procedure() = default;
  template <class F>
  explicit Procedure(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}
  explicit operator bool() const { return body_ != nullptr; }
  void operator()(rtc::Engine& engine) && {
    auto body = std::move(body_);
    body->run(engine);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(rtc::Engine& engine) = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    void run(rtc::Engine& engine) override { f(engine); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

// One queued data-channel write.
struct Message {
  std::vector<std::uint8_t> data;
  // As many permits as the message's length, one for an empty message; returned when dropped.
  rt::SemaphorePermit permit;
  rt::OneshotSender<WriteOutcome> reply;
  bool binary = true;
};

struct Command {
  struct Run {
    Procedure procedure;
  };
  struct Write {
    rtc::ChannelId channel = 0;
    Message message;
  };
  struct CloseChannel {
    rtc::ChannelId channel = 0;
  };
  std::variant<Run, Write, CloseChannel> value;
};

// What the outbox needs of the engine's data channels; `EngineChannels` is the engine's own.
class ChannelAccess {
 public:
  virtual ~ChannelAccess() = default;
  // Nothing when the engine does not have the channel.
  virtual std::optional<std::size_t> buffered_amount(rtc::ChannelId id) = 0;
  virtual rtc::WriteResult write(rtc::ChannelId id, std::span<const std::uint8_t> bytes,
                                 bool binary) = 0;
  virtual void close_channel(rtc::ChannelId id) = 0;
};

class EngineChannels final : public ChannelAccess {
 public:
  explicit EngineChannels(rtc::Engine& engine) : engine_(engine) {}
  std::optional<std::size_t> buffered_amount(rtc::ChannelId id) override;
  rtc::WriteResult write(rtc::ChannelId id, std::span<const std::uint8_t> bytes,
                         bool binary) override;
  void close_channel(rtc::ChannelId id) override;

 private:
  rtc::Engine& engine_;
};

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  Outbox(Outbox&&) = default;
  Outbox& operator=(Outbox&&) = default;
  // Queued messages are dropped: their writers get "the data channel closed". Pending closes are
  // not carried out.
  ~Outbox() = default;

  void command(Command command, rtc::Engine& engine);
  void flush(rtc::Engine& engine);

  // The same through a channel interface. `engine` runs `Command::Run` procedures; a Run without
  // an engine is dropped unrun.
  void command(Command command, ChannelAccess& channels, rtc::Engine* engine);
  void flush(ChannelAccess& channels);

  std::optional<rtc::ChannelId> blocked() const { return blocked_; }
  bool empty() const { return queues_.empty(); }

 private:
  std::optional<rtc::ChannelId> blocked_;
  std::map<rtc::ChannelId, std::deque<Message>> queues_;
  std::set<rtc::ChannelId> closing_;
};

}  // namespace vornalith::peer
