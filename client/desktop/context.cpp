#include "client/desktop/context.hpp"

#include <utility>

#include "client/cli.hpp"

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
  std::vector<Encoder> out;
  for (const Encoder& encoder : bridge.state().encoders) {
    if (!config.video.codec || encoder.codec == *config.video.codec) out.push_back(encoder);
  }
  return out;
}

Desktop Context::presence(std::string_view id) const {
  bridge::State state = bridge.state();
  Desktop desktop;
  desktop.id = std::string(id);
  desktop.name = config.name;
  desktop.os = "linux";
  desktop.version = std::string(kVersion);
  desktop.width = state.screen.width;
  desktop.height = state.screen.height;
  desktop.pixel_width = state.screen.pixel_width;
  desktop.pixel_height = state.screen.pixel_height;
  desktop.encoders = encoders();
  desktop.missing = state.missing;
  return desktop;
}

}  // namespace vornalith::client::desktop
