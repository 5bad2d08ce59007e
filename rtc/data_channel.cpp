#include "rtc/data_channel.hpp"

#include <algorithm>
#include <cstdint>

namespace vornalith::rtc {

namespace {

constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kDcepAck = 0x02;
constexpr size_t kDcepOpenHeaderSize = 12;
// Stream 65535 is reserved (RFC 8831 6.5 leaves 0-65534 to channels).
constexpr uint32_t kMaxStreamId = 65534;

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Bytes encode_dcep_open(const DcepOpen& open) {
  Bytes out;
  out.reserve(kDcepOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kDcepOpen);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  put16(out, static_cast<uint16_t>(open.reliability >> 16));
  put16(out, static_cast<uint16_t>(open.reliability));
  put16(out, static_cast<uint16_t>(open.label.size()));
  put16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Bytes encode_dcep_ack() {
  return Bytes{kDcepAck};
}

std::optional<DcepOpen> parse_dcep_open(std::span<const uint8_t> m) {
  if (m.size() < kDcepOpenHeaderSize || m[0] != kDcepOpen) return std::nullopt;
  auto get16 = [&](size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); };
  DcepOpen open;
  open.channel_type = m[1];
  open.priority = get16(2);
  open.reliability = uint32_t{get16(4)} << 16 | get16(6);
  size_t label_size = get16(8);
  size_t protocol_size = get16(10);
  // RFC 8832 5.1: the lengths must account exactly for the rest of the message.
  if (m.size() != kDcepOpenHeaderSize + label_size + protocol_size) return std::nullopt;
  auto at = m.begin() + kDcepOpenHeaderSize;
  open.label.assign(at, at + static_cast<std::ptrdiff_t>(label_size));
  at += static_cast<std::ptrdiff_t>(label_size);
  open.protocol.assign(at, at + static_cast<std::ptrdiff_t>(protocol_size));
  return open;
}

DcepOpen dcep_open_for(const ChannelOptions& options) {
  DcepOpen open;
  if (options.max_retransmits) {
    open.channel_type = kChannelPartialReliableRexmit;
    open.reliability = *options.max_retransmits;
  } else if (options.max_packet_life_time) {
    open.channel_type = kChannelPartialReliableTimed;
    open.reliability =
        static_cast<uint32_t>(std::min<int64_t>(options.max_packet_life_time->count(), UINT32_MAX));
  }
  if (!options.ordered) open.channel_type |= kChannelUnorderedBit;
  return open;
}

std::optional<ChannelOptions> options_of(const DcepOpen& open) {
  ChannelOptions options;
  options.ordered = (open.channel_type & kChannelUnorderedBit) == 0;
  switch (open.channel_type & ~kChannelUnorderedBit) {
    case kChannelReliable:
      return options;
    case kChannelPartialReliableRexmit:
      // The SCTP count is 16 bits; more retransmissions than that is as good as reliable.
      if (open.reliability <= UINT16_MAX) {
        options.max_retransmits = static_cast<uint16_t>(open.reliability);
      }
      return options;
    case kChannelPartialReliableTimed:
      options.max_packet_life_time = std::chrono::milliseconds(open.reliability);
      return options;
    default:
      return std::nullopt;
  }
}

DataChannels::DataChannels(SctpAssociation& sctp, size_t send_limit)
    : sctp_(sctp), send_limit_(send_limit) {}

ChannelId DataChannels::create(std::string label, std::string protocol, ChannelOptions options) {
  ChannelId id = next_id_++;
  Channel& channel = channels_[id];
  channel.label = std::move(label);
  channel.protocol = std::move(protocol);
  channel.options = options;
  if (dtls_client_) open(id, channel);
  return id;
}

void DataChannels::start(bool dtls_client) {
  if (dtls_client_) return;
  dtls_client_ = dtls_client;
  next_local_stream_ = dtls_client ? 0 : 1;
  for (auto& [id, channel] : channels_) {
    if (channel.state == State::kWaiting) open(id, channel);
  }
}

uint16_t DataChannels::next_stream() {
  while (next_local_stream_ <= kMaxStreamId && by_stream_.count(next_local_stream_) != 0) {
    next_local_stream_ += 2;
  }
  uint16_t stream = static_cast<uint16_t>(next_local_stream_);
  next_local_stream_ += 2;
  return stream;
}

void DataChannels::open(ChannelId id, Channel& channel) {
  if (next_local_stream_ > kMaxStreamId) {
    events_.push_back(ChannelClosed{id});
    channels_.erase(id);
    return;
  }
  uint16_t stream = next_stream();
  channel.stream = stream;
  by_stream_[stream] = id;
  channel.state = State::kOpening;
  DcepOpen open = dcep_open_for(channel.options);
  open.label = channel.label;
  open.protocol = channel.protocol;
  sctp_.send(stream, kPpidDcep, encode_dcep_open(open));
  // RFC 8832 6: messages may follow the OPEN before the ACK arrives, ordered behind it.
  SctpSendOptions options = send_options(channel);
  for (auto& [ppid, bytes] : channel.waiting)
    sctp_.send(stream, ppid, bytes, options);
  waiting_total_ -= channel.waiting_bytes;
  channel.waiting.clear();
  channel.waiting_bytes = 0;
}

std::optional<Event> DataChannels::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event out = std::move(events_.front());
  events_.pop_front();
  return out;
}

std::optional<ChannelOptions> DataChannels::options(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second.options;
}

SctpSendOptions DataChannels::send_options(const Channel& channel) const {
  SctpSendOptions options;
  // RFC 8832 6: until the ACK arrives, messages go ordered, so that none overtakes the OPEN.
  options.unordered = !channel.options.ordered && channel.state == State::kOpen;
  options.max_retransmits = channel.options.max_retransmits;
  if (channel.options.max_packet_life_time)
    options.max_lifetime = *channel.options.max_packet_life_time;
  return options;
}

size_t DataChannels::buffered_amount(ChannelId id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return 0;
  const Channel& channel = it->second;
  return channel.waiting_bytes + (channel.stream ? sctp_.buffered_amount(*channel.stream) : 0);
}

WriteResult DataChannels::write(ChannelId id, std::span<const uint8_t> bytes, bool binary) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return {WriteStatus::kError, "no such data channel"};
  Channel& channel = it->second;
  if (channel.state == State::kClosing) return {WriteStatus::kError, "data channel is closing"};
  if (bytes.size() > kMaxMessageSize) {
    return {WriteStatus::kError, "message exceeds the maximum message size"};
  }
  // RFC 8831 6.6: an empty message travels as one zero byte under its own PPID.
  static const uint8_t kEmpty[1] = {0};
  std::span<const uint8_t> payload = bytes.empty() ? std::span<const uint8_t>(kEmpty) : bytes;
  uint32_t ppid = binary ? (bytes.empty() ? kPpidBinaryEmpty : kPpidBinary)
                         : (bytes.empty() ? kPpidStringEmpty : kPpidString);
  size_t used = sctp_.buffered_total() + waiting_total_;
  if (payload.size() > send_limit_ - std::min(used, send_limit_)) {
    return {WriteStatus::kNotWritten, {}};
  }
  if (!channel.stream) {
    channel.waiting.emplace_back(ppid, Bytes(payload.begin(), payload.end()));
    channel.waiting_bytes += payload.size();
    waiting_total_ += payload.size();
    return {};
  }
  switch (sctp_.send(*channel.stream, ppid, payload, send_options(channel))) {
    case SctpSendResult::kQueued:
      return {};
    case SctpSendResult::kNoRoom:
      return {WriteStatus::kNotWritten, {}};
    case SctpSendResult::kTooLarge:
      return {WriteStatus::kError, "message exceeds the peer's maximum message size"};
    case SctpSendResult::kClosed:
      break;
  }
  return {WriteStatus::kError, "SCTP association closed"};
}

void DataChannels::close(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.state == State::kClosing) return;
  Channel& channel = it->second;
  if (!channel.stream || sctp_.closed()) {
    waiting_total_ -= channel.waiting_bytes;
    finish(id);
    return;
  }
  channel.state = State::kClosing;
  sctp_.reset_stream(*channel.stream);
}

void DataChannels::finish(ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  events_.push_back(ChannelClosed{id});
  channels_.erase(it);
}

void DataChannels::handle(SctpEvent event) {
  if (auto* message = std::get_if<SctpMessage>(&event)) {
    on_message(*message);
  } else if (auto* reset = std::get_if<SctpStreamReset>(&event)) {
    on_reset(*reset);
  } else if (auto* oversized = std::get_if<SctpOversized>(&event)) {
    auto it = by_stream_.find(oversized->stream);
    if (it != by_stream_.end()) close(it->second);
  } else if (std::holds_alternative<SctpClosed>(event)) {
    while (!channels_.empty())
      finish(channels_.begin()->first);
    by_stream_.clear();
    waiting_total_ = 0;
  }
}

void DataChannels::on_message(SctpMessage& message) {
  auto it = by_stream_.find(message.stream);
  if (message.ppid == kPpidDcep) {
    if (message.bytes.empty()) return;
    if (message.bytes[0] == kDcepAck) {
      if (it == by_stream_.end()) return;
      auto channel = channels_.find(it->second);
      if (channel != channels_.end() && channel->second.state == State::kOpening) {
        channel->second.state = State::kOpen;
        events_.push_back(ChannelOpen{it->second, channel->second.label});
      }
      return;
    }
    auto open = parse_dcep_open(message.bytes);
    // RFC 8832 6: the peer opens on its own parity of stream ids; an OPEN on a stream in use or
    // on ours is a fault of the peer and is ignored.
    if (!open || it != by_stream_.end()) return;
    if (dtls_client_ && (message.stream % 2 == 0) == *dtls_client_) return;
    auto options = options_of(*open);
    if (!options) return;  // RFC 8832 5.1: an unknown channel type is not opened
    ChannelId id = next_id_++;
    Channel& channel = channels_[id];
    channel.label = std::move(open->label);
    channel.protocol = std::move(open->protocol);
    channel.options = *options;
    channel.stream = message.stream;
    channel.state = State::kOpen;
    by_stream_[message.stream] = id;
    sctp_.send(message.stream, kPpidDcep, encode_dcep_ack());
    events_.push_back(ChannelOpen{id, channel.label});
    return;
  }
  bool binary = message.ppid == kPpidBinary || message.ppid == kPpidBinaryEmpty;
  bool empty = message.ppid == kPpidStringEmpty || message.ppid == kPpidBinaryEmpty;
  if (!binary && !empty && message.ppid != kPpidString) return;  // unknown or deprecated PPID
  if (it == by_stream_.end()) return;
  auto channel = channels_.find(it->second);
  if (channel == channels_.end()) return;
  if (channel->second.state == State::kOpening) {
    // RFC 8832 6: data before the ACK means the peer has opened the channel.
    channel->second.state = State::kOpen;
    events_.push_back(ChannelOpen{it->second, channel->second.label});
  }
  if (empty) message.bytes.clear();
  events_.push_back(ChannelData{it->second, binary, std::move(message.bytes)});
}

void DataChannels::on_reset(const SctpStreamReset& reset) {
  auto it = by_stream_.find(reset.stream);
  if (it == by_stream_.end()) return;
  ChannelId id = it->second;
  auto channel = channels_.find(id);
  if (channel == channels_.end()) {
    // Closed locally already; the stream is free once the peer has reset its side too.
    if (reset.incoming) by_stream_.erase(it);
    return;
  }
  Channel& c = channel->second;
  if (reset.incoming) {
    c.reset_in = true;
    if (c.state != State::kClosing) {
      // RFC 8831 6.7: the peer closed the channel; reset our side of the stream as well.
      c.state = State::kClosing;
      sctp_.reset_stream(reset.stream);
    }
  }
  if (reset.outgoing) c.reset_out = true;
  if (c.reset_out) {
    // Nothing more goes out on this channel: it is closed for its owner. The stream id stays
    // taken until the peer has reset its direction too.
    bool both = c.reset_in;
    finish(id);
    if (both) by_stream_.erase(reset.stream);
  }
}

}  // namespace vornalith::rtc
