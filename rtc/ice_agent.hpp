// The ICE agent (RFC 8445) of one peer connection: one data stream, one component, UDP.
//
// It pairs local and remote candidates, runs connectivity checks paced at Ta, answers the peer's
// checks, learns peer-reflexive candidates from them, resolves role conflicts, nominates (regular
// nomination when controlling; honours USE-CANDIDATE when controlled), and then keeps consent
// (RFC 7675) on the selected pair: a path with no answer turns Disconnected and recovers when
// answers come back; one with no answer for 30 s turns Failed, after which the agent sends nothing.
// Before any pair has succeeded, the agent stays Checking while its pairs have all failed, since
// the peer's late checks or trickled candidates may still revive them; it turns Failed once they
// have all stayed failed for 15 s.
//
// Sans-IO: time comes in with every call; STUN datagrams go in through `handle_stun` and come out
// of `poll_transmit`. Checks are signed with the peer's password; a request changes state only
// after its USERNAME and MESSAGE-INTEGRITY have been checked against our credentials. Not
// thread-safe: one owner drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/stun/message.hpp"
#include "rtc/candidate.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc {

enum class IceState { kNew, kChecking, kConnected, kCompleted, kFailed, kDisconnected, kClosed };

// "new", "checking", "connected", "completed", "failed", "disconnected", "closed".
std::string_view ice_state_name(IceState state);

struct IceCredentials {
  std::string ufrag, pwd;
};

class IceAgent {
 public:
  IceAgent(bool controlling, uint64_t tie_breaker, IceCredentials local);

  void set_controlling(bool controlling);
  bool controlling() const { return controlling_; }
  const IceCredentials& local_credentials() const { return local_credentials_; }
  void set_remote_credentials(IceCredentials remote);

  // Host and relayed candidates are paired with the remote ones; a server-reflexive candidate is
  // accepted (to be signalled) but checks leave from its base (RFC 8445 6.1.2.4). Nothing for TCP
  // candidates, duplicates and candidates beyond the limit.
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  // Ignores TCP candidates (mDNS names never parse into a Candidate).
  void add_remote_candidate(Candidate candidate);

  // A STUN datagram that arrived on `destination` (a local base) from `source`.
  void handle_stun(Instant now, Endpoint source, Endpoint destination,
                   std::span<const uint8_t> datagram);
  void handle_timeout(Instant now);
  // Stops everything: the state becomes Closed and nothing more is sent.
  void close();

  std::optional<Transmit> poll_transmit();
  std::optional<IceState> poll_state_change();
  std::optional<Instant> poll_deadline() const;

  // Where application data goes: the selected pair's local side (the base, or for a relayed
  // candidate its relayed address) and remote address. Before nomination, the best valid pair.
  std::optional<std::pair<Endpoint, Endpoint>> selected_pair() const;
  IceState state() const { return state_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_; }

 private:
  enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    size_t local = 0;
    size_t remote = 0;
    PairState state = PairState::kFrozen;
    uint64_t priority = 0;
    bool nominated = false;
    bool nominate_on_success = false;  // RFC 8445 7.3.1.5: USE-CANDIDATE came before our success
    bool triggered = false;            // queued in `triggered_`
  };
  struct Transaction {
    size_t pair = 0;
    bool use_candidate = false;
    bool consent = false;
    Bytes request;
    Instant next_send;
    Duration rto{};
    int transmissions = 0;
    bool sent_controlling = false;
    bool cancelled = false;  // RFC 8445 7.3.1.4: no retransmits, no failure; a late answer counts
  };

  void form_pairs_for_local(size_t local);
  void form_pairs_for_remote(size_t remote);
  void add_pair(size_t local, size_t remote);
  void update_pair_priorities();
  std::string pair_foundation(const Pair& pair) const;
  std::optional<size_t> find_pair(const Endpoint& base, const Endpoint& remote) const;
  std::optional<size_t> find_local_by_base(const Endpoint& base) const;
  std::optional<size_t> find_remote(const Endpoint& address) const;

  void handle_request(const Endpoint& source, const Endpoint& destination,
                      const stun::Message& request, std::span<const uint8_t> datagram);
  void handle_response(Instant now, const Endpoint& source, const Endpoint& destination,
                       const stun::Message& response, std::span<const uint8_t> datagram);
  void send_error(const Endpoint& from, const Endpoint& to, const stun::Message& request, int code,
                  std::string_view reason);
  void on_check_success(Instant now, size_t pair, bool use_candidate);
  void nominate(size_t pair);
  void switch_role(bool controlling);

  void send_check(Instant now, size_t pair, bool use_candidate, bool consent);
  void pace_checks(Instant now);
  void retransmit(Instant now);
  void maybe_nominate(Instant now);
  void keep_consent(Instant now);
  void update_state(Instant now);
  void set_state(IceState state);
  std::optional<size_t> best_valid_pair() const;
  std::optional<size_t> selected_index() const;
  Duration check_rto() const;
  Duration consent_interval();

  bool controlling_;
  uint64_t tie_breaker_;
  IceCredentials local_credentials_;
  std::optional<IceCredentials> remote_credentials_;
  std::vector<Candidate> local_;
  std::vector<Candidate> remote_;
  std::vector<Pair> pairs_;
  std::deque<size_t> triggered_;
  std::map<stun::TransactionId, Transaction> transactions_;
  std::deque<Transmit> transmits_;
  std::deque<IceState> state_changes_;
  IceState state_ = IceState::kNew;

  Instant now_{};
  std::optional<Instant> last_check_at_;
  std::optional<Instant> first_valid_at_;
  bool nominating_ = false;  // a USE-CANDIDATE check is queued, in flight or done (controlling)
  std::optional<size_t> nominate_pending_;
  std::optional<size_t> nominated_;
  std::optional<size_t> selected_cache_;
  std::optional<Instant> all_failed_since_;  // no selected pair, every pair failed, none queued
  std::optional<Instant> last_consent_;      // last answer on the selected pair
  std::optional<Instant> next_consent_;
  uint64_t random_state_;
  uint32_t prflx_count_ = 0;
};

}  // namespace vornalith::rtc
