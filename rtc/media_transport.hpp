// The media side of a connection: every negotiated audio and video line, carried over the
// bundle's one transport as SRTP/SRTCP. Sending: frames are packetised, kept in a resend cache
// and queued in a pacer; NACKs are answered from the cache (through RTX where negotiated), PLI
// and FIR become keyframe requests. Receiving: packets are unprotected, matched to their line,
// reordered, NACKed when missing and reassembled into frames. Sender and receiver reports go out
// periodically. Every sent packet carries a transport-wide sequence number; the peer's feedback
// on them drives the bandwidth estimate, which sets the pacing rate and is reported as
// EgressBitrate; what arrives here is acknowledged with feedback of our own. Sans-IO like the
// engine that owns it: time comes in, datagrams, events and a deadline go out.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/bwe.hpp"
#include "rtc/dtls_session.hpp"
#include "rtc/engine.hpp"
#include "rtc/events.hpp"
#include "rtc/media_negotiation.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/srtp_context.hpp"

namespace vornalith::rtc {

// Packets a sending line keeps for retransmission (about a second of 1080p60 video), unless its
// owner sets another size, at most kMaxResendCacheSize.
inline constexpr size_t kResendCacheSize = 2048;
inline constexpr size_t kMaxResendCacheSize = 16384;
// Largest RTP payload the engine writes, so a packet with SRTP tag, IPv6, UDP and a TURN header
// stays below a 1280-byte path MTU.
inline constexpr size_t kMaxRtpPayload = 1100;
// RTCP reports are sent this often (RFC 3550 6.2 allows 5 s; feedback needs fresher ones).
inline constexpr Duration kRtcpInterval = std::chrono::milliseconds(500);
// A missing packet is NACKed again after this long, at most kMaxNackTries times.
inline constexpr Duration kNackRetryInterval = std::chrono::milliseconds(30);
inline constexpr int kMaxNackTries = 10;
// Sequence numbers a receiver tracks as missing at once; a longer gap waits for a key frame.
inline constexpr size_t kMaxMissingPackets = 512;
// How long reassembly waits for a missing packet before it gives the frame up.
inline constexpr Duration kMaxReassemblyWait = std::chrono::milliseconds(600);
// Packets a receiving line holds while waiting for missing ones.
inline constexpr size_t kMaxReorderPackets = 4096;
// Packets and bytes the pacer may hold for one line before writes are refused.
inline constexpr size_t kMaxPacerPackets = 8192;
// The pacer sends this much faster than the bandwidth estimate while the estimate is what the
// path allows (below the desired bit rate). Sending a large frame much faster gains nothing
// then: its queue only moves from the pacer to the path's bottleneck, where the delay trend
// reads it as congestion. Once the estimate reached the desired bit rate (or, when the peer
// gives no transport-wide feedback, from the desired bit rate), the path is not the limit and a
// large frame leaves at kOpenPacingFactor.
inline constexpr double kPacingFactor = 1.1;
inline constexpr double kOpenPacingFactor = 2.5;
// The pacer never sends slower than this.
inline constexpr uint64_t kMinPacingBps = 300'000;
// The pacer sends faster (up to kOpenPacingFactor) when what it holds would take longer than
// this to send (a backlog left when the estimate fell).
inline constexpr Duration kMaxPacerBacklog = std::chrono::milliseconds(250);
// Bytes the pacer may send at once after being idle: two full packets.
inline constexpr size_t kPacerBurstBytes = 2400;
// The playout delay limits (units of 10 ms) that video packets give a receiver which negotiated
// them: a remote screen is shown as soon as each frame is decoded, with no smoothing buffer.
inline constexpr uint16_t kPlayoutDelayMin = 0;
inline constexpr uint16_t kPlayoutDelayMax = 0;
// Transport-wide feedback on received packets is sent this often; one feedback packet describes
// at most kMaxFeedbackPacketStatuses packets (so it fits a datagram), and at most
// kMaxFeedbackBacklog packets wait to be described.
inline constexpr Duration kTransportFeedbackInterval = std::chrono::milliseconds(50);
inline constexpr size_t kMaxFeedbackPacketStatuses = 400;
inline constexpr size_t kMaxFeedbackBacklog = 8192;
// An estimate is reported when it moved by this share since the last report, at most this often.
inline constexpr double kEstimateReportChange = 0.05;
inline constexpr Duration kEstimateReportInterval = std::chrono::milliseconds(100);

class MediaTransport {
 public:
  MediaTransport(std::string cname, uint64_t start_bps);
  ~MediaTransport();

  // A negotiated line; `source` names what the engine sends on it.
  void add_line(const NegotiatedMedia& media, const LocalSource& source);
  // Keys from DTLS; false when they cannot be used (then no media flows).
  bool start(const SrtpKeyMaterial& keys);
  bool started() const { return srtp_ != nullptr; }

  void handle_rtp(Instant now, std::span<const uint8_t> bytes);
  void handle_rtcp(Instant now, std::span<const uint8_t> bytes);
  void handle_timeout(Instant now);
  std::optional<Instant> deadline() const;
  // Protected datagrams to send on the bundle's path.
  std::optional<Bytes> poll_datagram();
  std::optional<Event> poll_event();

  std::vector<PayloadParams> payload_params(std::string_view mid) const;
  bool sends_on(std::string_view mid) const;
  WriteResult write(std::string_view mid, uint8_t pt, Instant wall_time, uint64_t rtp_time,
                    std::span<const uint8_t> frame);
  void request_keyframe(std::string_view mid);
  // The resend cache of a sending line: `packets` slots, and no packet older than `max_age`
  // resent. Packets already cached are kept where they fit.
  void set_resend_cache(std::string_view mid, size_t packets, Duration max_age);
  void set_desired_bitrate(uint64_t bps);
  std::optional<StreamTx> stream_tx(std::string_view mid) const;

  // Counters for tests and logs.
  uint64_t packets_resent() const { return packets_resent_; }
  uint64_t packets_dropped() const { return packets_dropped_; }
  uint64_t estimate() const { return bwe_.estimate(); }

 private:
  struct Line;
  struct Receiver;
  struct Queued;
  struct Probe;

  Line* find(std::string_view mid);
  const Line* find(std::string_view mid) const;
  Line* line_for(const RtpPacket& packet);
  void receive(Line& line, Receiver& r, Instant now, uint16_t sequence, const RtpPacket& packet);
  void reassemble(Line& line, Receiver& r, Instant now);
  void send_nacks(Line& line, Receiver& r, Instant now);
  void resend(Line& line, uint16_t sequence, Instant now);
  void send_reports(Instant now);
  void send_rtcp(Bytes compound);
  void pace(Instant now);
  void send(Line& line, Bytes packet, Instant now, int probe);
  // The cached packet as it is sent again (wrapped in RTX where negotiated); nothing when it left
  // the cache or is older than the line's age limit.
  std::optional<Bytes> rtx_packet(Line& line, uint16_t sequence, Instant now);
  void queue_probe(const ProbeCluster& cluster, Instant now);
  void record_arrival(const Line& line, const RtpPacket& packet, Instant now);
  void send_feedback();
  void handle_feedback(Instant now, const TransportFeedback& feedback);
  void report_estimate(Instant now);
  uint64_t pacing_bps() const;

  std::string cname_;
  uint32_t rtcp_ssrc_;  // the sender SSRC of feedback from an engine that sends no media
  std::unique_ptr<SrtpContext> srtp_;
  std::vector<std::unique_ptr<Line>> lines_;
  std::deque<Queued> priority_queue_;  // audio and resends
  std::deque<Queued> queue_;           // video
  double budget_bytes_ = 0;
  Instant budget_at_{};
  uint64_t target_bps_;
  uint64_t desired_bps_ = 0;
  // Bandwidth estimation, on when a sending line has the transport-wide sequence extension.
  BandwidthEstimator bwe_;
  bool bwe_on_ = false;
  uint64_t transport_sequence_ = 0;
  std::deque<Probe> probe_queue_;
  std::optional<uint64_t> reported_bps_;
  Instant reported_at_{};
  std::optional<int64_t> feedback_reference_;  // the peer's latest reference time, unwrapped
  // Transport-wide feedback on what arrives: arrival times by extended sequence number.
  std::map<uint64_t, Instant> arrivals_;
  std::optional<uint64_t> highest_arrival_;
  uint64_t next_unreported_ = 0;
  std::optional<Instant> next_feedback_;
  uint8_t feedback_count_ = 0;
  uint32_t feedback_media_ssrc_ = 0;
  std::optional<Instant> next_report_;
  Instant now_{};
  std::deque<Bytes> datagrams_;
  std::deque<Event> events_;
  uint64_t packets_resent_ = 0;
  uint64_t packets_dropped_ = 0;
};

}  // namespace vornalith::rtc
