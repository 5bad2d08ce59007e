#include "client/bridge/stream.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "client/bridge/inner.hpp"

namespace vornalith::bridge {

namespace {

constexpr const char* kStopped = "capture stream stopped";

}  // namespace

StreamError into_error(const Ended& ended) {
  return StreamError{Error(ended.message), ended.capture};
}

Stream::Stream(Bridge bridge, std::uint64_t id, rt::Receiver<Packet> packets,
               rt::WatchReceiver<StreamState> state)
    : bridge_(std::make_shared<Bridge>(std::move(bridge))),
      id_(id),
      packets_(std::make_unique<rt::Receiver<Packet>>(std::move(packets))),
      state_(std::make_unique<rt::WatchReceiver<StreamState>>(std::move(state))),
      select_(std::make_unique<rt::Select<bool, std::optional<Packet>>>()) {}

Stream::~Stream() {
  if (bridge_) bridge_->drop_stream(id_);
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this == &other) return *this;
  if (bridge_) bridge_->drop_stream(id_);
  bridge_ = std::move(other.bridge_);
  id_ = other.id_;
  packets_ = std::move(other.packets_);
  state_ = std::move(other.state_);
  select_ = std::move(other.select_);
  return *this;
}

boost::asio::awaitable<std::variant<Packet, StreamError>> Stream::next() {
  using Out = std::variant<Packet, StreamError>;
  for (;;) {
    // The end is looked at before the queue, so packets queued behind it are never delivered.
    StreamState state = state_->borrow_and_update();
    if (state.ended) co_return Out(into_error(*state.ended));
    auto ready = co_await select_->wait([this] { return state_->changed(); },
                                        [this] { return packets_->recv(); });
    if (ready.index() == 0) {
      if (std::get<0>(ready)) continue;
      co_return Out(StreamError{Error("the bridge run ended").context(kStopped), false, true});
    }
    auto packet = std::get<1>(std::move(ready));
    if (packet) co_return Out(std::move(*packet));
    // The queue closes with its stream: an end the bridge reported was recorded before it, and
    // without one the bridge run ended.
    StreamState last = state_->borrow();
    if (last.ended) co_return Out(into_error(*last.ended));
    co_return Out(StreamError{Error("the bridge run ended").context(kStopped), false, true});
  }
}

boost::asio::awaitable<std::optional<StreamError>> Stream::started() {
  for (;;) {
    StreamState state = state_->borrow_and_update();
    if (state.ended) co_return into_error(*state.ended);
    if (state.started) co_return std::nullopt;
    if (!co_await state_->changed()) {
      co_return StreamError{Error("the bridge run ended").context("bridge restarted"), false, true};
    }
  }
}

boost::asio::awaitable<std::variant<Stream, StreamError>> Bridge::video(
    VideoSettings settings) const {
  std::uint64_t id = next_id();
  Request request = request::Video{id, std::move(settings)};
  co_return co_await stream(std::move(request), id);
}

boost::asio::awaitable<std::variant<Stream, StreamError>> Bridge::audio() const {
  std::uint64_t id = next_id();
  Request request = request::Audio{id};
  co_return co_await stream(std::move(request), id);
}

boost::asio::awaitable<std::variant<Stream, StreamError>> Bridge::stream(Request request,
                                                                         std::uint64_t id) const {
  using Out = std::variant<Stream, StreamError>;
  auto queue = rt::channel<Packet>(kStreamQueue);
  auto watch = rt::watch<StreamState>(StreamState{});
  {
    std::lock_guard lock(inner_->outputs_mutex);
    if (inner_->outputs.size() >= kMaxStreams) {
      co_return Out(StreamError{Error("too many capture streams")});
    }
    inner_->outputs.emplace(id, Output{std::move(queue.first), std::move(watch.first)});
  }
  Stream stream(*this, id, std::move(queue.second), std::move(watch.second));
  if (!send(std::move(request))) {
    {
      std::lock_guard lock(inner_->outputs_mutex);
      inner_->outputs.erase(id);
    }
    co_return Out(StreamError{Error("the bridge is unavailable or busy"), false, between_runs()});
  }
  std::optional<StreamError> failure;
  try {
    failure = co_await rt::with_timeout(stream.started(), kStreamStartTimeout);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::timed_out) throw;
    failure = StreamError{Error("deadline has elapsed").context("media startup timed out")};
  }
  // A failed stream is dropped here, which stops it in the bridge while it is still registered.
  if (failure) co_return Out(std::move(*failure));
  co_return Out(std::move(stream));
}

void Bridge::drop_stream(std::uint64_t stream) const {
  {
    std::optional<Output> gone;
    std::lock_guard lock(inner_->outputs_mutex);
    auto found = inner_->outputs.find(stream);
    if (found == inner_->outputs.end()) return;
    gone.emplace(std::move(found->second));
    inner_->outputs.erase(found);
  }
  tear_down(Teardown::stop(stream));
}

void stream_started(Bridge::Inner& inner, std::uint64_t stream) {
  std::lock_guard lock(inner.outputs_mutex);
  auto found = inner.outputs.find(stream);
  if (found == inner.outputs.end()) return;
  StreamState state = found->second.state.borrow();
  if (state.started || state.ended) return;
  state.started = true;
  found->second.state.send(std::move(state));
}

void stream_ended(Bridge::Inner& inner, std::uint64_t stream, Ended ended) {
  std::optional<Output> gone;
  {
    std::lock_guard lock(inner.outputs_mutex);
    auto found = inner.outputs.find(stream);
    if (found == inner.outputs.end()) return;
    gone.emplace(std::move(found->second));
    inner.outputs.erase(found);
  }
  StreamState state = gone->state.borrow();
  state.ended = std::move(ended);
  gone->state.send(std::move(state));
}

void stream_packet(Bridge::Inner& inner, std::uint64_t stream, Packet packet) {
  std::lock_guard lock(inner.outputs_mutex);
  auto found = inner.outputs.find(stream);
  if (found == inner.outputs.end()) return;
  Output& output = found->second;
  const auto* media = std::get_if<MediaPacket>(&packet);
  bool media_keyframe = media && media->keyframe;
  bool is_media = media != nullptr;
  switch (output.packets.try_send(std::move(packet))) {
    case rt::SendResult::kClosed:
      return;
    case rt::SendResult::kFull:
      (is_media ? output.keyframe_wanted : output.refresh_wanted) = true;
      return;
    case rt::SendResult::kSent:
      break;
  }
  auto send = [&inner](Request request) {
    std::lock_guard slot(inner.slot_mutex);
    return inner.mailbox && inner.mailbox->send(std::move(request));
  };
  if (std::exchange(output.keyframe_wanted, false) && !media_keyframe) {
    (void)send(request::Keyframe{stream});
  }
  if (output.refresh_wanted && send(request::Refresh{stream})) output.refresh_wanted = false;
}

void drop_streams(Bridge::Inner& inner) {
  std::map<std::uint64_t, Output> gone;
  std::lock_guard lock(inner.outputs_mutex);
  gone.swap(inner.outputs);
}

}  // namespace vornalith::bridge
