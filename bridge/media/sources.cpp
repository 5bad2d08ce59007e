#include "bridge/media/sources.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "bridge/capture/linux/pulse.hpp"
#include "bridge/capture/test_source.hpp"

namespace vornalith::bridge::source {

namespace {

using Clock = std::chrono::steady_clock;

// The capture rate that serves every subscriber: the largest wanted, 0 counting as the largest.
std::uint32_t capture_rate(const std::map<std::uint64_t, VideoEntry>& subscribers) {
  std::uint32_t rate = 1;
  for (const auto& [id, entry] : subscribers) {
    if (entry.fps == 0) return 0;
    rate = std::max(rate, entry.fps);
  }
  return rate;
}

Result<capture::Stop> start_video(std::uint32_t fps, capture::FrameSender sender) {
  return capture::test_source() ? capture::test::video(fps, std::move(sender))
                                : capture::linux::video(fps, std::move(sender));
}

Result<capture::Stop> start_audio(capture::AudioSender sender) {
  return capture::test_source() ? capture::test::audio(std::move(sender))
                                : capture::linux::pulse::audio(std::move(sender));
}

void fail_all(VideoShared& shared, const std::string& text) {
  std::lock_guard lock(shared.mutex);
  for (auto& [id, entry] : shared.subscribers)
    entry.sender.fail(text);
  shared.subscribers.clear();
}

void offer_all_and_clear(AudioShared& shared, const std::string& text) {
  std::lock_guard lock(shared.mutex);
  for (auto& [id, entry] : shared.subscribers)
    entry.sender.try_send(AudioItem(text));
  shared.subscribers.clear();
}

void run_video(const std::shared_ptr<VideoShared>& shared, const DisplaySink& display) {
  for (;;) {
    std::unique_lock lock(shared->mutex);
    while (shared->subscribers.empty()) {
      shared->changed.wait_for(lock, kGeometryInterval);
      if (!shared->subscribers.empty()) break;
      // Report the geometry while nobody watches, without holding the map across the send.
      lock.unlock();
      if (auto screen = capture::screen(); screen.ok()) display(screen.value());
      lock.lock();
    }
    const std::uint32_t fps = capture_rate(shared->subscribers);
    lock.unlock();

    auto geometry = capture::share();
    if (!geometry) {
      fail_all(*shared, geometry.error().joined());
      continue;
    }
    display(geometry.value());
    auto [sender, receiver] = capture::mailbox();
    auto stop = start_video(fps, std::move(sender));
    if (!stop) {
      fail_all(*shared, stop.error().joined());
      continue;
    }

    auto last_check = Clock::now();
    for (bool running = true; running;) {
      capture::Wait w = receiver.wait(true, Clock::now() + kSourceWait);
      if (w.ready()) {
        std::lock_guard guard(shared->mutex);
        if (shared->subscribers.empty() || capture_rate(shared->subscribers) != fps) break;
        for (auto it = shared->subscribers.begin(); it != shared->subscribers.end();) {
          auto copy = w.frame->share();
          bool gone = false;
          if (copy.ok()) {
            capture::VideoFrame frame = std::move(copy).value();
            frame.pointer = true;
            gone = it->second.sender.try_send(std::move(frame));
          }
          it = gone ? shared->subscribers.erase(it) : std::next(it);
        }
        continue;
      }
      if (w.closed()) {
        fail_all(*shared, w.error.value_or("native video capture stopped"));
        break;
      }
      {
        std::lock_guard guard(shared->mutex);
        if (shared->subscribers.empty() || capture_rate(shared->subscribers) != fps) break;
      }
      if (Clock::now() - last_check >= kGeometryInterval) {
        last_check = Clock::now();
        auto now = capture::screen();
        // A new size (or a screen that cannot be read) restarts the capture, which announces it.
        running = now.ok() && now.value() == geometry.value();
      }
    }
  }
}

void run_audio(const std::shared_ptr<AudioShared>& shared) {
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return !shared->subscribers.empty(); });
    }
    auto [sender, receiver] = bridge::thread_channel<capture::AudioFrame>(kAudioQueue);
    auto stop = start_audio(std::move(sender));
    if (!stop) {
      offer_all_and_clear(*shared, stop.error().joined());
      continue;
    }
    for (;;) {
      std::optional<capture::AudioFrame> block;
      const auto got = receiver.recv_until(Clock::now() + kSourceWait, block);
      if (got == bridge::Recv::kClosed) {
        offer_all_and_clear(*shared, "native audio capture stopped");
        break;
      }
      std::lock_guard lock(shared->mutex);
      if (got == bridge::Recv::kItem) {
        for (auto it = shared->subscribers.begin(); it != shared->subscribers.end();) {
          AudioEntry& entry = it->second;
          entry.backlog.add(*block);
          const auto sent = entry.backlog.offer([&entry](capture::AudioFrame& joined) {
            AudioItem item(std::move(joined));
            const auto r = entry.sender.try_send(item);
            if (r == bridge::TrySend::kFull)
              joined = std::move(std::get<capture::AudioFrame>(item));
            return r;
          });
          entry.backlog.report("audio", block->captured);
          it = sent == bridge::TrySend::kClosed ? shared->subscribers.erase(it) : std::next(it);
        }
      }
      if (shared->subscribers.empty()) break;
    }
  }
}

}  // namespace

VideoSubscription::~VideoSubscription() {
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->subscribers.find(id_);
    if (it != shared_->subscribers.end() && it->second.serial == serial_) {
      shared_->subscribers.erase(it);
    }
  }
  receiver_.release();
}

stream::Wait VideoSubscription::wait(std::optional<stream::Clock::time_point> deadline) {
  capture::Wait w = receiver_.wait(true, deadline);
  switch (w.kind) {
    case capture::Wait::Kind::kReady:
      return stream::wait::Ready{
          stream::Picture{av::Frame(w.frame->picture.release()), w.frame->captured}};
    case capture::Wait::Kind::kWoken:
      return stream::wait::Woken{};
    case capture::Wait::Kind::kTimedOut:
      return stream::wait::TimedOut{};
    case capture::Wait::Kind::kClosed:
      break;
  }
  return stream::wait::Closed{std::move(w.error)};
}

AudioSubscription::~AudioSubscription() {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->subscribers.find(id_);
  if (it != shared_->subscribers.end() && it->second.serial == serial_) {
    shared_->subscribers.erase(it);
  }
}

stream::Receive AudioSubscription::receive(stream::Clock::duration timeout) {
  std::optional<AudioItem> item;
  switch (receiver_.recv_until(Clock::now() + timeout, item)) {
    case bridge::Recv::kTimedOut:
      return stream::receive::TimedOut{};
    case bridge::Recv::kClosed:
      return stream::receive::Closed{};
    case bridge::Recv::kItem:
      break;
  }
  if (auto* text = std::get_if<std::string>(&*item)) {
    return stream::receive::SourceError{std::move(*text)};
  }
  auto& block = std::get<capture::AudioFrame>(*item);
  return stream::receive::Block{stream::Sound{std::move(block.samples), block.captured}};
}

std::unique_ptr<VideoSubscription> VideoSource::subscribe(std::uint64_t stream,
                                                          std::uint32_t fps) const {
  auto [sender, receiver] = capture::mailbox();
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(shared_->mutex);
    serial = ++shared_->next_serial;
    shared_->subscribers.insert_or_assign(stream, VideoEntry{serial, fps, std::move(sender)});
  }
  shared_->changed.notify_one();
  return std::make_unique<VideoSubscription>(std::move(receiver), shared_, stream, serial);
}

std::unique_ptr<AudioSubscription> AudioSource::subscribe(std::uint64_t stream) const {
  auto [sender, receiver] = bridge::thread_channel<AudioItem>(kAudioQueue);
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(shared_->mutex);
    serial = ++shared_->next_serial;
    shared_->subscribers.insert_or_assign(stream, AudioEntry{serial, std::move(sender)});
  }
  shared_->changed.notify_one();
  return std::make_unique<AudioSubscription>(std::move(receiver), shared_, stream, serial);
}

Sources Sources::create(DisplaySink display) {
  auto video = std::make_shared<VideoShared>();
  auto audio = std::make_shared<AudioShared>();
  stream::spawn_detached([video, display = std::move(display)] { run_video(video, display); });
  stream::spawn_detached([audio] { run_audio(audio); });
  return Sources{VideoSource(video), AudioSource(audio)};
}

}  // namespace vornalith::bridge::source
