#include "rtc/bwe.hpp"

#include <algorithm>
#include <cmath>

namespace vornalith::rtc {

namespace {

double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// A typical media packet, for the additive increase and the size of probe clusters.
constexpr double kTypicalPacketBits = 1200 * 8;
// Deltas the trend's gain counts at most, and the margin past the threshold beyond which a
// delta is an outlier that does not move the threshold.
constexpr size_t kMaxTrendDeltas = 60;
constexpr double kThresholdOutlierMs = 15;
// Beyond this multiple of the link capacity the acknowledged rate proves a faster link; within
// this share of it the rate grows additively.
constexpr double kCapacityReset = 1.5;
constexpr double kNearCapacity = 0.8;
// A probe whose packets arrived much slower than they left measured the link: its result is
// this share of the receive rate.
constexpr double kProbeReceiveShare = 0.9;
constexpr double kProbeReceiveMargin = 0.95;

}  // namespace

BandwidthEstimator::BandwidthEstimator(uint64_t start_bps)
    : estimate_(std::clamp(start_bps, kMinEstimateBps, kMaxEstimateBps)),
      delay_bps_(static_cast<double>(estimate_)) {}

uint64_t BandwidthEstimator::cap() const {
  return desired_ > 0 ? std::max(desired_, kMinEstimateBps) : kMaxEstimateBps;
}

void BandwidthEstimator::set_desired(uint64_t bps) {
  desired_ = std::min(bps, kMaxEstimateBps);
  apply();
}

void BandwidthEstimator::apply() {
  delay_bps_ = std::clamp(delay_bps_, static_cast<double>(kMinEstimateBps),
                          static_cast<double>(cap()));
  double e = delay_bps_;
  if (loss_bps_) e = std::min(e, *loss_bps_);
  estimate_ = std::clamp(static_cast<uint64_t>(e), kMinEstimateBps, cap());
}

void BandwidthEstimator::on_sent(uint64_t sequence, Instant at, size_t size, int probe) {
  if (history_.empty()) history_start_ = sequence;
  if (sequence < history_start_ + history_.size()) return;  // already known
  while (history_start_ + history_.size() < sequence)
    history_.push_back(Sent{at, 0, -1, true});  // a number that was never sent
  history_.push_back(Sent{at, size, probe, false});
  while (history_.size() > kMaxSentHistory) {
    history_.pop_front();
    ++history_start_;
  }
  if (!sent_any_) {
    sent_any_ = true;
    if (!next_probe_at_) next_probe_at_ = at;
  }
  if (probe >= 0) {
    // A probe runs above the estimate on purpose; near the link's capacity the queue it leaves
    // drains only at the little room the media leaves beside it.
    probe_queue_until_ = at + kProbeSettle;
  }
}

void BandwidthEstimator::on_feedback(Instant now, std::span<const PacketReport> reports) {
  size_t lost = 0, total = 0;
  std::optional<Instant> latest_send;
  for (const PacketReport& r : reports) {
    if (r.sequence < history_start_ || r.sequence >= history_start_ + history_.size()) continue;
    Sent& s = history_[r.sequence - history_start_];
    if (s.reported) continue;
    s.reported = true;
    ++total;
    if (probe_ && s.probe == probe_->id) probe_->reported++;
    if (!r.arrival) {
      ++lost;
      continue;
    }
    if (!latest_send || s.at > *latest_send) latest_send = s.at;
    on_arrival(s.at, *r.arrival, s.size);
    if (probe_ && s.probe == probe_->id)
      probe_->arrived.push_back(Probe::Arrival{s.at, *r.arrival, s.size});
  }
  if (total == 0) return;
  if (latest_send && now > *latest_send) {
    // The round trip as feedback shows it, its own delay included.
    rtt_ = (rtt_ * 7 + (now - *latest_send)) / 8;
  }
  update_delay_based(now);
  update_loss_based(now, lost, total);
  if (probe_ && probe_->packets > 0 && probe_->reported >= probe_->packets) finish_probe(now);
  apply();
}

void BandwidthEstimator::on_arrival(Instant sent, Duration arrival, size_t size) {
  // The acknowledged rate: bytes that arrived within the window, over the span they cover.
  acked_.emplace_back(arrival, size);
  acked_bytes_ += size;
  newest_arrival_ = acked_.size() == 1 ? arrival : std::max(newest_arrival_, arrival);
  while (!acked_.empty() && acked_.front().first < newest_arrival_ - kAckedWindow) {
    acked_bytes_ -= acked_.front().second;
    acked_.pop_front();
  }
  if (!first_arrival_ms_) first_arrival_ms_ = ms(arrival);
  double span_ms = std::min(ms(kAckedWindow), ms(newest_arrival_) - *first_arrival_ms_);
  if (span_ms >= ms(kAckedWindow) / 2) {
    acked_bps_ = static_cast<uint64_t>(static_cast<double>(acked_bytes_) * 8 / (span_ms / 1000));
  }

  // Send-time groups: the delay trend compares whole groups, as a burst leaves together.
  if (!group_) {
    group_ = Group{sent, sent, arrival};
    return;
  }
  if (sent < group_->first_send) return;  // an older packet reported late
  if (sent - group_->first_send <= kSendGroupSpan) {
    group_->last_send = std::max(group_->last_send, sent);
    group_->last_arrival = std::max(group_->last_arrival, arrival);
    return;
  }
  // A group sent while a probe's queue drained carries the probe's delay, which says nothing
  // about the rate of the media: the trend skips it, and the next group is compared with the
  // last one before the probe, so only a queue the probe left behind counts.
  if (!probe_queue_until_ || group_->first_send > *probe_queue_until_) {
    if (previous_group_) {
      on_group(ms(group_->last_send - previous_group_->last_send),
               ms(group_->last_arrival - previous_group_->last_arrival),
               ms(group_->last_arrival));
    }
    previous_group_ = group_;
  }
  group_ = Group{sent, sent, arrival};
}

void BandwidthEstimator::on_group(double send_delta_ms, double arrival_delta_ms,
                                  double arrival_ms) {
  deltas_ = std::min<size_t>(deltas_ + 1, 1000);
  accumulated_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_ms_ = kTrendSmoothing * smoothed_ms_ + (1 - kTrendSmoothing) * accumulated_ms_;
  trend_window_.emplace_back(arrival_ms - *first_arrival_ms_, smoothed_ms_);
  if (trend_window_.size() > kTrendWindow) trend_window_.pop_front();
  double trend = previous_trend_;
  if (trend_window_.size() == kTrendWindow) {
    // The slope of the smoothed delay over arrival time, by least squares.
    double mean_x = 0, mean_y = 0;
    for (const auto& [x, y] : trend_window_) {
      mean_x += x;
      mean_y += y;
    }
    mean_x /= static_cast<double>(trend_window_.size());
    mean_y /= static_cast<double>(trend_window_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : trend_window_) {
      num += (x - mean_x) * (y - mean_y);
      den += (x - mean_x) * (x - mean_x);
    }
    if (den > 0) trend = num / den;
  }

  double modified = static_cast<double>(std::min(deltas_, kMaxTrendDeltas)) * trend * kTrendGain;
  if (modified > threshold_ms_) {
    overuse_ms_ = overuse_ms_ < 0 ? send_delta_ms / 2 : overuse_ms_ + send_delta_ms;
    ++overuse_count_;
    if (overuse_ms_ > ms(kOveruseTime) && overuse_count_ > 1 && trend >= previous_trend_) {
      usage_ = Usage::kOver;
      overuse_ms_ = 0;
      overuse_count_ = 0;
    }
  } else {
    overuse_ms_ = -1;
    overuse_count_ = 0;
    usage_ = modified < -threshold_ms_ ? Usage::kUnder : Usage::kNormal;
  }
  previous_trend_ = trend;

  // The threshold follows the trend slowly, so queues of another flow do not starve this one.
  if (!last_threshold_update_ms_) last_threshold_update_ms_ = arrival_ms;
  double magnitude = std::fabs(modified);
  if (magnitude <= threshold_ms_ + kThresholdOutlierMs) {
    double k = magnitude < threshold_ms_ ? kThresholdDown : kThresholdUp;
    double dt = std::clamp(arrival_ms - *last_threshold_update_ms_, 0.0, 100.0);
    threshold_ms_ = std::clamp(threshold_ms_ + k * (magnitude - threshold_ms_) * dt,
                               kThresholdMinMs, kThresholdMaxMs);
  }
  last_threshold_update_ms_ = arrival_ms;
}

void BandwidthEstimator::update_delay_based(Instant now) {
  double elapsed = updated_ ? std::clamp(seconds(now - last_update_), 0.0, 1.0) : 0;
  last_update_ = now;
  updated_ = true;
  if (usage_ == Usage::kOver) {
    // At most one cut per round trip: the next feedback still shows the old queue.
    if (!last_decrease_ || now - *last_decrease_ >= rtt_) {
      double base = acked_bps_ ? static_cast<double>(*acked_bps_) : delay_bps_;
      delay_bps_ = std::min(delay_bps_, kDecreaseFactor * base);
      if (acked_bps_) {
        auto acked = static_cast<double>(*acked_bps_);
        link_capacity_ = link_capacity_ ? 0.95 * *link_capacity_ + 0.05 * acked : acked;
      }
      last_decrease_ = now;
      if (!probe_) next_probe_at_ = now + kProbeInterval;
    }
    return;
  }
  if (usage_ == Usage::kUnder) return;  // hold while the queues drain
  if (acked_bps_ && link_capacity_ &&
      static_cast<double>(*acked_bps_) > kCapacityReset * *link_capacity_) {
    link_capacity_.reset();  // the link got faster
  }
  double before = delay_bps_;
  double grown;
  if (link_capacity_ && delay_bps_ >= kNearCapacity * *link_capacity_) {
    // Near the capacity last seen: about a packet more per response time.
    double response = seconds(rtt_) + 0.1;
    grown = delay_bps_ + std::max(1000.0, kTypicalPacketBits / response) * elapsed;
  } else {
    grown = delay_bps_ * std::pow(kIncreasePerSecond, elapsed) + 1000 * elapsed;
  }
  if (acked_bps_) {
    double limit = kAckedHeadroom * static_cast<double>(*acked_bps_) + kAckedHeadroomBps;
    if (grown > limit) grown = std::max(before, limit);
  }
  delay_bps_ = grown;
}

void BandwidthEstimator::update_loss_based(Instant now, size_t lost, size_t total) {
  loss_lost_ += lost;
  loss_total_ += total;
  if (loss_total_ < kLossMinPackets) return;
  double loss = static_cast<double>(loss_lost_) / static_cast<double>(loss_total_);
  loss_lost_ = loss_total_ = 0;
  double elapsed = loss_updated_at_ ? std::clamp(seconds(now - *loss_updated_at_), 0.0, 1.0) : 0;
  loss_updated_at_ = now;
  if (loss > kHighLoss) {
    if (!last_loss_decrease_ || now - *last_loss_decrease_ >= kLossDecreaseInterval + rtt_) {
      // Never below what the delay-based cut would leave: the receiver's rate shows what the
      // path still carries, and a queue overflowing at a slower link loses much at once.
      double cut = static_cast<double>(estimate_) * (1 - loss / 2);
      if (acked_bps_) cut = std::max(cut, kDecreaseFactor * static_cast<double>(*acked_bps_));
      loss_bps_ = std::min(cut, static_cast<double>(estimate_));
      last_loss_decrease_ = now;
      if (!probe_) next_probe_at_ = now + kProbeInterval;
    }
  } else if (loss < kLowLoss && loss_bps_) {
    *loss_bps_ = *loss_bps_ * std::pow(kIncreasePerSecond, elapsed) + 1000 * elapsed;
    if (*loss_bps_ >= delay_bps_) loss_bps_.reset();  // the delay-based estimate rules again
  }
}

std::optional<ProbeCluster> BandwidthEstimator::poll_probe(Instant now) {
  if (probe_) {
    if (now - probe_->started < kProbeTimeout) return std::nullopt;
    probe_.reset();  // its feedback never came
    next_probe_at_ = now + kProbeInterval;
    probe_factor_ = kNextProbeFactor;
    return std::nullopt;
  }
  if (!sent_any_ || desired_ == 0 || !next_probe_at_ || now < *next_probe_at_) return std::nullopt;
  if (estimate_ >= desired_) {
    next_probe_at_ = now + kProbeInterval;
    return std::nullopt;
  }
  uint64_t bps = std::min<uint64_t>(
      desired_, static_cast<uint64_t>(static_cast<double>(estimate_) * probe_factor_));
  auto bytes = static_cast<size_t>(static_cast<double>(bps) * seconds(kProbeDuration) / 8);
  bytes = std::max(bytes, static_cast<size_t>(kProbeMinPackets * kTypicalPacketBits / 8));
  probe_ = Probe{next_probe_id_++, bps, now, 0, {}, 0};
  return ProbeCluster{probe_->id, bps, bytes};
}

void BandwidthEstimator::probe_queued(int id, size_t packets) {
  if (!probe_ || probe_->id != id) return;
  if (packets == 0) {
    // Nothing to probe with yet.
    next_probe_at_ = probe_->started + kProbeInterval;
    probe_.reset();
    return;
  }
  probe_->packets = packets;
}

std::optional<Instant> BandwidthEstimator::next_probe() const {
  if (probe_) return probe_->started + kProbeTimeout;
  if (!sent_any_ || desired_ == 0 || estimate_ >= desired_) return std::nullopt;
  return next_probe_at_;
}

void BandwidthEstimator::finish_probe(Instant now) {
  Probe probe = std::move(*probe_);
  probe_.reset();
  next_probe_at_ = now + kProbeInterval;
  probe_factor_ = kNextProbeFactor;
  auto& a = probe.arrived;
  if (a.size() < 2 ||
      static_cast<double>(a.size()) < kProbeMinReceived * static_cast<double>(probe.packets)) {
    return;
  }
  // The rate the cluster left at and the rate it arrived at; the lower one is what the path
  // carried. The last packet to leave and the first to arrive close the spans.
  std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.sent < y.sent; });
  double bytes = 0;
  for (const auto& p : a)
    bytes += static_cast<double>(p.size);
  auto [first, last] = std::minmax_element(
      a.begin(), a.end(), [](const auto& x, const auto& y) { return x.arrival < y.arrival; });
  double send_span = seconds(a.back().sent - a.front().sent);
  double receive_span = seconds(last->arrival - first->arrival);
  if (send_span <= 0 || receive_span <= 0) return;
  double send_bps = (bytes - static_cast<double>(a.back().size)) * 8 / send_span;
  double receive_bps = (bytes - static_cast<double>(first->size)) * 8 / receive_span;
  double result = std::min(send_bps, receive_bps);
  if (receive_bps < kProbeReceiveShare * send_bps) result = kProbeReceiveMargin * receive_bps;
  result = std::min(result, static_cast<double>(probe.bps));
  if (result > static_cast<double>(estimate_)) {
    delay_bps_ = std::max(delay_bps_, result);
    if (loss_bps_) loss_bps_ = std::max(*loss_bps_, result);
    if (link_capacity_ && result > *link_capacity_) link_capacity_.reset();
  }
  if (result >= kProbeSuccess * static_cast<double>(probe.bps)) {
    next_probe_at_ = now;  // more capacity may be there: probe higher at once
  }
}

}  // namespace vornalith::rtc
