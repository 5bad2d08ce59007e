// Our association against libusrsctp in the same process, packets passed in memory: set-up
// started by both sides at once, by the library, or by us alone towards a listening library,
// messages of every delivery kind both ways
// with DATA and I-DATA, loss, stream resets, shutdown and ABORT.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "rtc/sctp_association.hpp"
#include "rtc/tests/sctp_sim.hpp"
#include "rtc/tests/usrsctp/usrsctp_peer.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;
using testing::index_of;
using testing::messages_of;
using testing::numbered;
using testing::UsrsctpPeer;

// The longest the loop sleeps when neither side has anything to do: the library's timers are
// given time at least this often.
constexpr Duration kTick = 5ms;

Instant real_now() {
  return Instant{} +
         std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

// Both stacks on one wire that may lose packets (independently each way, from a seed). The
// library checks its retransmission timers against the wall clock, so both stacks run in real
// time; the minimum RTO of both is 200 ms, which keeps a run with loss short.
struct Wire {
  UsrsctpPeer theirs;
  SctpAssociation ours;
  Instant now = real_now();
  Instant library_time = now;
  std::mt19937_64 random;
  double loss = 0;
  std::vector<SctpEvent> events;
  std::function<void()> on_turn;

  Wire(bool interleaving, uint64_t seed = 1, bool they_listen = false)
      : theirs({interleaving, they_listen}),
        ours(kSctpDefaultPort, theirs.port(), kSharedSendLimit, seeded(interleaving, seed)),
        random(seed) {}

  static SctpOptions seeded(bool interleaving, uint64_t seed) {
    SctpOptions o;
    o.interleaving = interleaving;
    o.random_seed = seed;
    return o;
  }

  bool lose() { return loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < loss; }

  // Moves packets both ways until `done`, or false once `limit` has passed.
  bool run(const std::function<bool()>& done, Duration limit = 30s) {
    Instant end = real_now() + limit;
    for (;;) {
      now = real_now();
      auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - library_time);
      library_time += elapsed;
      UsrsctpPeer::advance(elapsed);
      if (auto d = ours.deadline(); d && *d <= now) ours.handle_timeout(now);
      bool moved = false;
      while (auto p = ours.poll_packet()) {
        moved = true;
        if (!lose()) theirs.input(*p);
      }
      while (!theirs.output.empty()) {
        moved = true;
        Bytes p = std::move(theirs.output.front());
        theirs.output.pop_front();
        if (!lose()) ours.handle_packet(now, p);
      }
      while (auto e = ours.poll_event())
        events.push_back(std::move(*e));
      if (on_turn) on_turn();
      if (done()) return true;
      if (moved) continue;
      if (now >= end) return false;
      Instant wake = now + kTick;
      if (auto d = ours.deadline(); d && *d < wake) wake = *d;
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              wake.time_since_epoch())));
    }
  }

  // Why our side closed, if it did.
  std::string closing() const {
    for (const auto& e : events)
      if (auto* c = std::get_if<SctpClosed>(&e)) return "; closed: " + c->reason;
    return {};
  }

  // Both stacks connect at once, as the two ends of a WebRTC session do; or only one of them.
  enum class Opener { kBoth, kOurs, kTheirs };
  bool connect(Opener opener = Opener::kBoth) {
    if (opener != Opener::kTheirs) ours.connect(now);
    if (opener != Opener::kOurs) theirs.connect();
    return run([&] { return ours.connected() && theirs.up; }, 30s);
  }
};

struct Kind {
  const char* name;
  SctpSendOptions options;
};

SctpSendOptions kind(bool unordered, std::optional<uint16_t> rtx, std::optional<Duration> life) {
  SctpSendOptions o;
  o.unordered = unordered;
  o.max_retransmits = rtx;
  o.max_lifetime = life;
  return o;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"reliable", kind(false, {}, {})},      {"unordered", kind(true, {}, {})},
      {"no retransmits", kind(false, 0, {})}, {"three retransmits, unordered", kind(true, 3, {})},
      {"lifetime", kind(false, {}, 3s)},      {"lifetime, unordered", kind(true, {}, 3s)},
  };
  return k;
}

// From one byte to the channel limit, around the packet size and fragment boundaries.
const std::vector<size_t>& sizes() {
  static const std::vector<size_t> s = {1, 100, 1100, 1150, 1151, 5000, 64 * 1024, kMaxMessageSize};
  return s;
}

std::string describe(bool interleaving, const char* what) {
  return std::string(interleaving ? "I-DATA, " : "DATA, ") + what;
}

TEST(UsrsctpInterop, SetsUpFromEitherSideAndAgreesOnInterleaving) {
  struct Case {
    const char* name;
    Wire::Opener opener;
  };
  const Case cases[] = {
      {"both connect", Wire::Opener::kBoth},
      {"the library connects", Wire::Opener::kTheirs},
  };
  for (bool interleaving : {false, true}) {
    for (const Case& c : cases) {
      std::string what = describe(interleaving, c.name);
      Wire wire(interleaving);
      ASSERT_TRUE(wire.connect(c.opener)) << what;
      EXPECT_EQ(wire.ours.interleaving(), interleaving) << what;
      EXPECT_EQ(wire.theirs.interleaving, interleaving) << what;
      ASSERT_EQ(wire.ours.send(1, 51, numbered(1, 10)), SctpSendResult::kQueued);
      ASSERT_EQ(wire.theirs.send(1, 51, numbered(2, 10)), UsrsctpPeer::SendResult::kSent);
      ASSERT_TRUE(wire.run([&] {
        return wire.theirs.messages.size() == 1 && messages_of(wire.events).size() == 1;
      })) << what;
    }
  }
}

// Every kind of channel, every size, both ways: on a clean wire every message arrives whole,
// with its stream, PPID and ordering.
// The kinds' options on a wire that loses nothing, where every message must arrive: a lifetime
// that no run reaches. A loaded machine can keep a message in a sender's full queue for longer
// than the kinds' 3 s, and a sender then rightly abandons it.
SctpSendOptions lossless(SctpSendOptions options) {
  if (options.max_lifetime) options.max_lifetime = std::chrono::minutes(10);
  return options;
}

// The indices of `sent` missing from what arrived, as "3 17".
template <class Messages>
std::string missing(const Messages& arrived, size_t sent) {
  std::vector<bool> seen(sent);
  for (const auto& m : arrived)
    if (uint32_t i = index_of(m.bytes); i < sent) seen[i] = true;
  std::string out;
  for (size_t i = 0; i < sent; ++i)
    if (!seen[i]) out += " " + std::to_string(i);
  return out;
}

TEST(UsrsctpInterop, EveryKindAndSizeBothWays) {
  for (bool interleaving : {false, true}) {
    Wire wire(interleaving);
    ASSERT_TRUE(wire.connect());
    struct Sent {
      uint16_t stream;
      uint32_t ppid;
      bool unordered;
      Bytes bytes;
    };
    std::vector<Sent> sent;
    for (size_t k = 0; k < kinds().size(); ++k) {
      for (size_t i = 0; i < sizes().size(); ++i) {
        auto index = static_cast<uint32_t>(sent.size());
        sent.push_back({static_cast<uint16_t>(2 * k + 1), static_cast<uint32_t>(50 + i % 5),
                        kinds()[k].options.unordered, numbered(index, sizes()[i])});
      }
    }
    size_t ours_next = 0, theirs_next = 0;
    wire.on_turn = [&] {
      for (; ours_next < sent.size(); ++ours_next) {
        const Sent& s = sent[ours_next];
        auto r = wire.ours.send(s.stream, s.ppid, s.bytes,
                                lossless(kinds()[(s.stream - 1) / 2].options));
        if (r == SctpSendResult::kNoRoom) break;
        ASSERT_EQ(r, SctpSendResult::kQueued) << wire.closing();
      }
      for (; theirs_next < sent.size(); ++theirs_next) {
        const Sent& s = sent[theirs_next];
        auto r = wire.theirs.send(s.stream, s.ppid, s.bytes,
                                  lossless(kinds()[(s.stream - 1) / 2].options));
        if (r == UsrsctpPeer::SendResult::kFull) break;
        ASSERT_EQ(r, UsrsctpPeer::SendResult::kSent);
      }
    };
    ASSERT_TRUE(wire.run([&] {
      return wire.theirs.messages.size() == sent.size() &&
             messages_of(wire.events).size() == sent.size();
    })) << describe(interleaving, "")
        << "they got " << wire.theirs.messages.size() << ", we got "
        << messages_of(wire.events).size() << " of " << sent.size() << "; they lack"
        << missing(wire.theirs.messages, sent.size()) << ", we lack"
        << missing(messages_of(wire.events), sent.size()) << wire.closing();
    // Per stream in the order sent (unordered ones too: nothing was lost or delayed).
    std::map<uint16_t, std::vector<uint32_t>> theirs_by_stream, ours_by_stream;
    for (const auto& m : wire.theirs.messages) {
      uint32_t i = index_of(m.bytes);
      ASSERT_LT(i, sent.size());
      EXPECT_EQ(m.bytes, sent[i].bytes) << describe(interleaving, "to them, message ") << i;
      EXPECT_EQ(m.stream, sent[i].stream);
      EXPECT_EQ(m.ppid, sent[i].ppid);
      EXPECT_EQ(m.unordered, sent[i].unordered) << i;
      theirs_by_stream[m.stream].push_back(i);
    }
    for (const auto& m : messages_of(wire.events)) {
      uint32_t i = index_of(m.bytes);
      ASSERT_LT(i, sent.size());
      EXPECT_EQ(m.bytes, sent[i].bytes) << describe(interleaving, "to us, message ") << i;
      EXPECT_EQ(m.stream, sent[i].stream);
      EXPECT_EQ(m.ppid, sent[i].ppid);
      ours_by_stream[m.stream].push_back(i);
    }
    for (auto* by_stream : {&theirs_by_stream, &ours_by_stream}) {
      for (const auto& [stream, indices] : *by_stream) {
        if (kinds()[(stream - 1) / 2].options.unordered) continue;
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()))
            << describe(interleaving, "out of order on stream ") << stream;
      }
    }
  }
}

// Loss both ways: reliable messages all arrive, ordered ones in order; partially reliable ones
// arrive at most once, in order when ordered, and the stream goes on afterwards.
TEST(UsrsctpInterop, LossBothWays) {
  constexpr uint64_t kSeeds = 2;
  constexpr uint32_t kMessages = 30;
  constexpr double kLoss = 0.08;
  auto size_of = [](uint32_t i) { return i % 4 == 0 ? size_t{20000} : size_t{700}; };
  for (bool interleaving : {false, true}) {
    for (size_t k = 0; k < kinds().size(); ++k) {
      const Kind& kd = kinds()[k];
      bool reliable = !kd.options.max_retransmits && !kd.options.max_lifetime;
      for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        std::string what = describe(interleaving, kd.name) + ", seed " + std::to_string(seed);
        Wire wire(interleaving, seed);
        ASSERT_TRUE(wire.connect()) << what;
        wire.loss = kLoss;
        for (uint32_t i = 0; i < kMessages; ++i) {
          ASSERT_EQ(wire.ours.send(3, 53, numbered(i, size_of(i)), kd.options),
                    SctpSendResult::kQueued);
          ASSERT_EQ(wire.theirs.send(3, 53, numbered(i, size_of(i)), kd.options),
                    UsrsctpPeer::SendResult::kSent);
        }
        // Until both senders are done: everything sent was acknowledged or abandoned.
        auto done = [&] {
          return wire.ours.sender().idle() && wire.theirs.idle() &&
                 (!reliable || (messages_of(wire.events).size() >= kMessages &&
                                wire.theirs.messages.size() >= kMessages));
        };
        bool all = wire.run(done);
        if (reliable) {
          ASSERT_TRUE(all) << what << ": we got " << messages_of(wire.events).size()
                           << ", they got " << wire.theirs.messages.size() << wire.closing();
        }
        // Then the loss ends: one reliable message each way shows that the stream moved on.
        wire.loss = 0;
        ASSERT_EQ(wire.ours.send(3, 53, numbered(kMessages, 10)), SctpSendResult::kQueued);
        ASSERT_EQ(wire.theirs.send(3, 53, numbered(kMessages, 10)), UsrsctpPeer::SendResult::kSent);
        auto has_last = [&](const auto& list) {
          for (const auto& m : list)
            if (index_of(m.bytes) == kMessages) return true;
          return false;
        };
        ASSERT_TRUE(wire.run([&] {
          return has_last(wire.theirs.messages) && has_last(messages_of(wire.events));
        })) << what
            << ": a stream did not move on";
        auto check = [&](const std::vector<Bytes>& got, const char* direction) {
          std::set<uint32_t> seen;
          uint32_t last = 0;
          for (const Bytes& b : got) {
            uint32_t i = index_of(b);
            ASSERT_EQ(b, numbered(i, i == kMessages ? 10 : size_of(i))) << what << direction;
            ASSERT_TRUE(seen.insert(i).second) << what << direction << ": " << i << " twice";
            if (!kd.options.unordered) {
              ASSERT_TRUE(seen.size() == 1 || i > last) << what << direction << ": out of order";
            }
            last = i;
          }
          if (reliable) {
            EXPECT_EQ(seen.size(), kMessages + 1) << what << direction;
          }
        };
        std::vector<Bytes> to_them, to_us;
        for (const auto& m : wire.theirs.messages)
          to_them.push_back(m.bytes);
        for (const auto& m : messages_of(wire.events))
          to_us.push_back(m.bytes);
        check(to_them, ", to them");
        check(to_us, ", to us");
      }
    }
  }
}

// A stream reset from either side (how a data channel closes) completes on both, and the stream
// id is used again afterwards with its sequence starting over.
TEST(UsrsctpInterop, StreamResetFromEitherSideAndReuse) {
  for (bool interleaving : {false, true}) {
    for (bool we_reset : {true, false}) {
      std::string what = describe(interleaving, we_reset ? "we reset first" : "they reset first");
      Wire wire(interleaving);
      ASSERT_TRUE(wire.connect()) << what;
      constexpr uint16_t kStream = 6;
      for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(wire.ours.send(kStream, 51, numbered(i, 3000)), SctpSendResult::kQueued);
        ASSERT_EQ(wire.theirs.send(kStream, 51, numbered(i, 3000)), UsrsctpPeer::SendResult::kSent);
      }
      auto reset_here = [&](bool incoming) {
        for (const auto& e : wire.events) {
          auto* r = std::get_if<SctpStreamReset>(&e);
          if (r && r->stream == kStream && (incoming ? r->incoming : r->outgoing)) return true;
        }
        return false;
      };
      auto contains = [](const std::vector<uint16_t>& v, uint16_t s) {
        return std::find(v.begin(), v.end(), s) != v.end();
      };
      // The closing side resets its outgoing stream; the other answers by resetting its own.
      if (we_reset) {
        wire.ours.reset_stream(kStream);
        ASSERT_TRUE(wire.run([&] { return contains(wire.theirs.incoming_resets, kStream); }))
            << what;
        ASSERT_TRUE(wire.theirs.reset_stream(kStream)) << what;
      } else {
        ASSERT_TRUE(wire.theirs.reset_stream(kStream)) << what;
        ASSERT_TRUE(wire.run([&] { return reset_here(true); })) << what;
        wire.ours.reset_stream(kStream);
      }
      ASSERT_TRUE(wire.run([&] {
        return reset_here(true) && reset_here(false) &&
               contains(wire.theirs.incoming_resets, kStream) &&
               contains(wire.theirs.outgoing_resets, kStream);
      })) << what;
      // Everything sent before the reset arrived before it.
      ASSERT_EQ(wire.theirs.messages.size(), 3u) << what;
      ASSERT_EQ(messages_of(wire.events).size(), 3u) << what;
      // The stream again, as a new channel would use it.
      for (uint32_t i = 3; i < 6; ++i) {
        ASSERT_EQ(wire.ours.send(kStream, 53, numbered(i, 2000)), SctpSendResult::kQueued);
        ASSERT_EQ(wire.theirs.send(kStream, 53, numbered(i, 2000)), UsrsctpPeer::SendResult::kSent);
      }
      ASSERT_TRUE(wire.run([&] {
        return wire.theirs.messages.size() == 6 && messages_of(wire.events).size() == 6;
      })) << what
          << ": the stream was not usable after its reset";
      for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(index_of(wire.theirs.messages[i].bytes), i) << what;
        EXPECT_EQ(index_of(messages_of(wire.events)[i].bytes), i) << what;
      }
    }
  }
}

// The library only listens and we alone start the association, our INIT going to its listening
// socket: channels of every kind carry messages both ways, then the side that closes resets its
// streams, the other answers with its own, and the closing side shuts the association down.
TEST(UsrsctpInterop, WeConnectToAListeningLibrary) {
  const size_t kSizes[] = {1, 1151, 64 * 1024};
  for (bool interleaving : {false, true}) {
    for (bool we_close : {true, false}) {
      std::string what = describe(interleaving, we_close ? "we close" : "they close");
      Wire wire(interleaving, 1, /*they_listen=*/true);
      ASSERT_TRUE(wire.connect(Wire::Opener::kOurs)) << what << wire.closing();
      EXPECT_EQ(wire.ours.interleaving(), interleaving) << what;
      EXPECT_EQ(wire.theirs.interleaving, interleaving) << what;
      std::vector<Bytes> sent;
      for (size_t k = 0; k < kinds().size(); ++k) {
        auto stream = static_cast<uint16_t>(2 * k + 1);
        for (size_t size : kSizes) {
          auto index = static_cast<uint32_t>(sent.size());
          sent.push_back(numbered(index, size));
          ASSERT_EQ(wire.ours.send(stream, 53, sent.back(), kinds()[k].options),
                    SctpSendResult::kQueued)
              << what;
          ASSERT_EQ(wire.theirs.send(stream, 53, sent.back(), kinds()[k].options),
                    UsrsctpPeer::SendResult::kSent)
              << what;
        }
      }
      ASSERT_TRUE(wire.run([&] {
        return wire.theirs.messages.size() == sent.size() &&
               messages_of(wire.events).size() == sent.size();
      })) << what
          << ": they got " << wire.theirs.messages.size() << ", we got "
          << messages_of(wire.events).size() << " of " << sent.size() << wire.closing();
      for (const auto& m : wire.theirs.messages) {
        uint32_t i = index_of(m.bytes);
        ASSERT_LT(i, sent.size()) << what;
        EXPECT_EQ(m.bytes, sent[i]) << what << ", to them, message " << i;
        EXPECT_EQ(m.stream, 2 * (i / std::size(kSizes)) + 1) << what;
        EXPECT_EQ(m.unordered, kinds()[i / std::size(kSizes)].options.unordered) << what;
      }
      for (const auto& m : messages_of(wire.events)) {
        uint32_t i = index_of(m.bytes);
        ASSERT_LT(i, sent.size()) << what;
        EXPECT_EQ(m.bytes, sent[i]) << what << ", to us, message " << i;
        EXPECT_EQ(m.stream, 2 * (i / std::size(kSizes)) + 1) << what;
      }

      // Every channel closes: stream resets each way, started by the closing side.
      std::set<uint16_t> ours_in, ours_out;
      auto our_resets = [&] {
        for (const auto& e : wire.events) {
          if (auto* r = std::get_if<SctpStreamReset>(&e)) {
            if (r->incoming) ours_in.insert(r->stream);
            if (r->outgoing) ours_out.insert(r->stream);
          }
        }
      };
      auto all_of = [&](const auto& got) {
        for (size_t k = 0; k < kinds().size(); ++k)
          if (std::find(got.begin(), got.end(), 2 * k + 1) == got.end()) return false;
        return true;
      };
      for (size_t k = 0; k < kinds().size(); ++k) {
        auto stream = static_cast<uint16_t>(2 * k + 1);
        if (we_close) {
          wire.ours.reset_stream(stream);
        } else {
          ASSERT_TRUE(wire.theirs.reset_stream(stream)) << what;
        }
      }
      ASSERT_TRUE(wire.run([&] {
        our_resets();
        return we_close ? all_of(wire.theirs.incoming_resets) : all_of(ours_in);
      })) << what;
      for (size_t k = 0; k < kinds().size(); ++k) {
        auto stream = static_cast<uint16_t>(2 * k + 1);
        if (we_close) {
          ASSERT_TRUE(wire.theirs.reset_stream(stream)) << what;
        } else {
          wire.ours.reset_stream(stream);
        }
      }
      ASSERT_TRUE(wire.run([&] {
        our_resets();
        return all_of(ours_in) && all_of(ours_out) && all_of(wire.theirs.incoming_resets) &&
               all_of(wire.theirs.outgoing_resets);
      })) << what;

      if (we_close) {
        wire.ours.shutdown();
      } else {
        wire.theirs.shutdown();
      }
      ASSERT_TRUE(wire.run([&] { return wire.ours.closed() && wire.theirs.shut_down; }))
          << what << wire.closing();
      EXPECT_EQ(wire.closing(), "; closed: SCTP association shut down") << what;
      EXPECT_FALSE(wire.ours.deadline()) << what;
    }
  }
}

// Graceful shutdown with data still queued, and ABORT, started by either side.
TEST(UsrsctpInterop, ShutdownAndAbortFromEitherSide) {
  enum class End { kWeShutDown, kTheyShutDown, kWeAbort, kTheyAbort };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"we shut down", End::kWeShutDown},
      {"they shut down", End::kTheyShutDown},
      {"we abort", End::kWeAbort},
      {"they abort", End::kTheyAbort},
  };
  constexpr uint32_t kMessages = 20;
  for (bool interleaving : {false, true}) {
    for (const Case& c : cases) {
      std::string what = describe(interleaving, c.name);
      Wire wire(interleaving);
      ASSERT_TRUE(wire.connect()) << what;
      for (uint32_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(wire.ours.send(0, 53, numbered(i, 8000)), SctpSendResult::kQueued);
        ASSERT_EQ(wire.theirs.send(0, 53, numbered(i, 8000)), UsrsctpPeer::SendResult::kSent);
      }
      auto closed_with = [&]() -> std::string {
        for (const auto& e : wire.events)
          if (auto* closed = std::get_if<SctpClosed>(&e)) return closed->reason;
        return {};
      };
      switch (c.end) {
        case End::kWeShutDown:
          wire.ours.shutdown();
          ASSERT_TRUE(wire.run([&] { return wire.ours.closed() && wire.theirs.shut_down; }))
              << what;
          EXPECT_EQ(closed_with(), "SCTP association shut down") << what;
          EXPECT_EQ(wire.theirs.messages.size(), kMessages) << what;
          EXPECT_EQ(messages_of(wire.events).size(), kMessages) << what;
          break;
        case End::kTheyShutDown:
          wire.theirs.shutdown();
          ASSERT_TRUE(wire.run([&] { return wire.ours.closed() && wire.theirs.shut_down; }))
              << what;
          EXPECT_EQ(closed_with(), "SCTP association shut down") << what;
          EXPECT_EQ(messages_of(wire.events).size(), kMessages) << what;
          EXPECT_EQ(wire.theirs.messages.size(), kMessages) << what;
          break;
        case End::kWeAbort:
          wire.ours.abort("closing");
          ASSERT_TRUE(wire.run([&] { return wire.theirs.lost; })) << what;
          EXPECT_EQ(closed_with(), "SCTP association aborted: closing") << what;
          break;
        case End::kTheyAbort:
          wire.theirs.abort();
          ASSERT_TRUE(wire.run([&] { return wire.ours.closed(); })) << what;
          EXPECT_EQ(closed_with().rfind("SCTP association aborted by the peer", 0), 0u)
              << what << ": " << closed_with();
          break;
      }
      EXPECT_FALSE(wire.ours.deadline()) << what;
    }
  }
}

}  // namespace
}  // namespace vornalith::rtc
