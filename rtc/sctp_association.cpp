#include "rtc/sctp_association.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "rtc/detail/random.hpp"

namespace vornalith::rtc {

namespace {

using namespace std::chrono_literals;
using detail::ChunkType;
using detail::ChunkView;
using detail::get16;
using detail::get32;
using detail::TlvWalker;
using detail::WireWriter;

// The window announced to the peer: the bytes held for reassembly and ordering.
constexpr size_t kReceiveWindow = 1024 * 1024;
// RFC 9260 15: streams offered each way (all WebRTC needs: 65535 ids).
constexpr uint16_t kSctpStreams = 65535;
constexpr Duration kT1Initial = 1s;
constexpr Duration kT1Max = 10s;
// RFC 9260 15 Max.Init.Retransmits and Association.Max.Retrans (also used for T2).
constexpr uint32_t kMaxInitRetransmits = 8;
constexpr uint32_t kMaxAssociationRetransmits = 10;
// RFC 9260 6.2: the longest a SACK waits; shorter than the 200 ms allowed, for quick recovery.
constexpr Duration kDelayedSack = 20ms;
// RFC 9260 6.2: a SACK goes at least for every second packet with DATA.
constexpr uint32_t kPacketsPerSack = 2;
// RFC 9260 15 Valid.Cookie.Life.
constexpr Duration kCookieLifetime = 60s;
constexpr size_t kCookieBodySize = 32;
constexpr size_t kCookieMacSize = 32;
constexpr size_t kInitFixedSize = 16;

// RFC 6525 4.4 results.
constexpr uint32_t kResetSuccessNothing = 0;
constexpr uint32_t kResetSuccess = 1;
constexpr uint32_t kResetDenied = 2;
constexpr uint32_t kResetBadSequence = 5;
constexpr uint32_t kResetInProgress = 6;

Bytes make_chunk(ChunkType type, uint8_t flags, std::span<const uint8_t> value = {}) {
  Bytes out;
  WireWriter w(out);
  size_t at = w.begin_chunk(type, flags);
  w.bytes(value);
  w.end(at);
  return out;
}

Bytes make_error_cause(uint16_t cause, std::span<const uint8_t> info) {
  Bytes out;
  WireWriter w(out);
  size_t at = w.begin_param(cause);
  w.bytes(info);
  w.end(at);
  return out;
}

std::span<const uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A readable account of the first error cause of an ABORT.
std::string describe_causes(std::span<const uint8_t> value) {
  TlvWalker walker(value);
  auto cause = walker.next_param();
  if (!cause) return {};
  std::string text = " (cause " + std::to_string(cause->type);
  if (cause->type == detail::kCauseUserAbort || cause->type == detail::kCauseProtocolViolation) {
    std::string info;
    for (uint8_t c : cause->value.first(std::min<size_t>(cause->value.size(), 200)))
      info.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    if (!info.empty()) text += ": " + info;
  }
  return text + ")";
}

}  // namespace

SctpAssociation::SctpAssociation(uint16_t local_port, uint16_t remote_port, size_t send_limit,
                                 SctpOptions options)
    : local_port_(local_port),
      remote_port_(remote_port),
      send_limit_(send_limit),
      options_(options),
      sender_(kSctpPacketSize),
      receiver_(kReceiveWindow, kMaxMessageSize) {
  uint64_t seed = options.random_seed.value_or(0);
  // splitmix64: a seeded stream for tests; the system's generator otherwise.
  auto next = [&] {
    if (!options_.random_seed) return detail::random_u64();
    uint64_t z = (seed += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  };
  do {
    local_tag_ = static_cast<uint32_t>(next());
  } while (local_tag_ == 0);
  local_initial_tsn_ = static_cast<uint32_t>(next());
  next_request_sequence_ = local_initial_tsn_;
  for (size_t i = 0; i < sizeof cookie_secret_; i += 8) {
    uint64_t word = next();
    std::memcpy(cookie_secret_ + i, &word, 8);
  }
}

void SctpAssociation::connect(Instant now) {
  now_ = std::max(now_, now);
  if (state_ != State::kNew) return;
  state_ = State::kCookieWait;
  Bytes init;
  WireWriter w(init);
  size_t at = w.begin_chunk(ChunkType::kInit, 0);
  write_init_body(init, local_tag_);
  w.end(at);
  setup_chunk_ = init;
  t1_rto_ = kT1Initial;
  t1_ = now_ + t1_rto_;
  send_standalone(0, setup_chunk_);
}

void SctpAssociation::write_init_body(Bytes& out, uint32_t tag) {
  WireWriter w(out);
  w.u32(tag);
  w.u32(static_cast<uint32_t>(kReceiveWindow));
  w.u16(kSctpStreams);
  w.u16(kSctpStreams);
  w.u32(local_initial_tsn_);
  // RFC 5061 4.2.7 Supported Extensions: stream reset, partial reliability, I-DATA.
  size_t at = w.begin_param(detail::kParamSupportedExtensions);
  w.u8(static_cast<uint8_t>(ChunkType::kReconfig));
  w.u8(static_cast<uint8_t>(ChunkType::kForwardTsn));
  if (options_.interleaving) {
    w.u8(static_cast<uint8_t>(ChunkType::kIData));
    w.u8(static_cast<uint8_t>(ChunkType::kIForwardTsn));
  }
  w.end(at);
  // RFC 3758 3.1 Forward-TSN-Supported.
  at = w.begin_param(detail::kParamForwardTsnSupported);
  w.end(at);
}

std::optional<SctpAssociation::PeerInit> SctpAssociation::parse_init(const ChunkView& chunk,
                                                                     Bytes* cookie) {
  if (chunk.value.size() < kInitFixedSize) return std::nullopt;
  const uint8_t* v = chunk.value.data();
  PeerInit peer;
  peer.tag = get32(v);
  peer.a_rwnd = get32(v + 4);
  peer.outbound_streams = get16(v + 8);
  peer.inbound_streams = get16(v + 10);
  peer.initial_tsn = get32(v + 12);
  // RFC 9260 3.3.2: a zero tag or zero streams is invalid.
  if (peer.tag == 0 || peer.outbound_streams == 0 || peer.inbound_streams == 0) return std::nullopt;
  bool idata = false, iforward = false;
  TlvWalker walker(chunk.value.subspan(kInitFixedSize));
  while (auto param = walker.next_param()) {
    switch (param->type) {
      case detail::kParamSupportedExtensions:
        for (uint8_t type : param->value) {
          if (type == static_cast<uint8_t>(ChunkType::kReconfig)) peer.reconfig = true;
          if (type == static_cast<uint8_t>(ChunkType::kForwardTsn)) peer.forward_tsn = true;
          if (type == static_cast<uint8_t>(ChunkType::kIData)) idata = true;
          if (type == static_cast<uint8_t>(ChunkType::kIForwardTsn)) iforward = true;
        }
        break;
      case detail::kParamForwardTsnSupported:
        peer.forward_tsn = true;
        break;
      case detail::kParamStateCookie:
        if (cookie) cookie->assign(param->value.begin(), param->value.end());
        break;
      default:
        break;
    }
  }
  if (walker.malformed()) return std::nullopt;
  // RFC 8260 2.2: I-DATA with partial reliability needs I-FORWARD-TSN as well.
  peer.interleaving = idata && (!peer.forward_tsn || iforward);
  return peer;
}

Bytes SctpAssociation::make_cookie(const PeerInit& peer) {
  Bytes cookie(kCookieBodySize);
  uint8_t* p = cookie.data();
  detail::set32(p, local_tag_);
  detail::set32(p + 4, peer.tag);
  detail::set32(p + 8, peer.a_rwnd);
  detail::set16(p + 12, peer.outbound_streams);
  detail::set16(p + 14, peer.inbound_streams);
  detail::set32(p + 16, peer.initial_tsn);
  p[20] = static_cast<uint8_t>((peer.forward_tsn ? 1 : 0) | (peer.reconfig ? 2 : 0) |
                               (peer.interleaving ? 4 : 0));
  auto created = static_cast<uint64_t>(now_.time_since_epoch().count());
  detail::set32(p + 24, static_cast<uint32_t>(created >> 32));
  detail::set32(p + 28, static_cast<uint32_t>(created));
  cookie.resize(kCookieBodySize + kCookieMacSize);
  unsigned int mac_size = kCookieMacSize;
  HMAC(EVP_sha256(), cookie_secret_, sizeof cookie_secret_, cookie.data(), kCookieBodySize,
       cookie.data() + kCookieBodySize, &mac_size);
  return cookie;
}

std::optional<SctpAssociation::PeerInit> SctpAssociation::open_cookie(
    std::span<const uint8_t> cookie) {
  if (cookie.size() != kCookieBodySize + kCookieMacSize) return std::nullopt;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = sizeof mac;
  HMAC(EVP_sha256(), cookie_secret_, sizeof cookie_secret_, cookie.data(), kCookieBodySize, mac,
       &mac_size);
  // RFC 9260 5.1.5: a cookie we did not make, or an old one, is discarded.
  if (mac_size != kCookieMacSize ||
      CRYPTO_memcmp(mac, cookie.data() + kCookieBodySize, kCookieMacSize) != 0) {
    return std::nullopt;
  }
  const uint8_t* p = cookie.data();
  if (get32(p) != local_tag_) return std::nullopt;
  uint64_t created = uint64_t{get32(p + 24)} << 32 | get32(p + 28);
  auto age = now_.time_since_epoch().count() - static_cast<int64_t>(created);
  if (age < 0 || Duration(age) > kCookieLifetime) return std::nullopt;
  PeerInit peer;
  peer.tag = get32(p + 4);
  peer.a_rwnd = get32(p + 8);
  peer.outbound_streams = get16(p + 12);
  peer.inbound_streams = get16(p + 14);
  peer.initial_tsn = get32(p + 16);
  peer.forward_tsn = p[20] & 1;
  peer.reconfig = p[20] & 2;
  peer.interleaving = p[20] & 4;
  return peer;
}

void SctpAssociation::adopt(const PeerInit& peer) {
  peer_ = peer;
  interleaved_ = options_.interleaving && peer.interleaving;
  outbound_streams_ = std::min(kSctpStreams, peer.inbound_streams);
  peer_request_sequence_ = peer.initial_tsn;
  sender_.start(local_initial_tsn_, peer.a_rwnd, interleaved_, peer.forward_tsn);
  receiver_.start(peer.initial_tsn, interleaved_);
}

void SctpAssociation::establish() {
  if (state_ != State::kCookieWait && state_ != State::kCookieEchoed && state_ != State::kNew) {
    return;
  }
  state_ = State::kEstablished;
  t1_.reset();
  setup_chunk_.clear();
  events_.push_back(SctpConnected{});
}

void SctpAssociation::handle_packet(Instant now, std::span<const uint8_t> packet) {
  now_ = std::max(now_, now);
  if (packet.size() < detail::kSctpCommonHeaderSize) return;
  // RFC 9260 8.5: a packet with a wrong checksum or ports is dropped without a word.
  if (!detail::checksum_ok(packet)) return;
  if (get16(packet.data()) != remote_port_ || get16(packet.data() + 2) != local_port_) return;
  uint32_t tag = get32(packet.data() + 4);
  auto chunks = packet.subspan(detail::kSctpCommonHeaderSize);

  TlvWalker first_walker(chunks);
  auto first = first_walker.next_chunk();
  if (!first) return;
  if (state_ == State::kClosed) {
    // RFC 9260 8.4 (5): our SHUTDOWN COMPLETE was lost and the peer repeats its SHUTDOWN ACK;
    // without an answer it would retransmit until it gives the association up as lost.
    if (first->type == static_cast<uint8_t>(ChunkType::kShutdownAck) && tag == local_tag_ &&
        shut_down_) {
      send_standalone(tag, make_chunk(ChunkType::kShutdownComplete, detail::kFlagTagReflected));
    }
    return;
  }
  // RFC 9260 8.5.1: INIT carries tag 0; ABORT and SHUTDOWN-COMPLETE may carry the peer's own
  // (the T bit); everything else must carry ours.
  if (first->type == static_cast<uint8_t>(ChunkType::kInit)) {
    if (tag != 0) return;
    handle_init(*first);
    return;
  }
  bool reflected_ok = first->flags & detail::kFlagTagReflected;
  bool own_tag_only = first->type == static_cast<uint8_t>(ChunkType::kAbort) ||
                      first->type == static_cast<uint8_t>(ChunkType::kShutdownComplete);
  if (own_tag_only && reflected_ok) {
    if (!peer_ || tag != peer_->tag) return;
  } else if (tag != local_tag_) {
    return;
  }

  TlvWalker walker(chunks);
  bool had_data = false;
  bool stop = false;
  while (!stop && state_ != State::kClosed) {
    auto chunk = walker.next_chunk();
    if (!chunk) break;
    process_chunk(*chunk, had_data, stop);
  }
  if (state_ == State::kClosed) return;
  collect_messages();
  perform_deferred_reset();
  schedule_sack(had_data);
  if (had_data && state_ == State::kShutdownSent) answer_data_with_shutdown();
  maybe_shutdown();
}

void SctpAssociation::answer_data_with_shutdown() {
  // RFC 9260 9.2: in SHUTDOWN-SENT every packet with DATA is answered with a SHUTDOWN, and T2
  // starts over; a SACK goes as well only when the SHUTDOWN's cumulative TSN cannot say it all.
  // The peer is evidently there, still sending what it had queued: its answer ends the
  // retransmission count, so a long drain is not mistaken for a lost peer.
  push_shutdown();
  t2_count_ = 0;
  t2_rto_ = sender_.rto();
  t2_ = now_ + t2_rto_;
  if (!receiver_.has_gaps() && !receiver_.has_duplicates()) {
    sack_now_ = false;
    sack_at_.reset();
    data_packets_unacked_ = 0;
  }
}

void SctpAssociation::push_shutdown() {
  Bytes cum(4);
  detail::set32(cum.data(), receiver_.cumulative_tsn());
  control_.push_back(make_chunk(ChunkType::kShutdown, 0, cum));
}

void SctpAssociation::process_chunk(const ChunkView& chunk, bool& had_data, bool& stop) {
  bool live = state_ == State::kEstablished || state_ == State::kShutdownPending ||
              state_ == State::kShutdownSent || state_ == State::kShutdownReceived ||
              state_ == State::kShutdownAckSent;
  switch (static_cast<ChunkType>(chunk.type)) {
    case ChunkType::kData:
    case ChunkType::kIData: {
      if (!live || !peer_) return;
      // RFC 9260 6.2: once the peer asked to shut down it sends no new data.
      if (state_ == State::kShutdownReceived || state_ == State::kShutdownAckSent) return;
      switch (receiver_.handle_data(chunk)) {
        case detail::SctpReceiver::DataResult::kNew:
          had_data = true;
          break;
        case detail::SctpReceiver::DataResult::kDuplicate:
        case detail::SctpReceiver::DataResult::kDropped:
          had_data = true;
          sack_now_ = true;
          break;
        case detail::SctpReceiver::DataResult::kExhausted: {
          // RFC 9260 3.3.10.4: the peer learns why.
          Bytes cause = make_error_cause(detail::kCauseOutOfResource, {});
          send_standalone(peer_->tag, make_chunk(ChunkType::kAbort, 0, cause));
          close_with(
              "SCTP association aborted: the peer's unfinished messages filled the receive "
              "buffer");
          stop = true;
          return;
        }
        case detail::SctpReceiver::DataResult::kMalformed: {
          // RFC 9260 6.2: a DATA chunk without user data is answered with ABORT.
          if (chunk.value.size() >= 4 &&
              (chunk.type == static_cast<uint8_t>(ChunkType::kData) ? chunk.value.size() == 12
                                                                    : chunk.value.size() == 16)) {
            Bytes cause = make_error_cause(detail::kCauseNoUserData, chunk.value.first(4));
            Bytes abort = make_chunk(ChunkType::kAbort, 0, cause);
            send_standalone(peer_->tag, abort);
            close_with("SCTP association aborted: the peer sent a DATA chunk without data");
          } else {
            protocol_violation("malformed or unnegotiated DATA chunk");
          }
          stop = true;
          return;
        }
      }
      return;
    }
    case ChunkType::kInit:
      stop = true;  // RFC 9260 6.10: INIT must be alone in its packet
      return;
    case ChunkType::kInitAck:
      if (state_ == State::kCookieWait) handle_init_ack(chunk);
      return;
    case ChunkType::kCookieEcho:
      handle_cookie_echo(chunk);
      return;
    case ChunkType::kCookieAck:
      if (state_ == State::kCookieEchoed) establish();
      return;
    case ChunkType::kSack:
      if (!live || !peer_) return;
      if (!sender_.handle_sack(now_, chunk.value)) {
        protocol_violation("SACK for a TSN never sent");
        stop = true;
      }
      return;
    case ChunkType::kForwardTsn:
    case ChunkType::kIForwardTsn:
      if (!live || !peer_) return;
      if (!receiver_.handle_forward_tsn(chunk)) {
        protocol_violation("malformed or unnegotiated FORWARD-TSN");
        stop = true;
        return;
      }
      // RFC 3758 3.6: a FORWARD-TSN is acknowledged at once.
      had_data = true;
      sack_now_ = true;
      return;
    case ChunkType::kHeartbeat:
      if (peer_) control_.push_back(make_chunk(ChunkType::kHeartbeatAck, 0, chunk.value));
      return;
    case ChunkType::kHeartbeatAck:
    case ChunkType::kError:
      return;
    case ChunkType::kAbort:
      close_with("SCTP association aborted by the peer" + describe_causes(chunk.value));
      stop = true;
      return;
    case ChunkType::kShutdown:
      if (live) handle_shutdown(chunk);
      return;
    case ChunkType::kShutdownAck:
      if (state_ == State::kShutdownSent || state_ == State::kShutdownAckSent) {
        // RFC 9260 9.2: answer with SHUTDOWN-COMPLETE and close.
        send_standalone(peer_->tag, make_chunk(ChunkType::kShutdownComplete, 0));
        shut_down_ = true;
        close_with("SCTP association shut down");
        stop = true;
      }
      return;
    case ChunkType::kShutdownComplete:
      if (state_ == State::kShutdownAckSent) {
        shut_down_ = true;
        close_with("SCTP association shut down");
        stop = true;
      }
      return;
    case ChunkType::kReconfig:
      if (live && peer_) handle_reconfig(chunk);
      return;
    default:
      break;
  }
  // RFC 9260 3.2: the top two bits of an unknown type say whether to go on and whether to report.
  uint8_t action = chunk.type >> 6;
  if (action == 1 || action == 3) {
    if (peer_) {
      Bytes original;
      WireWriter w(original);
      w.u8(chunk.type);
      w.u8(chunk.flags);
      w.u16(static_cast<uint16_t>(chunk.value.size() + 4));
      w.bytes(chunk.value.first(std::min<size_t>(chunk.value.size(), 256)));
      control_.push_back(make_chunk(ChunkType::kError, 0,
                                    make_error_cause(detail::kCauseUnrecognizedChunk, original)));
    }
  }
  if (action == 0 || action == 1) stop = true;
}

void SctpAssociation::handle_init(const ChunkView& chunk) {
  Bytes unused;
  auto peer = parse_init(chunk, &unused);
  if (!peer) {
    // RFC 9260 3.3.2: an invalid INIT is answered with ABORT (the tag of the INIT, T bit clear).
    if (chunk.value.size() >= 4 && get32(chunk.value.data()) != 0) {
      Bytes cause = make_error_cause(detail::kCauseProtocolViolation, text_bytes("invalid INIT"));
      send_standalone(get32(chunk.value.data()), make_chunk(ChunkType::kAbort, 0, cause));
    }
    return;
  }
  if (state_ == State::kShutdownAckSent) return;
  // RFC 9260 5.2.1 and 5.2.2: in every state the INIT ACK carries our own tag and initial TSN,
  // so a collision of INITs ends in one association; the cookie keeps the peer's parameters.
  Bytes ack;
  WireWriter w(ack);
  size_t at = w.begin_chunk(ChunkType::kInitAck, 0);
  write_init_body(ack, local_tag_);
  Bytes cookie = make_cookie(*peer);
  size_t param = w.begin_param(detail::kParamStateCookie);
  w.bytes(cookie);
  w.end(param);
  w.end(at);
  send_standalone(peer->tag, ack);
}

void SctpAssociation::handle_init_ack(const ChunkView& chunk) {
  Bytes cookie;
  auto peer = parse_init(chunk, &cookie);
  if (!peer || cookie.empty()) {
    // RFC 9260 5.1: an INIT ACK without a cookie is a missing mandatory parameter.
    if (peer) {
      Bytes info(8);
      detail::set32(info.data(), 1);
      detail::set16(info.data() + 4, detail::kParamStateCookie);
      Bytes cause = make_error_cause(detail::kCauseMissingParameter, info);
      send_standalone(peer->tag, make_chunk(ChunkType::kAbort, 0, cause));
      close_with("SCTP association could not be set up: INIT ACK without a state cookie");
    }
    return;
  }
  adopt(*peer);
  state_ = State::kCookieEchoed;
  setup_chunk_ = make_chunk(ChunkType::kCookieEcho, 0, cookie);
  t1_count_ = 0;
  t1_rto_ = kT1Initial;
  t1_ = now_ + t1_rto_;
  control_.push_back(setup_chunk_);
}

void SctpAssociation::handle_cookie_echo(const ChunkView& chunk) {
  auto peer = open_cookie(chunk.value);
  if (!peer) return;
  if (state_ == State::kNew || state_ == State::kCookieWait ||
      (state_ == State::kCookieEchoed && (!peer_ || peer_->tag != peer->tag))) {
    adopt(*peer);
    establish();
  } else if (state_ == State::kCookieEchoed) {
    establish();  // RFC 9260 5.2.4 D: the tags match; the INITs crossed
  } else if (!peer_ || peer_->tag != peer->tag) {
    return;  // a restart of the peer is not supported; its old association is this one
  }
  control_.push_back(make_chunk(ChunkType::kCookieAck, 0));
}

void SctpAssociation::handle_shutdown(const ChunkView& chunk) {
  if (chunk.value.size() < 4) return;
  // The SHUTDOWN's cumulative TSN acknowledges like a SACK without gaps.
  Bytes sack(12, 0);
  std::copy(chunk.value.begin(), chunk.value.begin() + 4, sack.begin());
  detail::set32(sack.data() + 4, static_cast<uint32_t>(kReceiveWindow));
  (void)sender_.handle_sack(now_, sack);
  if (state_ == State::kEstablished || state_ == State::kShutdownPending) {
    state_ = State::kShutdownReceived;
  } else if (state_ == State::kShutdownSent) {
    // RFC 9260 9.2: both sides shut down at once; answer with SHUTDOWN-ACK.
    state_ = State::kShutdownAckSent;
    t2_count_ = 0;
    t2_rto_ = sender_.rto();
    t2_ = now_ + t2_rto_;
    control_.push_back(make_chunk(ChunkType::kShutdownAck, 0));
  }
}

void SctpAssociation::maybe_shutdown() {
  if (!sender_.idle()) return;
  if (state_ == State::kShutdownPending) {
    state_ = State::kShutdownSent;
  } else if (state_ == State::kShutdownReceived) {
    state_ = State::kShutdownAckSent;
  } else {
    return;
  }
  t2_count_ = 0;
  t2_rto_ = sender_.rto();
  t2_ = now_ + t2_rto_;
  if (state_ == State::kShutdownSent) {
    push_shutdown();
  } else {
    control_.push_back(make_chunk(ChunkType::kShutdownAck, 0));
  }
}

void SctpAssociation::shutdown() {
  if (state_ == State::kEstablished) {
    state_ = State::kShutdownPending;
    maybe_shutdown();
  } else if (state_ == State::kNew || state_ == State::kCookieWait ||
             state_ == State::kCookieEchoed) {
    abort("shut down before the association was up");
  }
}

void SctpAssociation::abort(const std::string& reason) {
  if (state_ == State::kClosed) return;
  if (peer_) {
    Bytes cause = make_error_cause(detail::kCauseUserAbort, text_bytes(reason));
    send_standalone(peer_->tag, make_chunk(ChunkType::kAbort, 0, cause));
  }
  close_with("SCTP association aborted: " + reason);
}

void SctpAssociation::protocol_violation(const std::string& what) {
  if (peer_) {
    Bytes cause = make_error_cause(detail::kCauseProtocolViolation, text_bytes(what));
    send_standalone(peer_->tag, make_chunk(ChunkType::kAbort, 0, cause));
  }
  close_with("SCTP association aborted: the peer broke the protocol (" + what + ")");
}

void SctpAssociation::close_with(std::string reason) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  t1_.reset();
  t2_.reset();
  sack_at_.reset();
  reconfig_at_.reset();
  control_.clear();
  events_.push_back(SctpClosed{std::move(reason)});
}

void SctpAssociation::collect_messages() {
  auto& messages = receiver_.messages();
  while (!messages.empty()) {
    detail::ReceivedMessage& m = messages.front();
    if (m.oversized) {
      events_.push_back(SctpOversized{m.stream});
    } else {
      events_.push_back(SctpMessage{m.stream, m.ppid, std::move(m.bytes)});
    }
    messages.pop_front();
  }
}

void SctpAssociation::schedule_sack(bool had_data) {
  if (!had_data) return;
  // RFC 9260 6.7: a gap is reported at once, so that the sender's fast retransmit can work.
  if (receiver_.has_gaps() || receiver_.has_duplicates()) sack_now_ = true;
  // With our window closed the peer sends one chunk at a time and waits for its SACK (RFC 9260
  // 6.1 A): a delayed SACK would hold each of those chunks back by the whole delay.
  if (receiver_.a_rwnd() < kSctpPacketSize) sack_now_ = true;
  if (++data_packets_unacked_ >= kPacketsPerSack) sack_now_ = true;
  if (!sack_at_) sack_at_ = now_ + kDelayedSack;
}

// ---- stream reset (RFC 6525) ----

void SctpAssociation::reset_stream(uint16_t stream) {
  if (state_ == State::kClosed) return;
  resets_wanted_.insert(stream);
}

void SctpAssociation::maybe_request_reset() {
  if (state_ != State::kEstablished || reset_request_ || resets_wanted_.empty() || !peer_) return;
  ResetRequest request;
  request.sequence = next_request_sequence_;
  for (auto it = resets_wanted_.begin(); it != resets_wanted_.end();) {
    // RFC 6525 5.1.2: the request names the last TSN used, so it could go once the stream's
    // messages are sent; it waits until they are acknowledged, as some peers reset the stream
    // on arrival of the request without waiting for that TSN.
    if (!sender_.settled(*it)) {
      ++it;
      continue;
    }
    request.streams.push_back(*it);
    it = resets_wanted_.erase(it);
  }
  if (request.streams.empty()) return;
  if (!peer_->reconfig) {
    // A peer without stream reset cannot close a channel this way; the channel still closes
    // for us.
    for (uint16_t stream : request.streams)
      events_.push_back(SctpStreamReset{stream, false, true});
    return;
  }
  WireWriter w(request.chunk);
  size_t at = w.begin_chunk(ChunkType::kReconfig, 0);
  size_t param = w.begin_param(detail::kParamOutgoingResetRequest);
  w.u32(request.sequence);
  w.u32(peer_request_sequence_ - 1);  // the last response we sent, as the RFC asks
  w.u32(sender_.last_assigned_tsn());
  for (uint16_t stream : request.streams)
    w.u16(stream);
  w.end(param);
  w.end(at);
  control_.push_back(request.chunk);
  reconfig_at_ = now_ + sender_.rto();
  reset_request_ = std::move(request);
}

void SctpAssociation::handle_reconfig(const ChunkView& chunk) {
  TlvWalker walker(chunk.value);
  while (auto param = walker.next_param()) {
    switch (param->type) {
      case detail::kParamOutgoingResetRequest:
        handle_reset_request(param->value);
        break;
      case detail::kParamReconfigResponse:
        handle_reset_response(param->value);
        break;
      default:
        // Incoming, SSN/TSN and add-stream requests are not something data channels use.
        if (param->value.size() >= 4) send_reset_response(get32(param->value.data()), kResetDenied);
        break;
    }
  }
}

void SctpAssociation::send_reset_response(uint32_t sequence, uint32_t result) {
  Bytes out;
  WireWriter w(out);
  size_t at = w.begin_chunk(ChunkType::kReconfig, 0);
  size_t param = w.begin_param(detail::kParamReconfigResponse);
  w.u32(sequence);
  w.u32(result);
  w.end(param);
  w.end(at);
  control_.push_back(std::move(out));
}

void SctpAssociation::handle_reset_request(std::span<const uint8_t> v) {
  if (v.size() < 12 || (v.size() - 12) % 2 != 0) return;
  uint32_t sequence = get32(v.data());
  uint32_t last_tsn = get32(v.data() + 8);
  // RFC 6525 5.2.1: the expected sequence is acted on; the one before it was a retransmission
  // that gets the same answer; anything else is refused.
  if (sequence == peer_request_sequence_ - 1) {
    send_reset_response(sequence, last_response_result_);
    return;
  }
  if (sequence != peer_request_sequence_) {
    send_reset_response(sequence, kResetBadSequence);
    return;
  }
  DeferredReset reset{sequence, last_tsn, {}};
  for (size_t at = 12; at < v.size(); at += 2)
    reset.streams.push_back(get16(v.data() + at));
  deferred_reset_ = std::move(reset);
  perform_deferred_reset();
  if (deferred_reset_) send_reset_response(sequence, kResetInProgress);
}

void SctpAssociation::perform_deferred_reset() {
  // RFC 6525 5.2.2: the reset waits until every TSN up to the peer's last one has arrived.
  if (!deferred_reset_ || !receiver_.reached(deferred_reset_->last_tsn)) return;
  DeferredReset reset = std::move(*deferred_reset_);
  deferred_reset_.reset();
  collect_messages();
  receiver_.reset_streams(reset.streams);
  for (uint16_t stream : reset.streams)
    events_.push_back(SctpStreamReset{stream, true, false});
  ++peer_request_sequence_;
  last_response_result_ = kResetSuccess;
  send_reset_response(reset.sequence, kResetSuccess);
}

void SctpAssociation::handle_reset_response(std::span<const uint8_t> v) {
  if (v.size() < 8 || !reset_request_ || get32(v.data()) != reset_request_->sequence) return;
  uint32_t result = get32(v.data() + 4);
  if (result == kResetInProgress) return;  // asked again when the timer runs out
  ResetRequest request = std::move(*reset_request_);
  reset_request_.reset();
  reconfig_at_.reset();
  ++next_request_sequence_;
  if (result == kResetSuccess || result == kResetSuccessNothing) {
    sender_.reset_sequences(request.streams);
  }
  // A refused reset still ends our use of the stream: the channel above is closed either way.
  for (uint16_t stream : request.streams)
    events_.push_back(SctpStreamReset{stream, false, true});
}

// ---- sending ----

SctpSendResult SctpAssociation::send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                                     const SctpSendOptions& options) {
  if (state_ == State::kClosed || state_ == State::kShutdownPending ||
      state_ == State::kShutdownSent || state_ == State::kShutdownReceived ||
      state_ == State::kShutdownAckSent) {
    return SctpSendResult::kClosed;
  }
  if (bytes.empty()) return SctpSendResult::kTooLarge;
  // RFC 8841 6: never more than the peer said it takes.
  if (peer_max_message_ != 0 && bytes.size() > peer_max_message_) return SctpSendResult::kTooLarge;
  if (bytes.size() > send_limit_ - std::min(send_limit_, sender_.buffered_total())) {
    return SctpSendResult::kNoRoom;
  }
  detail::SctpMessagePolicy policy;
  policy.unordered = options.unordered;
  policy.max_retransmits = options.max_retransmits;
  if (options.max_lifetime) policy.expires = now_ + *options.max_lifetime;
  sender_.enqueue(stream, ppid, bytes, policy);
  return SctpSendResult::kQueued;
}

void SctpAssociation::send_standalone(uint32_t tag, const Bytes& chunk) {
  Bytes packet(detail::kSctpCommonHeaderSize);
  packet.insert(packet.end(), chunk.begin(), chunk.end());
  finish_packet(packet, tag);
}

void SctpAssociation::finish_packet(Bytes& packet, uint32_t tag) {
  seal_packet(packet, 0, tag);
  packets_.push_back(std::move(packet));
}

void SctpAssociation::seal_packet(Bytes& buffer, size_t headroom, uint32_t tag) {
  uint8_t* packet = buffer.data() + headroom;
  detail::set16(packet, local_port_);
  detail::set16(packet + 2, remote_port_);
  detail::set32(packet + 4, tag);
  detail::put_checksum(std::span(buffer).subspan(headroom));
}

bool SctpAssociation::build_packet(Bytes& packet, size_t headroom) {
  if (state_ == State::kClosed || !peer_) return false;
  maybe_request_reset();
  bool data_state = state_ == State::kEstablished || state_ == State::kShutdownPending ||
                    state_ == State::kShutdownReceived;
  // RFC 9260 3.2: the last chunk's padding may pass the packet size by up to 3 bytes.
  packet.reserve(headroom + kSctpPacketSize + 3);
  packet.resize(headroom + detail::kSctpCommonHeaderSize);
  // The chunks' writers see the packet from its start; the room left is what they measure.
  const size_t end = headroom + kSctpPacketSize;
  while (!control_.empty()) {
    if (packet.size() + control_.front().size() > end) {
      if (packet.size() != headroom + detail::kSctpCommonHeaderSize) break;
      control_.pop_front();  // can never fit (a huge HEARTBEAT to echo): not answered
      continue;
    }
    packet.insert(packet.end(), control_.front().begin(), control_.front().end());
    control_.pop_front();
  }
  if (sender_.forward_tsn_due() && state_ != State::kCookieEchoed) {
    sender_.write_forward_tsn(packet, end - packet.size());
  }
  // A delayed SACK rides along with data going out anyway (RFC 9260 6.2 bundling); it is
  // written first, and kept only if it is due or data follows.
  size_t sack_at = packet.size();
  bool sack_pending = sack_now_ || sack_at_.has_value();
  if (sack_pending) receiver_.write_sack(packet, end - packet.size());
  bool wrote = data_state && sender_.write_data(now_, packet, end - packet.size());
  if (sack_pending && !sack_now_ && !wrote) {
    packet.resize(sack_at);
  } else if (sack_pending) {
    sack_now_ = false;
    sack_at_.reset();
    data_packets_unacked_ = 0;
  }
  if (packet.size() == headroom + detail::kSctpCommonHeaderSize) return false;
  seal_packet(packet, headroom, peer_->tag);
  return true;
}

std::optional<Bytes> SctpAssociation::poll_packet() {
  // The buffer outlives a call that writes nothing, so that asking for packets when none is due
  // allocates nothing.
  if (!poll_packet(building_, 0)) return std::nullopt;
  return std::exchange(building_, Bytes());
}

bool SctpAssociation::poll_packet(Bytes& buffer, size_t headroom) {
  if (!packets_.empty()) {
    buffer.reserve(headroom + kSctpPacketSize + 3);
    buffer.resize(headroom);
    buffer.insert(buffer.end(), packets_.front().begin(), packets_.front().end());
    packets_.pop_front();
    return true;
  }
  return build_packet(buffer, headroom);
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (events_.empty()) return std::nullopt;
  SctpEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

// ---- timers ----

std::optional<Instant> SctpAssociation::deadline() const {
  if (state_ == State::kClosed) return std::nullopt;
  std::optional<Instant> next;
  auto consider = [&](const std::optional<Instant>& at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(t1_);
  consider(t2_);
  consider(sack_at_);
  consider(reconfig_at_);
  if (state_ != State::kNew && state_ != State::kCookieWait && state_ != State::kCookieEchoed) {
    consider(sender_.t3_deadline());
  }
  return next;
}

void SctpAssociation::handle_timeout(Instant now) {
  now_ = std::max(now_, now);
  if (state_ == State::kClosed) return;
  if (t1_ && now_ >= *t1_) {
    // RFC 9260 5.1 and 6.3.3: resend INIT or COOKIE-ECHO with back-off, up to a limit.
    if (++t1_count_ > kMaxInitRetransmits) {
      close_with("SCTP association could not be set up");
      return;
    }
    t1_rto_ = std::min(t1_rto_ * 2, kT1Max);
    t1_ = now_ + t1_rto_;
    if (state_ == State::kCookieWait) {
      send_standalone(0, setup_chunk_);
    } else {
      control_.push_back(setup_chunk_);
    }
  }
  if (sack_at_ && now_ >= *sack_at_) sack_now_ = true;
  auto t3 = sender_.t3_deadline();
  if (peer_ && t3 && now_ >= *t3 && state_ != State::kCookieWait &&
      state_ != State::kCookieEchoed) {
    sender_.handle_t3(now_);
    // RFC 9260 8.1: too many retransmissions without an answer: the peer is unreachable.
    if (sender_.error_count() > kMaxAssociationRetransmits) {
      close_with("SCTP association lost");
      return;
    }
  }
  if (reconfig_at_ && now_ >= *reconfig_at_ && reset_request_) {
    // RFC 6525 5.1.1: the request is resent with its sequence number unchanged.
    control_.push_back(reset_request_->chunk);
    reconfig_at_ = now_ + sender_.rto();
  }
  if (t2_ && now_ >= *t2_) {
    if (++t2_count_ > kMaxAssociationRetransmits) {
      close_with("SCTP association lost");
      return;
    }
    // RFC 9260 9.2 and 6.3.3: T2 backs off as T3 does.
    t2_rto_ = std::min(t2_rto_ * 2, detail::kSctpRtoMax);
    t2_ = now_ + t2_rto_;
    if (state_ == State::kShutdownSent) {
      push_shutdown();
    } else {
      control_.push_back(make_chunk(ChunkType::kShutdownAck, 0));
    }
  }
}

}  // namespace vornalith::rtc
