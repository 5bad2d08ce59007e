// WebRTC data channels (RFC 8831) and their establishment protocol (RFC 8832) over one SCTP
// association: stream ids, DCEP open/ack, PPIDs, empty messages, the channel kinds (ordered or
// not, reliable or limited by retransmissions or lifetime) and closing by stream reset. Not
// thread-safe; owned by the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "rtc/events.hpp"
#include "rtc/sctp_association.hpp"

namespace vornalith::rtc {

// RFC 8831 8 payload protocol identifiers.
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// How a channel delivers its messages (RFC 8831 6.1). At most one limit may be set; without
// one the channel is reliable.
struct ChannelOptions {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<std::chrono::milliseconds> max_packet_life_time;
};

// RFC 8832 5.1 channel types.
inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelPartialReliableRexmit = 0x01;
inline constexpr uint8_t kChannelPartialReliableTimed = 0x02;
inline constexpr uint8_t kChannelUnorderedBit = 0x80;

// RFC 8832 5.1 DATA_CHANNEL_OPEN.
struct DcepOpen {
  uint8_t channel_type = kChannelReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};
Bytes encode_dcep_open(const DcepOpen& open);
Bytes encode_dcep_ack();
// Nothing for a message that is not a well-formed DATA_CHANNEL_OPEN.
std::optional<DcepOpen> parse_dcep_open(std::span<const uint8_t> message);
// The channel type and reliability parameter for `options`, and back (nothing for an unknown
// channel type).
DcepOpen dcep_open_for(const ChannelOptions& options);
std::optional<ChannelOptions> options_of(const DcepOpen& open);

class DataChannels {
 public:
  // `sctp` outlives this object.
  explicit DataChannels(SctpAssociation& sctp, size_t send_limit = kSharedSendLimit);

  // A local channel; it opens once the association is up.
  ChannelId create(std::string label, std::string protocol = {}, ChannelOptions options = {});
  // The association is up and the DTLS role known: the DTLS client uses even stream ids, the
  // server odd ones (RFC 8832 6). Opens every local channel created so far.
  void start(bool dtls_client);
  void handle(SctpEvent event);
  std::optional<Event> poll_event();

  bool has(ChannelId id) const { return channels_.count(id) != 0; }
  // How the channel delivers; nothing for an unknown channel.
  std::optional<ChannelOptions> options(ChannelId id) const;
  // Bytes accepted by write() on this channel and not yet taken by the SCTP stack.
  size_t buffered_amount(ChannelId id) const;
  // kNotWritten when the message does not fit in what the shared send limit leaves.
  WriteResult write(ChannelId id, std::span<const uint8_t> bytes, bool binary);
  // Resets the channel's stream after the messages already written (RFC 8831 6.7).
  void close(ChannelId id);

 private:
  enum class State : uint8_t { kWaiting, kOpening, kOpen, kClosing };
  struct Channel {
    std::string label;
    std::string protocol;
    ChannelOptions options;
    std::optional<uint16_t> stream;
    State state = State::kWaiting;
    bool reset_in = false;
    bool reset_out = false;
    std::deque<std::pair<uint32_t, Bytes>> waiting;  // written before the stream was known
    size_t waiting_bytes = 0;
  };

  uint16_t next_stream();
  void open(ChannelId id, Channel& channel);
  void finish(ChannelId id);
  void on_message(SctpMessage& message);
  void on_reset(const SctpStreamReset& reset);
  SctpSendOptions send_options(const Channel& channel) const;

  SctpAssociation& sctp_;
  size_t send_limit_;
  std::map<ChannelId, Channel> channels_;
  std::map<uint16_t, ChannelId> by_stream_;
  ChannelId next_id_ = 1;
  std::optional<bool> dtls_client_;
  uint32_t next_local_stream_ = 0;
  size_t waiting_total_ = 0;
  std::deque<Event> events_;
};

}  // namespace vornalith::rtc
