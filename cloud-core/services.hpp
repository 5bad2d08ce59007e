// What the cloud core needs of the parts that the cloud program supplies around it: the front's
// table of live signalling sockets, the signalling hub behind its lock, the TURN relay and the
// sign-in provider. The core calls them; it never implements them.
#pragma once

#include <string_view>
#include <vector>

#include "proto/records.hpp"
#include "proto/signal.hpp"

namespace vornalith::cloud {

// The front's table of live signalling connections, by connection id. Neither call ever waits
// for a peer.
class Sockets {
 public:
  virtual ~Sockets() = default;
  // Queues the signal for that connection without waiting: true when queued or when no such
  // connection exists; false when its queue is full or closed (the signal is dropped and the
  // connection told to close).
  virtual bool send(std::string_view connection, const Signal& signal) = 0;
  // Tells that connection to close; an unknown id is ignored.
  virtual void close(std::string_view connection) = 0;
};

// The core's door to the signalling hub. Each call takes the hub's lock for single hub steps
// only, never across a wait and never together with another lock.
class HubAccess {
 public:
  virtual ~HubAccess() = default;
  // Copies of the desktops announced on the account's live connections, sorted by name.
  virtual std::vector<Desktop> desktops(std::string_view account) = 0;
  // Ends every connection opened with the token: the other side of each of its sessions is
  // sent "close" (reason "session authorization was revoked or expired"), the connection leaves
  // the hub and is closed. The hub's effects are carried out through `sockets` in order, with
  // failed sends turned into leaving and closing, until none is left.
  virtual void kick(Sockets& sockets, std::string_view token_id) = 0;
};

// The TURN relay, as far as the core's account operations go.
class Relay {
 public:
  virtual ~Relay() = default;
  // Records the token id as revoked and releases every allocation made with its credentials.
  virtual void revoke(std::string_view token_id) = 0;
};

// The configured sign-in provider (OpenID Connect or its hosted form), as far as the account
// operations go. Accounts it creates are its issuer, "#" and the person's subject.
class SignInProvider {
 public:
  virtual ~SignInProvider() = default;
  [[nodiscard]] virtual std::string_view issuer() const = 0;
};

}  // namespace vornalith::cloud
