#include "bridge/capture/stop.hpp"

namespace vornalith::capture {

Running::~Running() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->finished = true;
  }
  s_->changed.notify_all();
}

bool Running::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(s_->mutex);
  s_->changed.wait_until(lock, deadline, [&] { return !running(); });
  return running();
}

void Stop::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->running.store(false, std::memory_order_release);
  }
  s_->changed.notify_all();
}

bool Stop::wait_finished(std::chrono::steady_clock::duration timeout) const {
  if (!s_) return true;
  std::unique_lock lock(s_->mutex);
  return s_->changed.wait_for(lock, timeout, [&] { return s_->finished; });
}

std::pair<Stop, Running> stop_pair() {
  auto s = std::make_shared<detail::StopState>();
  return {Stop(s), Running(s)};
}

}  // namespace vornalith::capture
