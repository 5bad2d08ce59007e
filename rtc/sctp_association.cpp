#include "rtc/sctp_association.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "rtc/detail/usrsctp_global.hpp"

namespace vornalith::rtc {

namespace {

using namespace std::chrono_literals;

// usrsctp has no "next timer" query; while an association lives its timers are advanced at this
// step (its clock counts milliseconds). Quirk: usrsctp still reads the wall clock for RTT samples
// and for deciding which chunks a T3 timeout marks for retransmission (only those sent at least
// an RTT ago in wall time) and whether a path is idle enough for a heartbeat. With the owner's
// steady clock this agrees; in virtual-time tests, where little wall time passes, loss is
// recovered by fast retransmission and T3 mostly counts towards declaring the peer lost.
constexpr Duration kSctpTimerTick = 10ms;
// SCTP packet size: a DTLS record of it (up to 37 bytes of AEAD overhead and header) stays
// within the 1200-byte datagram.
constexpr uint32_t kSctpPathMtu = 1150;
// usrsctp's own buffers. The send buffer holds several maximum-size messages so the stack keeps
// a full window in flight; the receive buffer is the window announced to the peer.
constexpr int kSctpSendBuffer = 1024 * 1024;
constexpr int kSctpReceiveBuffer = 1024 * 1024;
constexpr uint16_t kSctpStreams = 1024;
// One receive call takes a whole message: usrsctp holds messages back until they are complete
// up to this size (its partial delivery point), so most arrive in one piece and one copy.
constexpr size_t kReceiveChunk = kMaxMessageSize + 1;

}  // namespace

SctpAssociation::SctpAssociation(uint16_t local_port, uint16_t remote_port, size_t send_limit)
    : local_port_(local_port),
      remote_port_(remote_port),
      send_limit_(send_limit),
      outbox_(std::make_shared<detail::SctpOutbox>()) {}

SctpAssociation::~SctpAssociation() {
  outbox_->set_waker(nullptr);
  if (socket_ != nullptr) {
    detail::SctpOutbox::Driving driving(outbox_.get());
    usrsctp_close(socket_);
  }
  if (token_ != 0) {
    usrsctp_deregister_address(reinterpret_cast<void*>(token_));
    detail::usrsctp_unregister(token_);
  }
}

void SctpAssociation::set_waker(std::function<void()> waker) {
  outbox_->set_waker(std::move(waker));
}

void SctpAssociation::connect(Instant now) {
  if (state_ != State::kNew) return;
  state_ = State::kConnecting;
  token_ = detail::usrsctp_register(outbox_);
  detail::SctpOutbox::Driving driving(outbox_.get());
  usrsctp_register_address(reinterpret_cast<void*>(token_));
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (socket_ == nullptr) return close_with("SCTP socket failed");
  usrsctp_set_non_blocking(socket_, 1);

  linger abort_on_close{1, 0};
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  int buffer = kSctpSendBuffer;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  buffer = kSctpReceiveBuffer;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int on = 1;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  uint32_t partial_delivery_point = kReceiveChunk;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, &partial_delivery_point,
                     sizeof partial_delivery_point);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port_);
  local.sconn_addr = reinterpret_cast<void*>(token_);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return close_with("SCTP bind failed");
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return close_with("SCTP connect failed");
  }
  // RFC 8831 5: no path MTU discovery below DTLS; the packet size is fixed.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kSctpPathMtu;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  tick_at_ = now + kSctpTimerTick;
  detail::usrsctp_advance(now);
}

void SctpAssociation::handle_packet(Instant now, std::span<const uint8_t> packet) {
  if (socket_ == nullptr || state_ == State::kClosed || packet.empty()) return;
  {
    detail::SctpOutbox::Driving driving(outbox_.get());
    usrsctp_conninput(reinterpret_cast<void*>(token_), packet.data(), packet.size(), 0);
  }
  pump(now);
}

void SctpAssociation::handle_timeout(Instant now) {
  if (socket_ == nullptr || state_ == State::kClosed) return;
  if (now >= tick_at_) {
    detail::SctpOutbox::Driving driving(outbox_.get());
    detail::usrsctp_advance(now);
    tick_at_ = now + kSctpTimerTick;
  }
  pump(now);
}

void SctpAssociation::pump(Instant) {
  receive();
  flush();
}

std::optional<Bytes> SctpAssociation::poll_packet() {
  return outbox_->pop();
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (events_.empty()) return std::nullopt;
  SctpEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

std::optional<Instant> SctpAssociation::deadline() const {
  if (socket_ == nullptr || state_ == State::kClosed) return std::nullopt;
  return tick_at_;
}

void SctpAssociation::close_with(std::string reason) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  events_.push_back(SctpClosed{std::move(reason)});
}

void SctpAssociation::receive() {
  detail::SctpOutbox::Driving driving(outbox_.get());
  if (receive_buffer_.empty()) receive_buffer_.resize(kReceiveChunk);
  Bytes& buffer = receive_buffer_;
  for (;;) {
    sockaddr_conn from{};
    socklen_t from_size = sizeof from;
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned info_type = SCTP_RECVV_NOINFO;
    int flags = 0;
    ssize_t n =
        usrsctp_recvv(socket_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from),
                      &from_size, &info, &info_size, &info_type, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && state_ == State::kConnected) {
        close_with("SCTP receive failed");
      }
      return;
    }
    if (n == 0) {
      if (state_ == State::kConnected) close_with("SCTP association shut down");
      return;
    }
    if (flags & MSG_NOTIFICATION) {
      handle_notification(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (info_type != SCTP_RECVV_RCVINFO) continue;
    uint16_t stream = info.rcv_sid;
    bool whole = (flags & MSG_EOR) && static_cast<size_t>(n) <= kMaxMessageSize &&
                 partial_.count(stream) == 0 && discarding_.count(stream) == 0;
    if (whole) {
      events_.push_back(
          SctpMessage{stream, ntohl(info.rcv_ppid), Bytes(buffer.begin(), buffer.begin() + n)});
      continue;
    }
    if (discarding_.count(stream) == 0) {
      Bytes& partial = partial_[stream];
      if (partial.size() + static_cast<size_t>(n) > kMaxMessageSize) {
        partial_.erase(stream);
        discarding_.insert(stream);
        events_.push_back(SctpOversized{stream});
      } else {
        partial.insert(partial.end(), buffer.begin(), buffer.begin() + n);
      }
    }
    if (flags & MSG_EOR) {
      if (discarding_.erase(stream) == 0) {
        auto node = partial_.extract(stream);
        events_.push_back(SctpMessage{stream, ntohl(info.rcv_ppid), std::move(node.mapped())});
      }
    }
  }
}

void SctpAssociation::handle_notification(const uint8_t* data, size_t size) {
  if (size < 8) return;  // sn_type, sn_flags, sn_length
  const auto* notification = reinterpret_cast<const sctp_notification*>(data);
  switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (size < sizeof(sctp_assoc_change)) return;
      const sctp_assoc_change& change = notification->sn_assoc_change;
      if (change.sac_state == SCTP_COMM_UP) {
        if (state_ == State::kConnecting) {
          state_ = State::kConnected;
          events_.push_back(SctpConnected{});
        }
      } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
                 change.sac_state == SCTP_CANT_STR_ASSOC) {
        close_with(change.sac_state == SCTP_COMM_LOST ? "SCTP association lost"
                                                      : "SCTP association shut down");
      }
      return;
    }
    case SCTP_SHUTDOWN_EVENT:
      close_with("SCTP association shut down");
      return;
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& reset = notification->sn_strreset_event;
      if (size < sizeof(sctp_stream_reset_event) || reset.strreset_length > size) return;
      if (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      size_t count = (reset.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        SctpStreamReset event;
        event.stream = reset.strreset_stream_list[i];
        event.incoming = reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN;
        event.outgoing = reset.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN;
        partial_.erase(event.stream);
        discarding_.erase(event.stream);
        events_.push_back(event);
      }
      return;
    }
    default:
      return;
  }
}

SctpSendResult SctpAssociation::send(uint16_t stream, uint32_t ppid,
                                     std::span<const uint8_t> bytes) {
  if (state_ == State::kClosed) return SctpSendResult::kClosed;
  if (bytes.size() > send_limit_ - std::min(send_limit_, buffered_total_)) {
    return SctpSendResult::kNoRoom;
  }
  if (state_ == State::kConnected && queue_.empty()) {
    // Straight to the stack when nothing waits ahead of it: no copy into our queue.
    switch (send_now(stream, ppid, bytes)) {
      case SendNow::kSent:
        return SctpSendResult::kQueued;
      case SendNow::kNoRoom:
        break;
    }
  }
  queue_.push_back(Queued{stream, ppid, Bytes(bytes.begin(), bytes.end())});
  buffered_[stream] += bytes.size();
  buffered_total_ += bytes.size();
  return SctpSendResult::kQueued;
}

void SctpAssociation::reset_stream(uint16_t stream) {
  if (state_ == State::kClosed) return;
  resets_pending_.insert(stream);
  if (state_ == State::kConnected) flush();
}

size_t SctpAssociation::buffered_amount(uint16_t stream) const {
  auto it = buffered_.find(stream);
  return it == buffered_.end() ? 0 : it->second;
}

SctpAssociation::SendNow SctpAssociation::send_now(uint16_t stream, uint32_t ppid,
                                                   std::span<const uint8_t> bytes) {
  detail::SctpOutbox::Driving driving(outbox_.get());
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  ssize_t sent = usrsctp_sendv(socket_, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa,
                               SCTP_SENDV_SPA, 0);
  if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return SendNow::kNoRoom;
  // Any other failure (a stream the peer did not grant, a reset in progress) loses only this
  // message; reliable channels above see the stream close instead.
  return SendNow::kSent;
}

void SctpAssociation::flush() {
  if (state_ != State::kConnected) return;
  detail::SctpOutbox::Driving driving(outbox_.get());
  while (!queue_.empty()) {
    Queued& message = queue_.front();
    if (send_now(message.stream, message.ppid, message.bytes) == SendNow::kNoRoom) break;
    auto it = buffered_.find(message.stream);
    it->second -= message.bytes.size();
    if (it->second == 0) buffered_.erase(it);
    buffered_total_ -= message.bytes.size();
    queue_.pop_front();
  }
  for (auto it = resets_pending_.begin(); it != resets_pending_.end();) {
    if (buffered_.count(*it) != 0) {
      ++it;
      continue;
    }
    std::vector<uint8_t> storage(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(storage.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = *it;
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request,
                           static_cast<socklen_t>(storage.size())) != 0) {
      // One reset request may be outstanding at a time (RFC 6525 5.1.1); try on a later pass.
      if (errno == EALREADY || errno == EBUSY || errno == EAGAIN) break;
    }
    it = resets_pending_.erase(it);
  }
}

}  // namespace vornalith::rtc
