// An independent SCTP stack in this process for the association's interop tests: Debian's
// libusrsctp on an AF_CONN socket, whose packets go to and come from a queue in memory instead of
// a network. The library is started without its own threads, so its timers run only when
// advance() passes it time; it still reads the wall clock to decide what to retransmit, so the
// time passed must be real.
//
// The library keeps process-wide state; every peer lives on the test's thread. A peer's
// association may outlive it inside the library (a shutdown still going on): whatever it sends
// then is dropped.
#pragma once

#include <usrsctp.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "rtc/sctp_association.hpp"
#include "rtc/types.hpp"

namespace vornalith::rtc::testing {

class UsrsctpPeer {
 public:
  struct Options {
    // Offer I-DATA (RFC 8260).
    bool interleaving = false;
    // Listen for the other end's INIT and accept its association, instead of connecting.
    bool listen = false;
  };
  explicit UsrsctpPeer(Options options);
  ~UsrsctpPeer();
  UsrsctpPeer(const UsrsctpPeer&) = delete;
  UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

  // The SCTP port it uses; it connects to kSctpDefaultPort.
  uint16_t port() const { return port_; }
  // Passes time to the library's timers (all peers share them).
  static void advance(Duration elapsed);

  // Sends INIT to the other end of the wire (not when listening).
  void connect();
  // One packet from the other end.
  void input(std::span<const uint8_t> packet);
  // Packets the library sent, oldest first.
  std::deque<Bytes> output;

  struct Message {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    bool unordered = false;
    Bytes bytes;
  };
  std::vector<Message> messages;
  bool up = false;
  bool shut_down = false;                 // the shutdown exchange completed
  bool lost = false;                      // aborted by the other end or given up
  bool interleaving = false;              // the association uses I-DATA (as the library reports)
  std::vector<uint16_t> incoming_resets;  // streams the other end reset
  std::vector<uint16_t> outgoing_resets;  // our resets that completed

  enum class SendResult { kSent, kFull, kFailed };
  SendResult send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                  const SctpSendOptions& options = {});
  bool reset_stream(uint16_t stream);
  // Nothing it sent waits for an acknowledgement, and nothing waits to be sent.
  bool idle() const;
  // Graceful shutdown once everything queued was acknowledged.
  void shutdown();
  // Closes the socket with ABORT.
  void abort();

 private:
  static int on_output(void* address, void* buffer, size_t length, uint8_t tos, uint8_t set_df);
  static int on_receive(struct socket* socket, union sctp_sockstore address, void* data,
                        size_t length, struct sctp_rcvinfo info, int flags, void* context);
  void notification(const uint8_t* data, size_t length);
  // The socket of the association: the one bound, or the one accepted on it when listening
  // (null until the association is up).
  struct socket* association();

  uint16_t port_;
  struct socket* socket_ = nullptr;
  bool listening_ = false;
  struct socket* accepted_ = nullptr;
  // Fragments of a message delivered in parts, by stream.
  std::map<uint16_t, Message> partial_;
};

}  // namespace vornalith::rtc::testing
