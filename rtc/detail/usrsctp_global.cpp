#include "rtc/detail/usrsctp_global.hpp"

#include <usrsctp.h>

#include <chrono>
#include <unordered_map>

namespace vornalith::rtc::detail {

namespace {

using namespace std::chrono_literals;

// usrsctp defaults suit long-lived TCP-like links; WebRTC data channels want faster recovery.
constexpr uint32_t kSctpRtoInitialMs = 1000;
constexpr uint32_t kSctpRtoMinMs = 200;
constexpr uint32_t kSctpRtoMaxMs = 10000;
constexpr uint32_t kSctpInitRtoMaxMs = 10000;
constexpr uint32_t kSctpDelayedSackMs = 20;
// Chunks one association may hold queued; a full send buffer of small messages must fit.
constexpr uint32_t kSctpMaxChunksOnQueue = 65536;
// The longest span, in milliseconds, handed to usrsctp's timers in one tick.
constexpr int64_t kMaxTick = 1'000'000;
// How far behind the shared clock a time must be to start a new time line rather than lag.
constexpr Duration kNewTimeLine = 1s;

struct Global {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<SctpOutbox>> outboxes;
  uintptr_t next_token = 1;
  std::mutex clock_mutex;  // held while usrsctp's timers run
  std::optional<Instant> clock;
};

Global& global() {
  static Global* g = new Global;  // never destroyed: usrsctp may call back during exit
  return *g;
}

thread_local const SctpOutbox* driving = nullptr;

int conn_output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
  // usrsctp calls this from whichever thread ran the input or timer, for any association.
  std::shared_ptr<SctpOutbox> outbox;
  {
    std::lock_guard lock(global().mutex);
    auto it = global().outboxes.find(reinterpret_cast<uintptr_t>(address));
    if (it == global().outboxes.end()) return 0;  // association already gone
    outbox = it->second;
  }
  outbox->push(static_cast<const uint8_t*>(buffer), length);
  return 0;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_rto_initial_default(kSctpRtoInitialMs);
    usrsctp_sysctl_set_sctp_rto_min_default(kSctpRtoMinMs);
    usrsctp_sysctl_set_sctp_rto_max_default(kSctpRtoMaxMs);
    usrsctp_sysctl_set_sctp_init_rto_max_default(kSctpInitRtoMaxMs);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSctpDelayedSackMs);
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(kSctpMaxChunksOnQueue);
  });
}

}  // namespace

void SctpOutbox::push(const uint8_t* data, size_t size) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    packets_.emplace_back(data, data + size);
    if (driving != this) wake = waker_;
  }
  if (wake) wake();
}

std::optional<Bytes> SctpOutbox::pop() {
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return std::nullopt;
  Bytes out = std::move(packets_.front());
  packets_.pop_front();
  return out;
}

void SctpOutbox::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

SctpOutbox::Driving::Driving(const SctpOutbox* outbox) : previous_(driving) {
  driving = outbox;
}
SctpOutbox::Driving::~Driving() {
  driving = previous_;
}

uintptr_t usrsctp_register(std::shared_ptr<SctpOutbox> outbox) {
  init_once();
  std::lock_guard lock(global().mutex);
  uintptr_t token = global().next_token++;
  global().outboxes.emplace(token, std::move(outbox));
  return token;
}

void usrsctp_unregister(uintptr_t token) {
  std::lock_guard lock(global().mutex);
  global().outboxes.erase(token);
}

uint32_t usrsctp_advance(Instant now) {
  init_once();
  std::lock_guard lock(global().clock_mutex);
  auto& clock = global().clock;
  // A time well before the clock starts a new time line (tests run engines on virtual time, each
  // from its own start); no timer fires for the jump.
  if (!clock || now + kNewTimeLine < *clock) {
    clock = now;
    return 0;
  }
  // Engines on other threads read the time a little apart: one that lags the clock waits for it
  // rather than setting it back, or the span between them would be counted twice.
  if (now <= *clock) return 0;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock);
  if (elapsed.count() <= 0) return 0;
  *clock += elapsed;
  auto tick = static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), kMaxTick));
  usrsctp_handle_timers(tick);
  return tick;
}

}  // namespace vornalith::rtc::detail
