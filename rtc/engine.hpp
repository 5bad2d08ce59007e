// The WebRTC engine of one peer connection: ICE, DTLS, SCTP data channels and the SDP offer/answer
// that configures them, sans-IO. Its owner feeds received datagrams and timeouts in, with the
// time, and drains datagrams to send, events and errors with poll_output() until it returns a
// Deadline, then calls handle_timeout() at that time. It opens no socket, starts no thread and
// reads no clock.
//
// Thread-safety: one owner drives an engine; engines share nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc/candidate.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/dtls_session.hpp"
#include "rtc/events.hpp"
#include "rtc/ice_agent.hpp"
#include "rtc/media.hpp"
#include "rtc/media_negotiation.hpp"
#include "rtc/sctp_association.hpp"
#include "rtc/sdp.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

enum class VideoCodec : uint8_t { kAv1, kH265, kH264 };
enum class AudioCodec : uint8_t { kOpus };

// How an engine is set up. Codecs and the bandwidth estimate are kept for media negotiation.
struct EngineConfig {
  std::vector<VideoCodec> video_codecs = {VideoCodec::kAv1, VideoCodec::kH265, VideoCodec::kH264};
  std::vector<AudioCodec> audio_codecs = {AudioCodec::kOpus};
  std::optional<double> bwe_start_bps;
  // Bytes that may wait for sending across all data channels together.
  size_t channel_send_limit = kSharedSendLimit;
};

class Engine;

// A data channel as the owner sees it; a view valid while the channel exists.
class Channel {
 public:
  ChannelId id() const { return id_; }
  // How the channel delivers (for a channel the peer opened: what its DCEP OPEN asked for).
  ChannelOptions options() const { return channels_->options(id_).value_or(ChannelOptions{}); }
  // Bytes written and not yet handed to the SCTP stack.
  size_t buffered_amount() const { return channels_->buffered_amount(id_); }
  // kNotWritten when the message is longer than the shared send limit minus the bytes already
  // buffered across all channels.
  WriteResult write(std::span<const uint8_t> bytes, bool binary) {
    return channels_->write(id_, bytes, binary);
  }

 private:
  friend class Engine;
  Channel(DataChannels* channels, ChannelId id) : channels_(channels), id_(id) {}
  DataChannels* channels_;
  ChannelId id_;
};

class MediaTransport;

// The sending side of a media line as the owner sees it; a view valid while the engine lives.
class Writer {
 public:
  const std::string& mid() const { return mid_; }
  // The negotiated payload types (Engine::payload_params).
  std::vector<PayloadParams> payload_params() const;
  // Queues one frame for sending: packetised for the payload type's codec, stamped with
  // `rtp_time` (64-bit media time, truncated to 32 bits after the line's random offset), paced
  // out. Never blocks: kNotWritten when the line cannot send (not negotiated to send, unknown
  // payload type, or not connected yet), kError for an empty frame.
  WriteResult write(uint8_t pt, Instant wall_time, uint64_t rtp_time,
                    std::span<const uint8_t> frame);

 private:
  friend class Engine;
  Writer(MediaTransport* media, std::string mid) : media_(media), mid_(std::move(mid)) {}
  MediaTransport* media_;
  std::string mid_;
};

// A snapshot of a sending line's queue in the pacer (new and resent packets together).
struct StreamTx {
  std::optional<Instant> oldest_unsent;  // when the oldest packet not yet sent was queued
  size_t queued_packets = 0;
  size_t queued_bytes = 0;
};

class Engine {
 public:
  explicit Engine(EngineConfig config = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The next output. Drain until it returns a Deadline (Instant::max() when nothing is due).
  Output poll_output();
  // Hands back the bytes of a Transmit once they are sent, for later datagrams to be written
  // into (optional: without it every datagram is a fresh buffer).
  void recycle(Bytes bytes);
  // Errors concern the input only; an error that ends the connection comes from poll_output().
  [[nodiscard]] std::optional<Error> handle_timeout(Instant now);
  [[nodiscard]] std::optional<Error> handle_receive(Instant now, Protocol protocol, Endpoint source,
                                                    Endpoint destination,
                                                    std::span<const uint8_t> bytes);
  // The same for a datagram the engine may overwrite: DTLS records are opened where they lie,
  // without a copy. Nothing of `bytes` is kept after the call.
  [[nodiscard]] std::optional<Error> handle_receive_in_place(Instant now, Protocol protocol,
                                                             Endpoint source, Endpoint destination,
                                                             std::span<uint8_t> bytes);
  // Datagrams dropped without a word: neither STUN, DTLS, RTP nor RTCP, or DTLS from an address
  // that ICE has never heard from.
  std::uint64_t stray_datagrams() const { return stray_datagrams_; }
  // Whether a datagram is one the engine takes (STUN, DTLS, RTP or RTCP by RFC 7983).
  static bool accepts(std::span<const uint8_t> bytes);
  // False once ICE has failed or the transport closed or failed.
  bool is_alive() const;

  // The accepted candidate, or nothing when ICE refuses it (TCP, duplicate, too many).
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  // ".local" (mDNS) and TCP candidates are ignored.
  void add_remote_candidate(Candidate candidate);

  // Offer/answer (JSEP, RFC 8829) with BUNDLE and one application m-line. The offerer is the ICE
  // controlling agent and offers setup:actpass; the answerer takes setup:active (DTLS client).
  std::string create_offer();
  [[nodiscard]] std::variant<std::string, Error> accept_offer(std::string_view offer);
  [[nodiscard]] std::optional<Error> accept_answer(std::string_view answer);

  // Media lines for the next offer, before create_offer(): the line's mid. A receive-only line
  // offers every configured codec of its kind. Lines come first in the offer, the data line last.
  std::string add_media(MediaKind kind, Direction direction);
  // The payload types negotiated on a line, in the configured codec order, or none when the
  // line is unknown or was not accepted.
  std::vector<PayloadParams> payload_params(std::string_view mid) const;
  std::optional<NegotiatedMedia> negotiated_media(std::string_view mid) const;

  // The writer of a line the engine sends on, or nothing.
  std::optional<Writer> writer(std::string_view mid);
  // Asks the peer for a key frame on a receiving line (PLI, or FIR where only that was agreed).
  void request_keyframe(std::string_view mid);
  // How many packets a sending line keeps to answer NACKs with, and the age beyond which a
  // packet is no longer resent (kResendCacheSize packets and no age limit unless set). A line
  // not negotiated yet, or one that does not send, is left alone.
  void set_resend_cache(std::string_view mid, size_t packets, Duration max_age);
  // The rate the bandwidth estimator probes up to (the encoder's ceiling).
  void set_desired_bitrate(uint64_t bps);
  std::optional<StreamTx> stream_tx(std::string_view mid) const;

  // A local data channel (reliable and ordered unless `options` say otherwise); it opens
  // (ChannelOpen) once the peer acks it.
  ChannelId create_channel(std::string label, std::string protocol = {},
                           ChannelOptions options = {});
  std::optional<Channel> channel(ChannelId id);
  void close_channel(ChannelId id);

  // Empty when the certificate could not be made (the engine has then failed).
  const std::string& fingerprint() const;
  // DTLS-SRTP keys once DTLS is connected, for the media layer.
  std::optional<SrtpKeyMaterial> srtp_keys() const;
  IceState ice_state() const { return ice_.state(); }

 private:
  enum class Negotiation : uint8_t { kNone, kOffered, kDone };
  struct RemoteTransport {
    IceCredentials credentials;
    SdpFingerprint fingerprint;
    DtlsRole local_role;
    uint16_t sctp_port;
  };

  // An audio or video m-line: offered by the engine (add_media) or by the peer.
  struct MediaLine {
    std::string mid;
    MediaKind kind = MediaKind::kVideo;
    Direction offered_direction = Direction::kInactive;
    LocalSource source;
    std::optional<SdpMedia> offered;  // the line as the engine offered it
    std::optional<NegotiatedMedia> negotiated;
  };

  LocalSource new_source(MediaKind kind);
  void report_media();
  SessionDescription local_description(const SessionDescription* offer, SdpSetup setup);
  std::optional<Error> apply_remote(const SessionDescription& remote, const SdpMedia& media,
                                    DtlsRole local_role);
  std::optional<Error> receive(Instant now, Protocol protocol, Endpoint source,
                               Endpoint destination, std::span<const uint8_t> bytes,
                               uint8_t* writable);
  void process();
  void start_dtls_if_ready();
  // Where datagrams go: the selected ICE pair, else where DTLS last came from.
  std::optional<std::pair<Endpoint, Endpoint>> datagram_path() const;
  void send_datagram(Bytes bytes);
  void send_datagram(const std::optional<std::pair<Endpoint, Endpoint>>& path, Bytes bytes);
  // A buffer for the next datagram, recycled if one is spare.
  Bytes datagram_buffer();
  void move_sctp_packets();
  void fail(std::string message);

  EngineConfig config_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  IceAgent ice_;
  std::unique_ptr<DtlsSession> dtls_;
  SctpAssociation sctp_;
  DataChannels channels_;
  Negotiation negotiation_ = Negotiation::kNone;
  std::optional<RemoteTransport> remote_;
  std::vector<Candidate> local_candidates_;
  std::unique_ptr<MediaTransport> media_transport_;
  uint64_t desired_bps_ = 0;
  std::string mid_ = "0";  // the data line's
  std::vector<Codec> codecs_;
  std::vector<MediaLine> media_;
  uint64_t session_id_ = 0;
  uint64_t session_version_ = 0;
  std::string cname_;
  std::string stream_id_;

  Instant now_{};
  // Outputs not polled yet are those from next_output_ on; the vector is cleared once drained.
  std::vector<Output> outputs_;
  size_t next_output_ = 0;
  std::vector<Bytes> spare_datagrams_;
  // Early DTLS datagrams from a peer whose ICE finished before ours; replayed once DTLS starts.
  std::deque<Bytes> early_dtls_;
  std::optional<std::pair<Endpoint, Endpoint>> dtls_path_;  // where the last DTLS datagram came
  bool connected_reported_ = false;
  bool failed_ = false;
  std::uint64_t stray_datagrams_ = 0;
};

}  // namespace vornalith::rtc
