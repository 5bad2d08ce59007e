// Stand-ins for the bridge server's side of a stream and for its subscription, on virtual time:
// the picture source advances the clock to the next scripted arrival or to the loop's deadline.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bridge/media/stream_link.hpp"
#include "bridge/media/tests/media_testing.hpp"

namespace vornalith::bridge::testing {

using stream::Clock;
using namespace std::chrono_literals;

class VirtualTime final : public stream::TimeSource {
 public:
  Clock::time_point now() override { return now_; }
  void set(Clock::time_point t) { now_ = t; }
  Clock::time_point start() const { return start_; }
  Clock::duration since_start() const { return now_ - start_; }

 private:
  Clock::time_point start_ = Clock::time_point{} + 1000s;
  Clock::time_point now_ = start_;
};

struct SentPacket {
  std::uint64_t pts;
  Clock::time_point captured;
  Clock::duration at;  // virtual time of sending, from the start
  bool keyframe;
  std::size_t size;
};

class FakeLink final : public stream::StreamLink {
 public:
  explicit FakeLink(VirtualTime& time) : time_(time) {}

  stream::Poll poll(stream::Command& command) override {
    if (commands.empty()) return closed ? stream::Poll::kClosed : stream::Poll::kEmpty;
    command = commands.front();
    commands.pop_front();
    return stream::Poll::kCommand;
  }
  bool take_refresh() override { return std::exchange(refresh, false); }
  bool congested() override { return congested_flag; }
  bool send_started() override {
    ++started;
    return !gone;
  }
  stream::Delivery send_packet(std::span<const std::uint8_t> bytes, std::uint64_t pts,
                               Clock::time_point captured, bool keyframe) override {
    if (gone) return stream::Delivery::kGone;
    const std::size_t n = offered++;
    if (drop && drop(n)) {
      ++dropped;
      return stream::Delivery::kDropped;
    }
    packets.push_back({pts, captured, time_.since_start(), keyframe, bytes.size()});
    payloads.emplace_back(bytes.begin(), bytes.end());
    if (close_after && packets.size() >= close_after) closed = true;
    return stream::Delivery::kQueued;
  }
  bool try_send_cursor() override {
    if (cursor_full) return false;
    ++cursors;
    return true;
  }
  void end(const stream::Failure& f) override { failures.push_back(f); }

  std::deque<stream::Command> commands;
  bool closed = false;
  bool refresh = false;
  bool congested_flag = false;
  bool gone = false;
  bool cursor_full = false;
  std::function<bool(std::size_t)> drop;  // by the index of the offered packet
  std::size_t close_after = 0;            // the server stops the stream after so many packets

  int started = 0;
  int cursors = 0;
  std::size_t offered = 0;
  int dropped = 0;
  std::vector<SentPacket> packets;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<stream::Failure> failures;

 private:
  VirtualTime& time_;
};

// A scripted timeline: pictures arriving and actions (a command, a flag) that wake the loop, each
// at a virtual time. With nothing left to happen the source closes, which ends the loop.
class ScriptedSource final : public stream::PictureSource {
 public:
  explicit ScriptedSource(VirtualTime& time) : time_(time) {}

  void picture_at(Clock::duration at, int width = 320, int height = 180) {
    events_.push_back({at, width, height, nullptr});
  }
  void action_at(Clock::duration at, std::function<void()> act) {
    events_.push_back({at, 0, 0, std::move(act)});
  }
  // Pictures every `step` from `from` up to (not including) `to`.
  void pictures(Clock::duration from, Clock::duration to, Clock::duration step) {
    for (auto t = from; t < to; t += step)
      picture_at(t);
  }
  void close_at(Clock::duration at) { close_at_ = at; }

  stream::Wait wait(std::optional<Clock::time_point> deadline) override {
    ++waits;
    std::stable_sort(events_.begin(), events_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    const auto next = events_.empty() ? close_at_ : std::min(events_.front().at, close_at_);
    const auto next_time = time_.start() + next;
    if (deadline && *deadline < next_time) {
      if (*deadline > time_.now()) time_.set(*deadline);
      return stream::wait::TimedOut{};
    }
    if (next_time > time_.now()) time_.set(next_time);
    if (events_.empty() || close_at_ < events_.front().at) return stream::wait::Closed{};
    Event e = std::move(events_.front());
    events_.pop_front();
    if (e.act) {
      e.act();
      return stream::wait::Woken{};
    }
    return stream::wait::Ready{
        stream::Picture{picture(e.width, e.height, frame_number_++), time_.now()}};
  }

  int waits = 0;

 private:
  struct Event {
    Clock::duration at;
    int width, height;
    std::function<void()> act;
  };
  VirtualTime& time_;
  std::deque<Event> events_;
  Clock::duration close_at_ = 10s;
  int frame_number_ = 0;
};

}  // namespace vornalith::bridge::testing
