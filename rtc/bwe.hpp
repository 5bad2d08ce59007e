// Send-side bandwidth estimation from transport-wide feedback. Every packet the pacer sends is
// recorded with its transport-wide sequence number, send time and size; the receiver's feedback
// says which arrived and when. Two estimates are kept and the lower one wins:
// - delay-based: packets are grouped by send time, the growth of the one-way delay between
//   groups is smoothed and its trend compared with an adaptive threshold; a rising trend
//   (over-use) cuts the rate to a fraction of what the receiver acknowledged, otherwise the rate
//   grows, multiplicatively far from the last known link capacity and additively near it, never
//   far above what was acknowledged;
// - loss-based: loss above a tenth cuts the rate by half the loss, loss below 2% lets it grow
//   again until the delay-based estimate is the limit once more.
// Probing sends short clusters of padding above the estimate, up to the desired bit rate, and
// takes the rate at which they arrived as proof of capacity. Sans-IO: time is passed in.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "rtc/types.hpp"

namespace vornalith::rtc {

// The estimate never goes below this, nor above the desired bit rate (or the maximum when none
// is set).
inline constexpr uint64_t kMinEstimateBps = 50'000;
inline constexpr uint64_t kMaxEstimateBps = 1'000'000'000;
// Sent packets remembered for feedback.
inline constexpr size_t kMaxSentHistory = 16384;
// Packets sent within this span form one group of the delay-based estimator.
inline constexpr Duration kSendGroupSpan = std::chrono::milliseconds(5);
// Delay-based estimator: group deltas in the trend's regression window, smoothing of the
// accumulated delay, the trend's gain, and the adaptive threshold's bounds, start and rates.
inline constexpr size_t kTrendWindow = 20;
inline constexpr double kTrendSmoothing = 0.9;
inline constexpr double kTrendGain = 4.0;
inline constexpr double kThresholdStartMs = 12.5;
inline constexpr double kThresholdMinMs = 6;
inline constexpr double kThresholdMaxMs = 600;
inline constexpr double kThresholdUp = 0.0087;
inline constexpr double kThresholdDown = 0.039;
// Over-use is declared once the trend stayed above the threshold this long.
inline constexpr Duration kOveruseTime = std::chrono::milliseconds(10);
// On over-use the rate drops to this fraction of the acknowledged rate.
inline constexpr double kDecreaseFactor = 0.85;
// Multiplicative growth per second far from the link capacity.
inline constexpr double kIncreasePerSecond = 1.08;
// The estimate stays below this multiple of the acknowledged rate, plus kAckedHeadroomBps.
inline constexpr double kAckedHeadroom = 1.5;
inline constexpr uint64_t kAckedHeadroomBps = 10'000;
// The acknowledged rate counts the bytes that arrived within this span of receive time.
inline constexpr Duration kAckedWindow = std::chrono::milliseconds(500);
// Loss-based estimator: fractions that cut the rate and that let it grow, packets a loss
// fraction needs, and the least time between two cuts.
inline constexpr double kHighLoss = 0.10;
inline constexpr double kLowLoss = 0.02;
inline constexpr size_t kLossMinPackets = 20;
inline constexpr Duration kLossDecreaseInterval = std::chrono::milliseconds(300);
// Probing: the cluster's length in send time and its least packet count; the multiples of the
// estimate probed first and after a good result; how long a probe's result is waited for; the
// pause before probing again when a probe found no more capacity; the share of the probed rate
// that counts as a good result; the share of a cluster that must arrive.
inline constexpr Duration kProbeDuration = std::chrono::milliseconds(15);
inline constexpr size_t kProbeMinPackets = 5;
inline constexpr double kInitialProbeFactor = 3.0;
inline constexpr double kNextProbeFactor = 2.0;
inline constexpr Duration kProbeTimeout = std::chrono::seconds(1);
inline constexpr Duration kProbeInterval = std::chrono::seconds(5);
inline constexpr double kProbeSuccess = 0.7;
inline constexpr double kProbeMinReceived = 0.8;
// Groups sent within this time after a probe packet are left out of the delay trend.
inline constexpr Duration kProbeSettle = std::chrono::milliseconds(250);

// One packet of a transport-wide feedback: its sequence number and, when it arrived, its arrival
// time on the receiver's clock (whose origin is the receiver's own).
struct PacketReport {
  uint64_t sequence = 0;
  std::optional<Duration> arrival;
};

// A cluster of probe packets to send now: at least `bytes` and kProbeMinPackets packets, at
// `bps`. The sender reports how many packets it made of it with probe_queued().
struct ProbeCluster {
  int id = 0;
  uint64_t bps = 0;
  size_t bytes = 0;
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(uint64_t start_bps);

  // The rate the sender would like to reach; the estimate is probed up to it and kept below it.
  // 0: none set.
  void set_desired(uint64_t bps);
  // A packet left: `probe` is its cluster's id, or -1.
  void on_sent(uint64_t sequence, Instant at, size_t size, int probe = -1);
  void on_feedback(Instant now, std::span<const PacketReport> reports);

  uint64_t estimate() const { return estimate_; }
  // The round trip as feedback shows it (the feedback's own delay included).
  Duration rtt() const { return rtt_; }
  // The receive rate of the latest acknowledged packets, once known.
  std::optional<uint64_t> acknowledged() const { return acked_bps_; }

  // A cluster to send now, when one is due.
  std::optional<ProbeCluster> poll_probe(Instant now);
  void probe_queued(int id, size_t packets);
  // When poll_probe() next may return a cluster (or give a probe up).
  std::optional<Instant> next_probe() const;

 private:
  struct Sent {
    Instant at{};
    size_t size = 0;
    int probe = -1;
    bool reported = false;
  };
  struct Group {
    Instant first_send{}, last_send{};
    Duration last_arrival{};
  };
  struct Probe {
    int id = 0;
    uint64_t bps = 0;
    Instant started{};
    size_t packets = 0;  // as queued; 0 until known
    struct Arrival {
      Instant sent;
      Duration arrival;
      size_t size;
    };
    std::vector<Arrival> arrived;
    size_t reported = 0;
  };
  enum class Usage : uint8_t { kNormal, kOver, kUnder };

  void on_arrival(Instant sent, Duration arrival, size_t size);
  void on_group(double send_delta_ms, double arrival_delta_ms, double arrival_ms);
  void update_delay_based(Instant now);
  void update_loss_based(Instant now, size_t lost, size_t total);
  void finish_probe(Instant now);
  void apply();
  uint64_t cap() const;

  uint64_t estimate_;
  uint64_t desired_ = 0;
  double delay_bps_;
  std::optional<double> loss_bps_;  // nothing while loss sets no limit
  std::optional<uint64_t> acked_bps_;
  std::optional<double> link_capacity_;
  Instant last_update_{};
  bool updated_ = false;
  Duration rtt_ = std::chrono::milliseconds(100);

  std::deque<Sent> history_;
  uint64_t history_start_ = 0;
  bool sent_any_ = false;

  std::optional<Group> group_, previous_group_;
  std::deque<std::pair<Duration, size_t>> acked_;  // arrival, size
  size_t acked_bytes_ = 0;
  Duration newest_arrival_{};
  double accumulated_ms_ = 0, smoothed_ms_ = 0;
  std::optional<double> first_arrival_ms_;
  std::deque<std::pair<double, double>> trend_window_;
  size_t deltas_ = 0;
  double threshold_ms_ = kThresholdStartMs;
  std::optional<double> last_threshold_update_ms_;
  double previous_trend_ = 0;
  double overuse_ms_ = -1;
  int overuse_count_ = 0;
  Usage usage_ = Usage::kNormal;

  size_t loss_lost_ = 0, loss_total_ = 0;
  std::optional<Instant> last_loss_decrease_;
  std::optional<Instant> loss_updated_at_;
  std::optional<Instant> last_decrease_;

  std::optional<Probe> probe_;
  // Until when the queue of the latest probe cluster may still be draining, by send time.
  std::optional<Instant> probe_queue_until_;
  int next_probe_id_ = 0;
  std::optional<Instant> next_probe_at_;
  double probe_factor_ = kInitialProbeFactor;
};

}  // namespace vornalith::rtc
