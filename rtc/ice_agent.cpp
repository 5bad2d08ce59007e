#include "rtc/ice_agent.hpp"

#include <algorithm>
#include <cstring>

namespace vornalith::rtc {

namespace {

using namespace std::chrono_literals;

// RFC 8445 14.2: the pacing interval between new checks.
constexpr Duration kTa = 50ms;
// RFC 8445 14.3: RTO = max(500 ms, Ta * (Waiting + In-Progress pairs)). We cap the doubling at
// kMaxCheckRto so that a dead pair fails in about 12 s instead of the 39.5 s of RFC 8489's
// defaults.
constexpr Duration kMinCheckRto = 500ms;
constexpr Duration kMaxCheckRto = 2s;
constexpr int kMaxCheckTransmissions = 7;
// RFC 8445 6.1.2.5: limit the check list.
constexpr size_t kMaxPairs = 100;
constexpr size_t kMaxLocalCandidates = 32;
constexpr size_t kMaxRemoteCandidates = 64;
// Regular nomination (RFC 8445 8.1.1): once a valid pair exists, nominate the best valid pair as
// soon as no better pair is still being checked, or after this long.
constexpr Duration kNominationDelay = 1s;
// RFC 7675 5.1: consent is checked every 5 s (randomised 0.8-1.2) and expires after 30 s without an
// answer. An unanswered check is repeated every kConsentRetryInterval; after kDisconnectedTimeout
// without an answer the path counts as Disconnected.
constexpr Duration kConsentInterval = 5s;
constexpr Duration kConsentTimeout = 30s;
constexpr Duration kConsentRetryInterval = 1s;
constexpr Duration kDisconnectedTimeout = 10s;
// A consent request is sent once; an answer later than this is ignored.
constexpr Duration kConsentResponseWait = 5s;
// Trickle ICE (RFC 8838): until the peer has sent all its candidates, a check list whose pairs have
// all failed may still succeed. The peer may trickle more candidates, or start checking late (a
// TURN server drops our checks until the peer has installed its permission for us), and its check
// revives a failed pair (RFC 8445 7.3.1.4). Our peer never signals the end of its candidates, so
// the agent gives up only after its pairs have all stayed failed, with nothing queued, this long.
constexpr Duration kAllFailedGrace = 15s;

stun::SocketAddress to_stun(const Endpoint& e) {
  stun::SocketAddress a;
  a.family = e.is_v4() ? stun::SocketAddress::Family::kV4 : stun::SocketAddress::Family::kV6;
  std::memcpy(a.ip.data(), e.address_bytes(), e.address_size());
  a.port = e.port();
  return a;
}

bool pairs_with(const Candidate& local) {
  return local.kind == CandidateKind::kHost || local.kind == CandidateKind::kRelayed;
}

}  // namespace

std::string_view ice_state_name(IceState state) {
  switch (state) {
    case IceState::kNew:
      return "new";
    case IceState::kChecking:
      return "checking";
    case IceState::kConnected:
      return "connected";
    case IceState::kCompleted:
      return "completed";
    case IceState::kFailed:
      return "failed";
    case IceState::kDisconnected:
      return "disconnected";
    case IceState::kClosed:
      return "closed";
  }
  return "new";
}

IceAgent::IceAgent(bool controlling, uint64_t tie_breaker, IceCredentials local)
    : controlling_(controlling),
      tie_breaker_(tie_breaker),
      local_credentials_(std::move(local)),
      random_state_(tie_breaker | 1) {}

void IceAgent::set_controlling(bool controlling) {
  if (controlling == controlling_) return;
  switch_role(controlling);
}

void IceAgent::switch_role(bool controlling) {
  controlling_ = controlling;
  if (!controlling_) {
    // Only the controlling agent nominates (RFC 8445 8.1.1).
    nominating_ = false;
    nominate_pending_.reset();
  }
  update_pair_priorities();
}

void IceAgent::set_remote_credentials(IceCredentials remote) {
  remote_credentials_ = std::move(remote);
  update_state(now_);
}

std::optional<Candidate> IceAgent::add_local_candidate(Candidate candidate) {
  if (candidate.protocol != Protocol::kUdp || !candidate.address.is_set()) return std::nullopt;
  if (local_.size() >= kMaxLocalCandidates) return std::nullopt;
  for (const Candidate& c : local_) {
    if (c.kind == candidate.kind && c.address == candidate.address && c.base == candidate.base) {
      return std::nullopt;
    }
  }
  // RFC 8445 5.1.3: a server-reflexive candidate equal to its base is redundant.
  if (candidate.kind == CandidateKind::kServerReflexive && candidate.address == candidate.base) {
    return std::nullopt;
  }
  local_.push_back(candidate);
  if (pairs_with(candidate)) form_pairs_for_local(local_.size() - 1);
  update_state(now_);
  return candidate;
}

void IceAgent::add_remote_candidate(Candidate candidate) {
  if (candidate.protocol != Protocol::kUdp || !candidate.address.is_set()) return;
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  candidate.base = candidate.address;
  if (auto known = find_remote(candidate.address)) {
    // A peer-reflexive candidate later signalled takes the signalled type and priority.
    Candidate& existing = remote_[*known];
    if (existing.kind == CandidateKind::kPeerReflexive &&
        candidate.kind != CandidateKind::kPeerReflexive) {
      existing = candidate;
      update_pair_priorities();
    }
    return;
  }
  if (remote_.size() >= kMaxRemoteCandidates) return;
  remote_.push_back(std::move(candidate));
  form_pairs_for_remote(remote_.size() - 1);
  update_state(now_);
}

void IceAgent::form_pairs_for_local(size_t local) {
  for (size_t r = 0; r < remote_.size(); ++r)
    add_pair(local, r);
}

void IceAgent::form_pairs_for_remote(size_t remote) {
  for (size_t l = 0; l < local_.size(); ++l)
    if (pairs_with(local_[l])) add_pair(l, remote);
}

void IceAgent::add_pair(size_t local, size_t remote) {
  const Candidate& l = local_[local];
  const Candidate& r = remote_[remote];
  if (l.component != r.component || l.address.is_v4() != r.address.is_v4()) return;
  if (pairs_.size() >= kMaxPairs || find_pair(l.base, r.address)) return;
  Pair pair;
  pair.local = local;
  pair.remote = remote;
  // RFC 8445 6.1.2.6: one pair per foundation starts Waiting, the others Frozen until a pair of
  // their foundation succeeds or nothing else is left to check.
  std::string foundation = pair_foundation(pair);
  bool active = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return (p.state == PairState::kWaiting || p.state == PairState::kInProgress) &&
           pair_foundation(p) == foundation;
  });
  pair.state = active ? PairState::kFrozen : PairState::kWaiting;
  pairs_.push_back(pair);
  update_pair_priorities();
}

void IceAgent::update_pair_priorities() {
  for (Pair& p : pairs_) {
    // RFC 8445 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), G the controlling agent's priority.
    uint64_t g = controlling_ ? local_[p.local].priority : remote_[p.remote].priority;
    uint64_t d = controlling_ ? remote_[p.remote].priority : local_[p.local].priority;
    p.priority = (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }
}

std::string IceAgent::pair_foundation(const Pair& pair) const {
  return local_[pair.local].foundation + ":" + remote_[pair.remote].foundation;
}

std::optional<size_t> IceAgent::find_pair(const Endpoint& base, const Endpoint& remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (local_[pairs_[i].local].base == base && remote_[pairs_[i].remote].address == remote) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> IceAgent::find_local_by_base(const Endpoint& base) const {
  for (size_t i = 0; i < local_.size(); ++i)
    if (pairs_with(local_[i]) && local_[i].base == base) return i;
  return std::nullopt;
}

std::optional<size_t> IceAgent::find_remote(const Endpoint& address) const {
  for (size_t i = 0; i < remote_.size(); ++i)
    if (remote_[i].address == address) return i;
  return std::nullopt;
}

void IceAgent::handle_stun(Instant now, Endpoint source, Endpoint destination,
                           std::span<const uint8_t> datagram) {
  now_ = now;
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  if (!stun::looks_like_message(datagram)) return;
  auto message = stun::Message::decode(datagram);
  if (!message || message->method != stun::kBinding) return;
  if (message->message_class == stun::kRequest) {
    handle_request(source, destination, *message, datagram);
  } else if (message->message_class == stun::kSuccess || message->message_class == stun::kError) {
    handle_response(now, source, destination, *message, datagram);
  }
  // Binding indications are keepalives: nothing to do.
  // An answer may have made the best pair valid, or failed the last better one still checked:
  // nominating then need not wait for the next timer.
  maybe_nominate(now);
  update_state(now);
}

void IceAgent::send_error(const Endpoint& from, const Endpoint& to, const stun::Message& request,
                          int code, std::string_view reason) {
  stun::Message response;
  response.transaction = request.transaction;
  response.method = stun::kBinding;
  response.message_class = stun::kError;
  response.with_error_code(code, reason);
  // RFC 8489 9.1.3: errors to unauthenticated requests carry no MESSAGE-INTEGRITY.
  std::optional<stun::ByteView> key;
  if (code == 487) key = stun::key_of(local_credentials_.pwd);
  transmits_.push_back({Protocol::kUdp, from, to, response.encode(key)});
}

void IceAgent::handle_request(const Endpoint& source, const Endpoint& destination,
                              const stun::Message& request, std::span<const uint8_t> datagram) {
  auto local = find_local_by_base(destination);
  if (!local) return;  // not one of our sockets: nothing to answer from
  // RFC 8445 7.1: checks carry FINGERPRINT; without a valid one this is not a check.
  if (!stun::verify_fingerprint(datagram)) return;
  auto username = request.get(stun::kUsername);
  // RFC 8489 9.1.3: USERNAME and MESSAGE-INTEGRITY missing -> 400; RFC 8445 7.1.1: so is PRIORITY.
  if (!username || !request.has(stun::kMessageIntegrity) || !request.u32(stun::kPriority)) {
    send_error(destination, source, request, 400, "Bad Request");
    return;
  }
  // RFC 8445 7.3: USERNAME is "<our ufrag>:<their ufrag>"; MESSAGE-INTEGRITY uses our password.
  std::string_view user(reinterpret_cast<const char*>(username->data()), username->size());
  std::string prefix = local_credentials_.ufrag + ":";
  bool user_ok = user.starts_with(prefix) &&
                 (!remote_credentials_ || user.substr(prefix.size()) == remote_credentials_->ufrag);
  if (!user_ok || !stun::verify_integrity(datagram, stun::key_of(local_credentials_.pwd))) {
    send_error(destination, source, request, 401, "Unauthorized");
    return;
  }

  // RFC 8445 7.3.1.1: role conflicts. The agent with the larger tie-breaker keeps controlling.
  auto their_controlling = request.u64(stun::kIceControlling);
  auto their_controlled = request.u64(stun::kIceControlled);
  if (controlling_ && their_controlling) {
    if (tie_breaker_ >= *their_controlling) {
      send_error(destination, source, request, 487, "Role Conflict");
      return;
    }
    switch_role(false);
  } else if (!controlling_ && their_controlled) {
    if (tie_breaker_ < *their_controlled) {
      send_error(destination, source, request, 487, "Role Conflict");
      return;
    }
    switch_role(true);
  }

  // RFC 8445 7.3.1.2: the success response carries the source as XOR-MAPPED-ADDRESS, is signed with
  // our password and goes back from where the request arrived.
  stun::Message response;
  response.transaction = request.transaction;
  response.method = stun::kBinding;
  response.message_class = stun::kSuccess;
  response.with_address(stun::kXorMappedAddress, to_stun(source));
  transmits_.push_back(
      {Protocol::kUdp, destination, source, response.encode(stun::key_of(local_credentials_.pwd))});

  // RFC 8445 7.3.1.3: an unknown source is a peer-reflexive candidate with the request's PRIORITY.
  if (!find_remote(source)) {
    if (remote_.size() >= kMaxRemoteCandidates) return;
    Candidate c = Candidate::peer_reflexive(source, source, *request.u32(stun::kPriority));
    c.foundation = "prflx" + std::to_string(++prflx_count_);
    remote_.push_back(std::move(c));
    form_pairs_for_remote(remote_.size() - 1);
  }
  auto index = find_pair(destination, source);
  if (!index) return;  // the check list is full
  Pair& pair = pairs_[*index];

  // RFC 8445 7.3.1.4: a triggered check, unless the pair already succeeded. A check in progress
  // is cancelled first: its answer still counts, but it is neither repeated nor allowed to fail
  // the pair, so a first check lost before the peer's NAT opened does not cost a whole RTO.
  if (pair.state == PairState::kInProgress) {
    for (auto& [id, t] : transactions_) {
      if (t.pair == *index && !t.consent && !t.cancelled) {
        t.cancelled = true;
        t.next_send = now_ + kMaxCheckRto;
      }
    }
  }
  if (pair.state != PairState::kSucceeded) {
    pair.state = PairState::kWaiting;
    if (!pair.triggered) {
      pair.triggered = true;
      triggered_.push_back(*index);
    }
  }
  // RFC 8445 7.3.1.5: the controlling agent nominates with USE-CANDIDATE.
  if (!controlling_ && request.has(stun::kUseCandidate)) {
    if (pair.state == PairState::kSucceeded) {
      nominate(*index);
    } else {
      pair.nominate_on_success = true;
    }
  }
}

void IceAgent::handle_response(Instant now, const Endpoint& source, const Endpoint& destination,
                               const stun::Message& response, std::span<const uint8_t> datagram) {
  auto it = transactions_.find(response.transaction);
  if (it == transactions_.end() || !remote_credentials_) return;
  // RFC 8445 7.2.5.1: a response is signed with the peer's password; anything else is dropped
  // before it changes state.
  if (!stun::verify_integrity(datagram, stun::key_of(remote_credentials_->pwd))) return;
  Transaction transaction = std::move(it->second);
  transactions_.erase(it);
  Pair& pair = pairs_[transaction.pair];

  if (response.message_class == stun::kError) {
    if (transaction.consent) return;
    if (response.error_code() == 487) {
      // RFC 8445 7.2.5.1: take the other role than the one the request claimed, and check again.
      if (transaction.sent_controlling == controlling_) switch_role(!controlling_);
      if (transaction.use_candidate) nominating_ = false;
      pair.state = pair.state == PairState::kSucceeded ? pair.state : PairState::kWaiting;
      if (!pair.triggered) {
        pair.triggered = true;
        triggered_.push_back(transaction.pair);
      }
    } else if (pair.state != PairState::kSucceeded) {
      pair.state = PairState::kFailed;
    }
    return;
  }

  // RFC 8445 7.2.5.2.1: the response must come from where the request went, to where it came from.
  if (source != remote_[pair.remote].address || destination != local_[pair.local].base) {
    if (!transaction.consent && pair.state != PairState::kSucceeded) {
      pair.state = PairState::kFailed;
    }
    return;
  }
  if (transaction.consent) {
    if (selected_index() == transaction.pair) {
      last_consent_ = now;
      next_consent_ = now + consent_interval();
    }
    return;
  }
  on_check_success(now, transaction.pair, transaction.use_candidate);
}

void IceAgent::on_check_success(Instant now, size_t index, bool use_candidate) {
  Pair& pair = pairs_[index];
  pair.state = PairState::kSucceeded;
  if (!first_valid_at_) first_valid_at_ = now;
  // RFC 8445 7.2.5.3.3: a success unfreezes the pairs of the same foundation.
  std::string foundation = pair_foundation(pair);
  for (Pair& p : pairs_) {
    if (p.state == PairState::kFrozen && pair_foundation(p) == foundation) {
      p.state = PairState::kWaiting;
    }
  }
  // The data path leaves from the pair's base whatever XOR-MAPPED-ADDRESS says, so the local
  // peer-reflexive candidate of RFC 8445 7.2.5.3.1 is not recorded.
  if (selected_index() == index) last_consent_ = now;
  if (controlling_ && use_candidate) {
    nominate(index);  // RFC 8445 7.2.5.3.4
  } else if (!controlling_ && pair.nominate_on_success) {
    nominate(index);  // RFC 8445 7.3.1.5
  }
}

void IceAgent::nominate(size_t index) {
  pairs_[index].nominated = true;
  if (!nominated_ || pairs_[index].priority > pairs_[*nominated_].priority) nominated_ = index;
}

void IceAgent::handle_timeout(Instant now) {
  now_ = now;
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  retransmit(now);
  maybe_nominate(now);
  pace_checks(now);
  keep_consent(now);
  update_state(now);
}

void IceAgent::close() {
  transactions_.clear();
  triggered_.clear();
  transmits_.clear();
  set_state(IceState::kClosed);
}

Duration IceAgent::check_rto() const {
  auto active = std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::kWaiting || p.state == PairState::kInProgress;
  });
  return std::max<Duration>(kMinCheckRto, kTa * active);
}

Duration IceAgent::consent_interval() {
  // xorshift64*: the randomisation of RFC 7675 5.1 needs no quality, only spread between agents.
  random_state_ ^= random_state_ >> 12;
  random_state_ ^= random_state_ << 25;
  random_state_ ^= random_state_ >> 27;
  uint64_t r = (random_state_ * 2685821657736338717ull) >> 11;
  double factor = 0.8 + 0.4 * (static_cast<double>(r) / static_cast<double>(1ull << 53));
  return std::chrono::duration_cast<Duration>(kConsentInterval * factor);
}

void IceAgent::send_check(Instant now, size_t index, bool use_candidate, bool consent) {
  Pair& pair = pairs_[index];
  const Candidate& local = local_[pair.local];
  const Candidate& remote = remote_[pair.remote];
  // RFC 8445 7.1.1: PRIORITY is that of a peer-reflexive candidate from this base.
  auto request =
      stun::Message::make(stun::kBinding, stun::kRequest)
          .with(stun::kUsername, remote_credentials_->ufrag + ":" + local_credentials_.ufrag)
          .with_u32(stun::kPriority,
                    candidate_priority(CandidateKind::kPeerReflexive, local.component));
  if (controlling_) {
    request.with_u64(stun::kIceControlling, tie_breaker_);
  } else {
    request.with_u64(stun::kIceControlled, tie_breaker_);
  }
  if (use_candidate) request.with(stun::kUseCandidate, stun::Bytes{});
  Transaction t;
  t.pair = index;
  t.use_candidate = use_candidate;
  t.consent = consent;
  t.request = request.encode(stun::key_of(remote_credentials_->pwd));
  t.transmissions = 1;
  t.sent_controlling = controlling_;
  t.rto = consent ? kConsentResponseWait : check_rto();
  t.next_send = now + t.rto;
  transmits_.push_back({Protocol::kUdp, local.base, remote.address, t.request});
  transactions_.emplace(request.transaction, std::move(t));
  if (!consent) {
    if (pair.state != PairState::kSucceeded) pair.state = PairState::kInProgress;
    last_check_at_ = now;
  }
}

void IceAgent::pace_checks(Instant now) {
  if (!remote_credentials_) return;
  if (last_check_at_ && now < *last_check_at_ + kTa) return;
  if (nominate_pending_) {
    size_t index = *nominate_pending_;
    nominate_pending_.reset();
    send_check(now, index, true, false);
    return;
  }
  // RFC 8445 6.1.4.2: the triggered-check queue first.
  while (!triggered_.empty()) {
    size_t index = triggered_.front();
    triggered_.pop_front();
    pairs_[index].triggered = false;
    if (pairs_[index].state == PairState::kWaiting) {
      send_check(now, index, false, false);
      return;
    }
  }
  // Then the highest-priority Waiting pair, else the highest-priority Frozen one.
  std::optional<size_t> best;
  for (PairState wanted : {PairState::kWaiting, PairState::kFrozen}) {
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].state == wanted && (!best || pairs_[i].priority > pairs_[*best].priority)) {
        best = i;
      }
    }
    if (best) break;
  }
  if (best) send_check(now, *best, false, false);
}

void IceAgent::retransmit(Instant now) {
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& t = it->second;
    if (t.next_send > now) {
      ++it;
      continue;
    }
    if (t.consent || t.cancelled) {
      it = transactions_.erase(it);
      continue;
    }
    Pair& pair = pairs_[t.pair];
    if (t.transmissions >= kMaxCheckTransmissions) {
      // RFC 8445 7.2.5.2: a transaction that times out fails its pair.
      if (pair.state != PairState::kSucceeded) pair.state = PairState::kFailed;
      if (t.use_candidate) nominating_ = false;
      it = transactions_.erase(it);
      continue;
    }
    ++t.transmissions;
    t.rto = std::min(t.rto * 2, kMaxCheckRto);
    t.next_send = now + t.rto;
    transmits_.push_back(
        {Protocol::kUdp, local_[pair.local].base, remote_[pair.remote].address, t.request});
    ++it;
  }
}

std::optional<size_t> IceAgent::best_valid_pair() const {
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::kSucceeded &&
        (!best || pairs_[i].priority > pairs_[*best].priority)) {
      best = i;
    }
  }
  return best;
}

std::optional<size_t> IceAgent::selected_index() const {
  return nominated_ ? nominated_ : best_valid_pair();
}

void IceAgent::maybe_nominate(Instant now) {
  if (!controlling_ || nominating_ || nominated_ || !first_valid_at_) return;
  auto best = best_valid_pair();
  if (!best) return;
  bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.priority > pairs_[*best].priority &&
           (p.state == PairState::kFrozen || p.state == PairState::kWaiting ||
            p.state == PairState::kInProgress);
  });
  if (better_pending && now < *first_valid_at_ + kNominationDelay) return;
  nominating_ = true;
  nominate_pending_ = *best;
}

void IceAgent::keep_consent(Instant now) {
  auto selected = selected_index();
  if (!selected || !next_consent_ || now < *next_consent_) return;
  send_check(now, *selected, false, true);
  // Repeated until answered; an answer sets the next regular check (handle_response).
  next_consent_ = now + kConsentRetryInterval;
}

void IceAgent::update_state(Instant now) {
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return;
  auto selected = selected_index();
  if (selected != selected_cache_) {
    selected_cache_ = selected;
    if (selected) {
      last_consent_ = now;
      next_consent_ = now + consent_interval();
    }
  }
  if (selected) {
    all_failed_since_.reset();
    Duration silent = now - *last_consent_;
    if (silent >= kConsentTimeout) {
      // RFC 7675 5.1: consent expired; stop sending on this path.
      transactions_.clear();
      triggered_.clear();
      set_state(IceState::kFailed);
    } else if (silent >= kDisconnectedTimeout) {
      set_state(IceState::kDisconnected);
    } else {
      set_state(nominated_ ? IceState::kCompleted : IceState::kConnected);
    }
    return;
  }
  if (!remote_credentials_ || pairs_.empty()) return;
  bool all_failed = std::all_of(pairs_.begin(), pairs_.end(),
                                [](const Pair& p) { return p.state == PairState::kFailed; });
  if (!all_failed || !triggered_.empty()) {
    all_failed_since_.reset();
    set_state(IceState::kChecking);
    return;
  }
  if (!all_failed_since_) all_failed_since_ = now;
  set_state(now >= *all_failed_since_ + kAllFailedGrace ? IceState::kFailed : IceState::kChecking);
}

void IceAgent::set_state(IceState state) {
  if (state == state_) return;
  state_ = state;
  state_changes_.push_back(state);
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  IceState s = state_changes_.front();
  state_changes_.pop_front();
  return s;
}

std::optional<Instant> IceAgent::poll_deadline() const {
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return std::nullopt;
  std::optional<Instant> deadline;
  auto consider = [&deadline](Instant at) {
    if (!deadline || at < *deadline) deadline = at;
  };
  for (const auto& [id, t] : transactions_)
    consider(t.next_send);
  if (remote_credentials_) {
    bool work = nominate_pending_ || !triggered_.empty() ||
                std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                  return p.state == PairState::kWaiting || p.state == PairState::kFrozen;
                });
    if (work) consider(last_check_at_ ? *last_check_at_ + kTa : now_);
  }
  if (all_failed_since_) consider(*all_failed_since_ + kAllFailedGrace);
  if (controlling_ && !nominating_ && !nominated_ && first_valid_at_) {
    consider(*first_valid_at_ + kNominationDelay);
  }
  if (selected_cache_ && last_consent_) {
    if (next_consent_) consider(*next_consent_);
    if (state_ != IceState::kDisconnected) consider(*last_consent_ + kDisconnectedTimeout);
    consider(*last_consent_ + kConsentTimeout);
  }
  return deadline;
}

std::optional<std::pair<Endpoint, Endpoint>> IceAgent::selected_pair() const {
  if (state_ == IceState::kClosed || state_ == IceState::kFailed) return std::nullopt;
  auto selected = selected_index();
  if (!selected) return std::nullopt;
  const Pair& p = pairs_[*selected];
  return std::make_pair(local_[p.local].base, remote_[p.remote].address);
}

}  // namespace vornalith::rtc
