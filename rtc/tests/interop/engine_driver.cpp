#include "rtc/tests/interop/engine_driver.hpp"

#include <poll.h>

#include <algorithm>

namespace vornalith::rtc::interop {

namespace {

// poll() wakes at least this often, so a done() that watches nothing the loop reads still ends.
constexpr int kMaxPollMs = 100;

}  // namespace

EngineDriver::EngineDriver(const std::vector<std::string>& peer_args)
    : peer_(python_peer(peer_args)) {
  engine_.add_local_candidate(Candidate::host(socket_.local()));
}

EngineDriver::EngineDriver(const PeerCommand& peer, uint32_t ipv4) : socket_(ipv4), peer_(peer) {
  engine_.add_local_candidate(Candidate::host(socket_.local()));
}

std::optional<ChannelId> EngineDriver::wait_open(const std::string& label, Duration limit) {
  std::optional<ChannelId> id;
  pump(
      [&] {
        for (const Event& e : events)
          if (auto* o = std::get_if<ChannelOpen>(&e); o && o->label == label) id = o->id;
        return id.has_value();
      },
      limit);
  return id;
}

bool EngineDriver::pump(const std::function<bool()>& done, Duration limit) {
  Instant end = real_now() + limit;
  for (;;) {
    drain();
    if (done()) return true;
    Instant now = real_now();
    if (now >= end) return false;
    Instant wake = std::min(end, deadline_);
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {peer_.stdout_fd(), POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, kMaxPollMs)));
    for (std::string& line : peer_.read_lines())
      peer_lines.push_back(std::move(line));
    while (auto d = socket_.receive()) {
      ++datagrams_received;
      if (!Engine::accepts(d->bytes)) continue;
      if (auto e = engine_.handle_receive(real_now(), Protocol::kUdp, d->source, socket_.local(),
                                          d->bytes)) {
        receive_errors.push_back(e->message);
      }
      drain();
    }
    if (deadline_ <= real_now()) {
      if (auto e = engine_.handle_timeout(real_now())) errors.push_back(e->message);
    }
  }
}

std::optional<std::string> EngineDriver::peer_line(const char* key, const std::string& value,
                                                   Duration limit) {
  std::optional<std::string> found;
  pump(
      [&] {
        for (const std::string& line : peer_lines) {
          if (json_field(line, key) == value) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

void EngineDriver::drain() {
  for (;;) {
    Output out = engine_.poll_output();
    if (auto* t = std::get_if<Transmit>(&out)) {
      // The engine has one socket to send from; anything else would be its fault.
      if (t->source == socket_.local()) {
        socket_.send_to(t->destination, t->bytes);
        ++datagrams_sent;
      } else {
        errors.push_back("transmit from " + t->source.to_string() + ", not our socket");
      }
    } else if (auto* e = std::get_if<Event>(&out)) {
      events.push_back(std::move(*e));
    } else if (auto* e = std::get_if<Error>(&out)) {
      errors.push_back(e->message);
    } else {
      deadline_ = std::get<Deadline>(out).at;
      return;
    }
  }
}

}  // namespace vornalith::rtc::interop
