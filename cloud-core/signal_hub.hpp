// The signalling hub: the cloud's in-memory table of live signalling connections, the desktops
// they announce and the sessions between a controller and a desktop.
//
// A pure state machine. Every operation takes its inputs (and the current Unix time where one is
// needed), changes the tables and returns the effects that the caller carries out in order: send a
// signal to a connection, close one, mint relay credentials for an accepted offer, or a snapshot
// (`Save`) that the cloud ignores. No sockets, clock reads, locks or store access inside; the
// cloud keeps one hub behind one mutex and calls it for one step at a time.
//
//   Hub hub(Hub::Limits{1024, 4096});
//   auto [admitted, effects] = hub.join(id, token);
//   carry_out(effects);
//   carry_out(hub.handle(id, signal, now));
//   ...for a Mint effect: carry_out(hub.deliver(mint, servers, now));
//   carry_out(hub.leave(id));
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "proto/records.hpp"
#include "proto/signal.hpp"

namespace vornalith::cloud {

inline constexpr std::size_t kHubConnectionTotal = 1024;
inline constexpr std::size_t kHubSessionTotal = 4096;
inline constexpr std::size_t kConnectionsPerAccount = 64;
inline constexpr std::size_t kConnectionsPerToken = 4;
inline constexpr std::size_t kSessionsPerConnection = 16;
inline constexpr std::size_t kMaxSessionIdBytes = 64;
inline constexpr std::size_t kMaxPreviewKeyBytes = 128;
inline constexpr std::size_t kMaxPreviewNonceBytes = 24;
inline constexpr std::size_t kMaxPreviewFrameBytes = 131072;
inline constexpr std::size_t kMaxAnnouncementBytes = 4096;
inline constexpr std::size_t kMaxHeldSignals = 32;
inline constexpr std::size_t kMaxHeldBytes = 262144;

namespace hub {

enum class Kind : std::uint8_t { kDesktop, kController };

// The hub's copy of the stored token a connection authenticated with, taken when it joins and
// never refreshed.
struct Token {
  std::string id;
  std::string account;
  Kind kind = Kind::kController;
  std::string name;
  std::vector<Scope> scopes;
  std::int64_t created = 0;
  std::optional<std::int64_t> expires;  // Unix seconds; none for a token that never expires

  friend bool operator==(const Token&, const Token&) = default;
};

struct SessionPeer {
  std::string session;
  std::string peer;  // the other side's connection id

  friend bool operator==(const SessionPeer&, const SessionPeer&) = default;
};

// A connection after a change of its sessions or announcement.
struct Saved {
  Token token;
  std::vector<SessionPeer> sessions;
  std::vector<std::string> previews;
  std::optional<Desktop> desktop;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// An accepted offer waiting for relay credentials minted for the desktop's token.
struct Mint {
  Token token;
  std::string from;  // the controller's connection
  std::string to;    // the desktop's connection
  std::string session;
  signalling::Offer offer;  // "from" already set to the hub's Caller

  friend bool operator==(const Mint&, const Mint&) = default;
};

struct Send {
  std::string to;
  Signal signal;

  friend bool operator==(const Send&, const Send&) = default;
};

struct Close {
  std::string id;

  friend bool operator==(const Close&, const Close&) = default;
};

struct Save {
  std::string id;
  Saved saved;

  friend bool operator==(const Save&, const Save&) = default;
};

using Effect = std::variant<Send, Close, Save, Mint>;
using Effects = std::vector<Effect>;

struct Joined {
  bool admitted = false;
  Effects effects;
};

}  // namespace hub

class Hub {
 public:
  struct Limits {
    std::size_t connections = kHubConnectionTotal;
    std::size_t sessions = kHubSessionTotal;
  };

  struct Connection {
    hub::Token token;
    std::optional<Desktop> desktop;
    // Present while an offer of this connection waits for `deliver`.
    std::optional<std::deque<Signal>> pending;
    std::size_t pending_bytes = 0;
  };

  // The two connection ids of a session; for a preview, `first` asked for it.
  struct Pair {
    std::string first;
    std::string second;
  };

  explicit Hub(std::optional<Limits> limits = std::nullopt) : limits_(limits) {}

  [[nodiscard]] hub::Joined join(const std::string& id, hub::Token token);
  [[nodiscard]] hub::Effects leave(const std::string& id);
  [[nodiscard]] hub::Effects kick(std::string_view token_id);
  [[nodiscard]] hub::Effects expire(std::int64_t now);
  [[nodiscard]] std::optional<std::int64_t> next_expiry() const;
  [[nodiscard]] std::optional<hub::Save> save(const std::string& id) const;
  [[nodiscard]] std::size_t sessions_of(std::string_view id) const;
  [[nodiscard]] std::vector<Desktop> desktops(std::string_view account) const;

  [[nodiscard]] hub::Effects handle(const std::string& id, Signal signal, std::int64_t now);
  [[nodiscard]] hub::Effects deliver(hub::Mint mint, std::vector<IceServer> servers,
                                     std::int64_t now);

  // Read-only views for tests and counters.
  const std::unordered_map<std::string, Connection>& connections() const { return connections_; }
  const std::unordered_map<std::string, Pair>& sessions() const { return sessions_; }
  const std::unordered_set<std::string>& previews() const { return previews_; }

 private:
  void leave_into(const std::string& id, hub::Effects& out);
  void close_all(const std::vector<std::string>& ids, hub::Effects& out);
  void push_save(const std::string& id, hub::Effects& out) const;
  // The announced desktop connection of `token_id` in `account`, or null.
  const std::string* find_desktop(std::string_view token_id, std::string_view account) const;
  bool at_session_total() const;

  void handle_into(const std::string& id, Signal signal, std::int64_t now, hub::Effects& out);
  void on_announcement(const std::string& id, Connection& c, Desktop desktop, hub::Effects& out);
  void on_offer(const std::string& id, Connection& c, signalling::Offer offer, std::int64_t now,
                hub::Effects& out);
  void on_preview_request(const std::string& id, Connection& c, signalling::PreviewRequest request,
                          std::int64_t now, hub::Effects& out);
  void on_preview(const std::string& id, signalling::Preview preview, hub::Effects& out);
  void on_routed(const std::string& id, Signal signal, hub::Effects& out);

  std::optional<Limits> limits_;
  std::unordered_map<std::string, Connection> connections_;
  std::unordered_map<std::string, Pair> sessions_;
  std::unordered_set<std::string> previews_;
};

// "close" for a session, as the hub sends refusals and endings.
Signal close_signal(std::string session, std::string reason);

}  // namespace vornalith::cloud
