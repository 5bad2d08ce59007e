#include "client/desktop/context.hpp"

#include <utility>

#include "client/desktop/link.hpp"

namespace vornalith::client::desktop {

LiveGate::LiveGate(LiveCount initial) : sender_(rt::watch<LiveCount>(initial).first) {}

bool LiveGate::set_updating(bool updating) {
  std::lock_guard lock(mutex_);
  LiveCount count = sender_.borrow();
  if (updating) {
    if (count && *count != 0) return false;
    sender_.send(std::nullopt);
  } else if (!count) {
    sender_.send(0u);
  }
  return true;
}

std::variant<Live, std::string> Live::take(std::shared_ptr<LiveGate> gate) {
  {
    std::lock_guard lock(gate->mutex_);
    LiveCount count = gate->sender_.borrow();
    if (!count) return std::string(kUpdating);
    if (*count >= kMaxLiveSessions) return std::string(kTooManySessions);
    gate->sender_.send(*count + 1);
  }
  return Live(std::move(gate));
}

Live::~Live() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex_);
  LiveCount count = gate_->sender_.borrow();
  if (count && *count > 0) --*count;
  gate_->sender_.send(count);
}

Signals Signals::fixed(rt::Sender<Signal> sender) {
  auto [tx, rx] = rt::watch<SignalSender>(std::move(sender));
  Signals signals(std::move(rx));
  signals.owner_ = std::make_shared<rt::WatchSender<SignalSender>>(std::move(tx));
  return signals;
}

bool Signals::send(Signal signal) const {
  SignalSender sender = current_.borrow();
  if (!sender) return false;
  return sender->try_send(std::move(signal)) == rt::SendResult::kSent;
}

std::vector<Encoder> Context::encoders() const {
  return offered_encoders(bridge.state(), config.video.codec);
}

Desktop Context::presence(std::string_view id) const {
  return desktop::presence(config, bridge.state(), std::string(id));
}

}  // namespace vornalith::client::desktop
