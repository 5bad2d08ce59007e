#include "rtc/engine.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "rtc/demux.hpp"
#include "rtc/detail/random.hpp"
#include "rtc/media_transport.hpp"

namespace vornalith::rtc {

namespace {

// Room in the SCTP stack's queue beyond the channels' shared limit, for DCEP control messages.
constexpr size_t kSctpControlReserve = 64 * 1024;
// DTLS datagrams kept while the remote description has not arrived yet.
constexpr size_t kMaxEarlyDtlsDatagrams = 16;
// RFC 8839 5.4: ice-ufrag of at least 4 and ice-pwd of at least 22 ice-chars.
constexpr size_t kUfragLength = 8;
constexpr size_t kPwdLength = 24;
// RFC 7022 5: a random CNAME per connection; msid ids (RFC 8830) are opaque tokens.
constexpr size_t kCnameLength = 16;
constexpr size_t kTrackIdLength = 16;
// The bandwidth estimate before any feedback, when the configuration gives none.
constexpr uint64_t kDefaultStartBps = 1'000'000;
// Datagram buffers handed back by the owner (recycle()) and kept for later datagrams; those
// beyond are freed. An owner that hands a buffer back once its datagram is sent has one or two
// spare; one that keeps datagrams until they arrive (a simulated network) has up to a window's
// worth of packets out at once: about 900 for 1 MiB.
constexpr size_t kSpareDatagrams = 1024;
// What one SCTP packet needs in a buffer sealed as a DTLS record in place (the padding of its
// last chunk included), and the largest buffer kept for reuse.
constexpr size_t kDatagramCapacity =
    detail::kDtlsRecordPrefix + kSctpPacketSize + 3 + detail::kDtlsRecordSuffix;
constexpr size_t kMaxSpareCapacity = 4096;

std::string random_ice_chars(size_t length) {
  static constexpr char kIceChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(length, 'a');
  std::vector<uint8_t> bytes(length);
  detail::random_bytes(bytes);
  for (size_t i = 0; i < length; ++i)
    out[i] = kIceChars[bytes[i] % 64];
  return out;
}

bool is_data_media(const SdpMedia& m) {
  return m.kind == "application" && m.port != 0 && m.protocol.find("SCTP") != std::string::npos;
}

bool is_rtp_media(const SdpMedia& m) {
  return (m.kind == "audio" || m.kind == "video") && m.protocol.find("RTP") != std::string::npos &&
         !m.formats.empty();
}

// An answer to a media line that sends and receives nothing: one of the offered formats (an
// m-line needs one), rtcp-mux as every bundled line must have (RFC 8843 9.2), and the transport
// attributes of the bundle.
SdpMedia inactive_media(const SdpMedia& offered, const SdpMedia& data) {
  SdpMedia m;
  m.kind = offered.kind;
  m.protocol = offered.protocol;
  m.formats = {offered.formats.front()};
  m.mid = offered.mid;
  m.transport = data.transport;
  m.candidates = data.candidates;
  m.attributes.push_back({"inactive", std::nullopt});
  m.attributes.push_back({"rtcp-mux", std::nullopt});
  for (const SdpAttribute& a : offered.attributes) {
    if (a.name == "rtpmap" && a.value && a.value->starts_with(m.formats.front() + " ")) {
      m.attributes.push_back(a);
    }
  }
  return m;
}

// RFC 8843 7.3.1 and 7.4.1: a bundle runs on the transport of its tag line (the first mid of the
// group); a peer that gathered per line (before bundling was agreed) only answers checks there.
// The data line's own transport when it is not bundled or the tag line was rejected. The SCTP
// port always comes from the data line.
SdpMedia bundle_transport(const SessionDescription& d, const SdpMedia& data) {
  SdpMedia transport = data;
  if (std::find(d.bundle.begin(), d.bundle.end(), data.mid) != d.bundle.end()) {
    for (const SdpMedia& m : d.media) {
      if (m.mid == d.bundle.front() && m.port != 0) transport = m;
    }
  }
  transport.sctp_port = data.negotiated_sctp_port();
  transport.max_message_size = data.max_message_size;
  return transport;
}

const SdpFingerprint* usable_fingerprint(const std::vector<SdpFingerprint>& fingerprints) {
  for (const char* preferred : {"sha-256", "sha-384", "sha-512", "sha-224", "sha-1"}) {
    for (const auto& f : fingerprints)
      if (f.algorithm == preferred) return &f;
  }
  return nullptr;
}

}  // namespace

Engine::Engine(EngineConfig config)
    : config_(std::move(config)),
      certificate_(DtlsCertificate::generate()),
      ice_(true, detail::random_u64(),
           IceCredentials{random_ice_chars(kUfragLength), random_ice_chars(kPwdLength)}),
      sctp_(kSctpDefaultPort, kSctpDefaultPort, config_.channel_send_limit + kSctpControlReserve),
      channels_(sctp_, config_.channel_send_limit),
      session_id_(detail::random_u64() >> 2),
      cname_(random_ice_chars(kCnameLength)),
      stream_id_(random_ice_chars(kTrackIdLength)) {
  for (VideoCodec codec : config_.video_codecs) {
    codecs_.push_back(codec == VideoCodec::kAv1    ? Codec::kAv1
                      : codec == VideoCodec::kH265 ? Codec::kH265
                                                   : Codec::kH264);
  }
  for (AudioCodec codec : config_.audio_codecs) {
    if (codec == AudioCodec::kOpus) codecs_.push_back(Codec::kOpus);
  }
  if (!certificate_) fail("the DTLS certificate could not be made");
}

Engine::~Engine() = default;

const std::string& Engine::fingerprint() const {
  static const std::string kNone;
  return certificate_ ? certificate_->fingerprint() : kNone;
}

bool Engine::accepts(std::span<const uint8_t> bytes) {
  return classify(bytes) != PacketClass::kUnknown;
}

bool Engine::is_alive() const {
  if (failed_ || sctp_.closed()) return false;
  if (ice_.state() == IceState::kFailed || ice_.state() == IceState::kClosed) return false;
  if (dtls_ && (dtls_->state() == DtlsState::kFailed || dtls_->state() == DtlsState::kClosed)) {
    return false;
  }
  return true;
}

std::optional<Candidate> Engine::add_local_candidate(Candidate candidate) {
  auto accepted = ice_.add_local_candidate(std::move(candidate));
  if (accepted) local_candidates_.push_back(*accepted);
  return accepted;
}

void Engine::add_remote_candidate(Candidate candidate) {
  ice_.add_remote_candidate(std::move(candidate));
}

ChannelId Engine::create_channel(std::string label, std::string protocol, ChannelOptions options) {
  return channels_.create(std::move(label), std::move(protocol), options);
}

std::optional<Channel> Engine::channel(ChannelId id) {
  if (!channels_.has(id)) return std::nullopt;
  return Channel(&channels_, id);
}

void Engine::close_channel(ChannelId id) {
  channels_.close(id);
}

std::optional<SrtpKeyMaterial> Engine::srtp_keys() const {
  return dtls_ ? dtls_->srtp_keys() : std::nullopt;
}

SessionDescription Engine::local_description(const SessionDescription* offer, SdpSetup setup) {
  SessionDescription d;
  d.session_id = session_id_;
  d.session_version = session_version_++;
  SdpMedia data;
  data.mid = mid_;
  data.transport.ice_ufrag = ice_.local_credentials().ufrag;
  data.transport.ice_pwd = ice_.local_credentials().pwd;
  data.transport.ice_options = {"trickle"};
  if (certificate_)
    data.transport.fingerprints = {SdpFingerprint{"sha-256", certificate_->fingerprint()}};
  data.transport.setup = setup;
  data.sctp_port = kSctpDefaultPort;
  data.max_message_size = kMaxMessageSize;
  data.candidates = local_candidates_;
  if (offer == nullptr) {
    // Media lines first, the data line last, all in one BUNDLE group tagged by the first.
    for (MediaLine& line : media_) {
      SdpMedia m = offer_media(line.kind, line.offered_direction, codecs_, line.source);
      m.mid = line.mid;
      m.transport = data.transport;
      m.candidates = data.candidates;
      line.offered = m;
      d.bundle.push_back(line.mid);
      d.media.push_back(std::move(m));
    }
    d.bundle.push_back(mid_);
    d.media.push_back(std::move(data));
    return d;
  }
  // RFC 8843 7.3: the answer keeps the offer's BUNDLE group that holds the data line, tag first,
  // naming only the lines it accepts. Lines outside that group would need a transport of their
  // own, which the engine does not run: they are rejected.
  std::vector<std::string> group;
  if (std::find(offer->bundle.begin(), offer->bundle.end(), mid_) != offer->bundle.end()) {
    group = offer->bundle;
  }
  auto in_group = [&](const SdpMedia& m) {
    return !m.mid.empty() && std::find(group.begin(), group.end(), m.mid) != group.end();
  };
  // JSEP 5.3.1: one m-line per offered m-line, in order, each keeping its mid.
  for (const SdpMedia& offered : offer->media) {
    if (offered.mid == mid_ && is_data_media(offered)) {
      d.media.push_back(data);
      continue;
    }
    if (offered.port != 0 && in_group(offered) && is_rtp_media(offered)) {
      SdpMedia answered;
      MediaKind kind = offered.kind == "audio" ? MediaKind::kAudio : MediaKind::kVideo;
      LocalSource source = new_source(kind);
      if (auto negotiated = answer_media(offered, codecs_, source, answered)) {
        answered.mid = offered.mid;
        answered.transport = data.transport;
        // Peers read the bundle's candidates from its tag line, whichever that is.
        answered.candidates = data.candidates;
        d.media.push_back(std::move(answered));
        MediaLine line;
        line.mid = offered.mid;
        line.kind = kind;
        line.source = std::move(source);
        line.negotiated = std::move(*negotiated);
        media_.push_back(std::move(line));
        continue;
      }
      // RFC 8843 7.3.1 lets the answerer move the BUNDLE tag off a rejected line, but browsers
      // refuse such answers: a tag line with nothing in common is answered inactive instead.
      if (!group.empty() && offered.mid == group.front()) {
        d.media.push_back(inactive_media(offered, data));
        continue;
      }
    }
    SdpMedia rejected;
    rejected.kind = offered.kind;
    rejected.port = 0;
    rejected.protocol = offered.protocol;
    rejected.formats = offered.formats;
    rejected.mid = offered.mid;
    d.media.push_back(std::move(rejected));
  }
  for (const std::string& mid : group) {
    for (const SdpMedia& m : d.media)
      if (m.mid == mid && m.port != 0) d.bundle.push_back(mid);
  }
  if (d.bundle.empty()) d.bundle = {mid_};
  return d;
}

std::string Engine::add_media(MediaKind kind, Direction direction) {
  MediaLine line;
  line.mid = std::to_string(media_.size());
  line.kind = kind;
  line.offered_direction = direction;
  if (sends(direction)) line.source = new_source(kind);
  media_.push_back(std::move(line));
  mid_ = std::to_string(media_.size());
  return media_.back().mid;
}

LocalSource Engine::new_source(MediaKind kind) {
  LocalSource source;
  source.ssrc = detail::random_u32_nonzero();
  source.rtx_ssrc = kind == MediaKind::kVideo ? detail::random_u32_nonzero() : 0;
  source.cname = cname_;
  source.stream_id = stream_id_;
  source.track_id = random_ice_chars(kTrackIdLength);
  return source;
}

void Engine::report_media() {
  for (const MediaLine& line : media_) {
    if (!line.negotiated) continue;
    if (!media_transport_) {
      auto start = static_cast<uint64_t>(
          config_.bwe_start_bps.value_or(static_cast<double>(kDefaultStartBps)));
      media_transport_ = std::make_unique<MediaTransport>(cname_, start);
      if (desired_bps_ > 0) media_transport_->set_desired_bitrate(desired_bps_);
    }
    media_transport_->add_line(*line.negotiated, line.source);
    outputs_.emplace_back(Event{MediaAdded{line.mid, line.kind, line.negotiated->direction}});
  }
}

std::vector<PayloadParams> Writer::payload_params() const {
  return media_->payload_params(mid_);
}

WriteResult Writer::write(uint8_t pt, Instant wall_time, uint64_t rtp_time,
                          std::span<const uint8_t> frame) {
  return media_->write(mid_, pt, wall_time, rtp_time, frame);
}

std::optional<Writer> Engine::writer(std::string_view mid) {
  if (!media_transport_ || !media_transport_->sends_on(mid)) return std::nullopt;
  return Writer(media_transport_.get(), std::string(mid));
}

void Engine::request_keyframe(std::string_view mid) {
  if (media_transport_) media_transport_->request_keyframe(mid);
}

void Engine::set_resend_cache(std::string_view mid, size_t packets, Duration max_age) {
  if (media_transport_) media_transport_->set_resend_cache(mid, packets, max_age);
}

void Engine::set_desired_bitrate(uint64_t bps) {
  desired_bps_ = bps;  // kept for media negotiated later
  if (media_transport_) media_transport_->set_desired_bitrate(bps);
}

std::optional<StreamTx> Engine::stream_tx(std::string_view mid) const {
  return media_transport_ ? media_transport_->stream_tx(mid) : std::nullopt;
}

std::vector<PayloadParams> Engine::payload_params(std::string_view mid) const {
  for (const MediaLine& line : media_)
    if (line.mid == mid && line.negotiated) return line.negotiated->payloads;
  return {};
}

std::optional<NegotiatedMedia> Engine::negotiated_media(std::string_view mid) const {
  for (const MediaLine& line : media_)
    if (line.mid == mid) return line.negotiated;
  return std::nullopt;
}

std::string Engine::create_offer() {
  if (negotiation_ == Negotiation::kNone) {
    negotiation_ = Negotiation::kOffered;
    ice_.set_controlling(true);
  }
  return write_sdp(local_description(nullptr, SdpSetup::kActpass));
}

std::variant<std::string, Error> Engine::accept_offer(std::string_view text) {
  if (negotiation_ != Negotiation::kNone) {
    return Error{"an offer cannot be accepted after negotiation started"};
  }
  auto parsed = parse_sdp(text);
  if (auto* error = std::get_if<SdpError>(&parsed)) return Error{"offer: " + error->message};
  const auto& offer = std::get<SessionDescription>(parsed);
  const SdpMedia* data = nullptr;
  for (const auto& m : offer.media) {
    if (is_data_media(m)) {
      data = &m;
      break;
    }
  }
  if (data == nullptr) return Error{"offer has no data channel m-line"};
  mid_ = data->mid;
  media_.clear();  // the offer's lines are the ones negotiated
  SdpMedia transport = bundle_transport(offer, *data);
  // RFC 8842 5.2: the answerer to actpass should be active, the DTLS client.
  auto setup = offer.setup(transport).value_or(SdpSetup::kActpass);
  DtlsRole role = setup == SdpSetup::kActive ? DtlsRole::kServer : DtlsRole::kClient;
  ice_.set_controlling(false);
  if (auto error = apply_remote(offer, transport, role)) return *error;
  negotiation_ = Negotiation::kDone;
  std::string answer = write_sdp(local_description(
      &offer, role == DtlsRole::kClient ? SdpSetup::kActive : SdpSetup::kPassive));
  report_media();
  process();
  return answer;
}

std::optional<Error> Engine::accept_answer(std::string_view text) {
  if (negotiation_ != Negotiation::kOffered) return Error{"no offer is waiting for an answer"};
  auto parsed = parse_sdp(text);
  if (auto* error = std::get_if<SdpError>(&parsed)) return Error{"answer: " + error->message};
  const auto& answer = std::get<SessionDescription>(parsed);
  const SdpMedia* data = nullptr;
  for (const auto& m : answer.media) {
    if (m.mid == mid_) data = &m;
  }
  if (data == nullptr || !is_data_media(*data)) {
    return Error{"answer rejected the data channel m-line"};
  }
  SdpMedia transport = bundle_transport(answer, *data);
  // RFC 8842 5.3: an answer must not be actpass; without setup the answerer is active.
  auto setup = answer.setup(transport).value_or(SdpSetup::kActive);
  if (setup == SdpSetup::kActpass) return Error{"answer must not offer setup:actpass"};
  DtlsRole role = setup == SdpSetup::kActive ? DtlsRole::kServer : DtlsRole::kClient;
  if (auto error = apply_remote(answer, transport, role)) return error;
  for (MediaLine& line : media_) {
    for (const SdpMedia& m : answer.media) {
      if (m.mid == line.mid && line.offered)
        line.negotiated = accept_media_answer(*line.offered, m);
    }
  }
  std::erase_if(media_, [](const MediaLine& line) { return !line.negotiated; });
  negotiation_ = Negotiation::kDone;
  report_media();
  process();
  return std::nullopt;
}

std::optional<Error> Engine::apply_remote(const SessionDescription& remote, const SdpMedia& media,
                                          DtlsRole local_role) {
  if (!certificate_) return Error{"the DTLS certificate could not be made"};
  auto ufrag = remote.ice_ufrag(media);
  auto pwd = remote.ice_pwd(media);
  if (!ufrag || !pwd) return Error{"remote description has no ICE credentials"};
  const SdpFingerprint* fingerprint = usable_fingerprint(remote.fingerprints(media));
  if (fingerprint == nullptr) return Error{"remote description has no usable DTLS fingerprint"};
  remote_ = RemoteTransport{IceCredentials{*ufrag, *pwd}, *fingerprint, local_role,
                            media.negotiated_sctp_port().value_or(kSctpDefaultPort)};
  ice_.set_remote_credentials(remote_->credentials);
  for (const auto& c : media.candidates)
    ice_.add_remote_candidate(c);
  sctp_.set_remote_port(remote_->sctp_port);
  // RFC 8841 6: without the attribute the peer takes 64 KiB; 0 means any size.
  sctp_.set_peer_max_message_size(media.max_message_size.value_or(kDefaultPeerMaxMessageSize));
  dtls_ = std::make_unique<DtlsSession>(certificate_, local_role, fingerprint->algorithm,
                                        fingerprint->value);
  if (local_role == DtlsRole::kServer) {
    dtls_->start(now_);
    while (!early_dtls_.empty()) {
      dtls_->handle_datagram(now_, early_dtls_.front());
      early_dtls_.pop_front();
    }
  }
  early_dtls_.clear();
  return std::nullopt;
}

std::optional<Error> Engine::handle_timeout(Instant now) {
  now_ = std::max(now_, now);
  ice_.handle_timeout(now_);
  if (dtls_) dtls_->handle_timeout(now_);
  sctp_.handle_timeout(now_);
  if (media_transport_) media_transport_->handle_timeout(now_);
  process();
  return std::nullopt;
}

std::optional<Error> Engine::handle_receive(Instant now, Protocol protocol, Endpoint source,
                                            Endpoint destination, std::span<const uint8_t> bytes) {
  return receive(now, protocol, source, destination, bytes, nullptr);
}

std::optional<Error> Engine::handle_receive_in_place(Instant now, Protocol protocol,
                                                     Endpoint source, Endpoint destination,
                                                     std::span<uint8_t> bytes) {
  return receive(now, protocol, source, destination, bytes, bytes.data());
}

std::optional<Error> Engine::receive(Instant now, Protocol protocol, Endpoint source,
                                     Endpoint destination, std::span<const uint8_t> bytes,
                                     uint8_t* writable) {
  now_ = std::max(now_, now);
  if (protocol != Protocol::kUdp) return Error{"only UDP datagrams are supported"};
  switch (classify(bytes)) {
    case PacketClass::kStun:
      ice_.handle_stun(now_, source, destination, bytes);
      break;
    case PacketClass::kDtls: {
      // Only a peer ICE has heard from (a signalled or peer-reflexive candidate) may speak DTLS.
      const auto& known = ice_.remote_candidates();
      bool from_peer = std::any_of(known.begin(), known.end(),
                                   [&](const Candidate& c) { return c.address == source; });
      if (!from_peer) {
        // Stray datagrams are normal on the open internet; reporting each one would let anyone
        // who can reach the port fill the log.
        ++stray_datagrams_;
        return std::nullopt;
      }
      dtls_path_ = std::pair{destination, source};
      if (!dtls_ || dtls_->state() == DtlsState::kNew) {
        if (early_dtls_.size() < kMaxEarlyDtlsDatagrams)
          early_dtls_.emplace_back(bytes.begin(), bytes.end());
        break;
      }
      if (writable != nullptr) {
        // The records opened in place are taken by process() below, before the caller's bytes
        // can change.
        dtls_->handle_datagram_in_place(now_, std::span(writable, bytes.size()));
      } else {
        dtls_->handle_datagram(now_, bytes);
      }
      break;
    }
    case PacketClass::kRtp:
      if (media_transport_) media_transport_->handle_rtp(now_, bytes);
      break;
    case PacketClass::kRtcp:
      if (media_transport_) media_transport_->handle_rtcp(now_, bytes);
      break;
    case PacketClass::kUnknown:
      ++stray_datagrams_;
      return std::nullopt;
  }
  process();
  return std::nullopt;
}

void Engine::start_dtls_if_ready() {
  if (!dtls_ || dtls_->state() != DtlsState::kNew || !ice_.selected_pair()) return;
  IceState state = ice_.state();
  if (state != IceState::kConnected && state != IceState::kCompleted) return;
  dtls_->start(now_);
}

void Engine::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  outputs_.emplace_back(Error{std::move(message)});
}

std::optional<std::pair<Endpoint, Endpoint>> Engine::datagram_path() const {
  auto path = ice_.selected_pair();
  return path ? path : dtls_path_;
}

void Engine::send_datagram(Bytes bytes) {
  send_datagram(datagram_path(), std::move(bytes));
}

void Engine::send_datagram(const std::optional<std::pair<Endpoint, Endpoint>>& path, Bytes bytes) {
  if (!path) {
    recycle(std::move(bytes));
    return;  // DTLS retransmits once a path exists
  }
  outputs_.emplace_back(Transmit{Protocol::kUdp, path->first, path->second, std::move(bytes)});
}

void Engine::recycle(Bytes bytes) {
  if (bytes.capacity() < kDatagramCapacity || bytes.capacity() > kMaxSpareCapacity ||
      spare_datagrams_.size() >= kSpareDatagrams) {
    return;
  }
  bytes.clear();
  spare_datagrams_.push_back(std::move(bytes));
}

Bytes Engine::datagram_buffer() {
  if (spare_datagrams_.empty()) {
    Bytes fresh;
    fresh.reserve(kDatagramCapacity);
    return fresh;
  }
  Bytes spare = std::move(spare_datagrams_.back());
  spare_datagrams_.pop_back();
  return spare;
}

void Engine::move_sctp_packets() {
  if (!dtls_) {
    while (sctp_.poll_packet()) {
    }
    return;
  }
  // What the session queued itself goes first, as it was written first.
  while (auto datagram = dtls_->poll_datagram())
    send_datagram(std::move(*datagram));
  if (!dtls_->own_record_layer()) {
    while (auto packet = sctp_.poll_packet())
      dtls_->send(*packet);
    while (auto datagram = dtls_->poll_datagram())
      send_datagram(std::move(*datagram));
    return;
  }
  // Each packet is written into the datagram that carries it, behind room for the record's
  // header and nonce, and sealed there: its payload is copied once, from the message.
  std::optional<std::optional<std::pair<Endpoint, Endpoint>>> path;  // found for the first
  for (;;) {
    Bytes datagram = datagram_buffer();
    if (!sctp_.poll_packet(datagram, detail::kDtlsRecordPrefix)) {
      recycle(std::move(datagram));
      return;
    }
    if (!path) path = datagram_path();
    datagram.resize(datagram.size() + detail::kDtlsRecordSuffix);
    if (dtls_->seal_in_place(datagram)) {
      send_datagram(*path, std::move(datagram));
    } else {
      recycle(std::move(datagram));  // the session failed; process() reports it
    }
  }
}

void Engine::process() {
  while (auto transmit = ice_.poll_transmit())
    outputs_.emplace_back(std::move(*transmit));
  while (auto state = ice_.poll_state_change()) {
    outputs_.emplace_back(Event{IceStateChanged{std::string(ice_state_name(*state))}});
  }
  start_dtls_if_ready();
  if (dtls_) {
    if (dtls_->state() == DtlsState::kFailed) fail(dtls_->error());
    if (dtls_->state() == DtlsState::kConnected && !sctp_.started()) sctp_.connect(now_);
    while (auto record = dtls_->poll_application_data())
      sctp_.handle_packet(now_, *record);
  }
  while (auto event = sctp_.poll_event()) {
    if (std::holds_alternative<SctpConnected>(*event)) {
      channels_.start(dtls_->role() == DtlsRole::kClient);
      if (!connected_reported_) {
        connected_reported_ = true;
        outputs_.emplace_back(Event{Connected{}});
      }
    }
    channels_.handle(std::move(*event));
  }
  while (auto event = channels_.poll_event())
    outputs_.emplace_back(std::move(*event));
  move_sctp_packets();
  if (media_transport_ && dtls_ && dtls_->state() == DtlsState::kConnected) {
    if (!media_transport_->started()) {
      // RFC 5764 4.1: without an agreed SRTP profile no media can flow; data channels still do.
      auto keys = dtls_->srtp_keys();
      if (keys && media_transport_->start(*keys)) media_transport_->handle_timeout(now_);
    }
    while (auto datagram = media_transport_->poll_datagram())
      send_datagram(std::move(*datagram));
    while (auto event = media_transport_->poll_event())
      outputs_.emplace_back(std::move(*event));
  }
}

Output Engine::poll_output() {
  if (next_output_ == outputs_.size()) {
    // Drained: the vector's room serves the next outputs.
    outputs_.clear();
    next_output_ = 0;
    process();
  }
  if (next_output_ < outputs_.size()) return std::move(outputs_[next_output_++]);
  Instant next = Instant::max();
  if (auto d = ice_.poll_deadline()) next = std::min(next, *d);
  if (dtls_) {
    if (auto d = dtls_->deadline()) next = std::min(next, *d);
  }
  if (auto d = sctp_.deadline()) next = std::min(next, *d);
  if (media_transport_) {
    if (auto d = media_transport_->deadline()) next = std::min(next, *d);
  }
  return Deadline{next};
}

}  // namespace vornalith::rtc
