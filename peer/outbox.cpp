#include "peer/outbox.hpp"

#include <limits>
#include <vector>

#include "rtc/engine.hpp"

namespace vornalith::peer {

IoError closed() {
  return {IoError::Kind::kBrokenPipe, "the data channel closed"};
}

IoError too_long() {
  return {IoError::Kind::kInvalidInput, "data channel message exceeds 256 KiB"};
}

std::optional<std::size_t> EngineChannels::buffered_amount(rtc::ChannelId id) {
  auto channel = engine_.channel(id);
  if (!channel) return std::nullopt;
  return channel->buffered_amount();
}

rtc::WriteResult EngineChannels::write(rtc::ChannelId id, std::span<const std::uint8_t> bytes,
                                       bool binary) {
  auto channel = engine_.channel(id);
  if (!channel) return {rtc::WriteStatus::kError, "no such data channel"};
  return channel->write(bytes, binary);
}

void EngineChannels::close_channel(rtc::ChannelId id) {
  engine_.close_channel(id);
}

void Outbox::command(Command command, rtc::Engine& engine) {
  EngineChannels channels(engine);
  this->command(std::move(command), channels, &engine);
}

void Outbox::flush(rtc::Engine& engine) {
  EngineChannels channels(engine);
  flush(channels);
}

void Outbox::command(Command command, ChannelAccess&, rtc::Engine* engine) {
  if (auto* run = std::get_if<Command::Run>(&command.value)) {
    if (engine && run->procedure) std::move(run->procedure)(*engine);
  } else if (auto* write = std::get_if<Command::Write>(&command.value)) {
    queues_[write->channel].push_back(std::move(write->message));
  } else {
    auto id = std::get<Command::CloseChannel>(command.value).channel;
    queues_[id];
    closing_.insert(id);
  }
}

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

}  // namespace

void Outbox::flush(ChannelAccess& channels) {
  std::vector<rtc::ChannelId> order;
  order.reserve(queues_.size() + 1);
  auto previous = std::exchange(blocked_, std::nullopt);
  if (previous && queues_.count(*previous)) order.push_back(*previous);
  for (const auto& [id, queue] : queues_)
    if (id != previous) order.push_back(id);

  std::optional<rtc::ChannelId> recorded;
  for (rtc::ChannelId id : order) {
    const bool after_block = recorded.has_value();
    auto& queue = queues_[id];
    for (;;) {
      if (queue.empty()) {
        queues_.erase(id);
        if (closing_.erase(id)) channels.close_channel(id);
        break;
      }
      Message& front = queue.front();
      if (front.reply.is_closed()) {
        // The writer gave up: never send its message late.
        queue.pop_front();
        continue;
      }
      auto buffered = channels.buffered_amount(id);
      if (!buffered) {
        (void)std::move(queue.front().reply).send(WriteOutcome(closed()));
        queue.pop_front();
        continue;
      }
      if (after_block && saturating_add(*buffered, front.data.size()) > kBlockedPeerLimit) break;
      rtc::WriteResult result = channels.write(id, front.data, front.binary);
      if (result.status == rtc::WriteStatus::kNotWritten) {
        if (!recorded) recorded = id;
        break;
      }
      WriteOutcome outcome;
      if (result.status == rtc::WriteStatus::kError) {
        outcome = IoError{IoError::Kind::kOther, std::move(result.error)};
      }
      Message done = std::move(queue.front());
      queue.pop_front();
      (void)std::move(done.reply).send(std::move(outcome));
    }
  }
  blocked_ = recorded;
}

}  // namespace vornalith::peer
