#include "rtc/dtls_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rtc/demux.hpp"

namespace vornalith::rtc {
namespace {

using namespace std::chrono_literals;

// Two sessions wired back to back in virtual time. `drop` sees every datagram with its direction
// (true: client to server) and its running index, and may discard it.
struct DtlsPair {
  explicit DtlsPair(DtlsOptions client_options = {}, DtlsOptions server_options = {})
      : client{client_cert, DtlsRole::kClient, "sha-256", server_cert->fingerprint(),
               client_options},
        server{server_cert, DtlsRole::kServer, "sha-256", client_cert->fingerprint(),
               server_options} {}
  std::shared_ptr<const DtlsCertificate> client_cert = DtlsCertificate::generate();
  std::shared_ptr<const DtlsCertificate> server_cert = DtlsCertificate::generate();
  DtlsSession client;
  DtlsSession server;
  Instant now{};
  int sent = 0;
  std::function<bool(bool, int)> drop = [](bool, int) { return false; };

  // Moves datagrams until both sides are quiet, then advances time to the next deadline; stops
  // when `done` holds or after `limit` of virtual time.
  void run(const std::function<bool()>& done, Duration limit = 5min) {
    client.start(now);
    server.start(now);
    Instant end = now + limit;
    while (!done() && now < end) {
      bool moved = false;
      while (auto d = client.poll_datagram()) {
        moved = true;
        if (!drop(true, sent++)) server.handle_datagram(now, *d);
      }
      while (auto d = server.poll_datagram()) {
        moved = true;
        if (!drop(false, sent++)) client.handle_datagram(now, *d);
      }
      if (moved) continue;
      auto next = std::min(client.deadline().value_or(Instant::max()),
                           server.deadline().value_or(Instant::max()));
      if (next == Instant::max()) break;
      now = std::max(now, next);
      client.handle_timeout(now);
      server.handle_timeout(now);
    }
  }
  bool connected() const {
    return client.state() == DtlsState::kConnected && server.state() == DtlsState::kConnected;
  }
};

TEST(DtlsCertificate, FingerprintIsSha256InUpperCaseHexPairs) {
  auto cert = DtlsCertificate::generate();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->fingerprint().size(), 32 * 3 - 1);
  EXPECT_EQ(cert->fingerprint(), certificate_fingerprint(cert->x509(), "SHA-256"));
  EXPECT_NE(cert->fingerprint(), DtlsCertificate::generate()->fingerprint());
  EXPECT_EQ(certificate_fingerprint(cert->x509(), "md5"), "");
}

TEST(DtlsSession, HandshakesExchangesRecordsAndAgreesOnSrtpKeys) {
  DtlsPair pair;
  pair.run([&] { return pair.connected(); });
  ASSERT_TRUE(pair.connected()) << pair.client.error() << pair.server.error();
  EXPECT_EQ(pair.now, Instant{}) << "no retransmission without loss";
  EXPECT_FALSE(pair.client.deadline());
  EXPECT_FALSE(pair.server.deadline());

  const Bytes hello = {1, 2, 3};
  ASSERT_TRUE(pair.client.send(hello));
  auto datagram = pair.client.poll_datagram();
  ASSERT_TRUE(datagram);
  pair.server.handle_datagram(pair.now, *datagram);
  auto record = pair.server.poll_application_data();
  ASSERT_TRUE(record);
  EXPECT_EQ(Bytes(record->begin(), record->end()), hello);

  auto client_keys = pair.client.srtp_keys();
  auto server_keys = pair.server.srtp_keys();
  ASSERT_TRUE(client_keys && server_keys);
  EXPECT_EQ(client_keys->profile, server_keys->profile);
  EXPECT_EQ(client_keys->local_key, server_keys->remote_key);
  EXPECT_EQ(client_keys->local_salt, server_keys->remote_salt);
  EXPECT_EQ(client_keys->remote_key, server_keys->local_key);
  EXPECT_NE(client_keys->local_key, client_keys->remote_key);
}

TEST(DtlsSession, RetransmitsLostFlightsOnTheEnginesClock) {
  // Each case loses the first copy of one flight: client hello, server flight, client final
  // flight, server final flight (the last is recovered only by the server's replay).
  struct Case {
    const char* name;
    bool from_client;
    int nth;  // which datagram in that direction
  };
  const Case cases[] = {
      {"client hello", true, 0},
      {"server hello flight", false, 0},
      {"client final flight", true, 1},
      {"server final flight", false, 1},
  };
  for (const auto& c : cases) {
    DtlsPair pair;
    int seen[2] = {0, 0};
    pair.drop = [&](bool from_client, int) {
      int index = seen[from_client]++;
      return from_client == c.from_client && index == c.nth;
    };
    pair.run([&] { return pair.connected(); });
    EXPECT_TRUE(pair.connected()) << c.name << ": " << pair.client.error() << pair.server.error();
    EXPECT_GE(pair.now, Instant{} + 1s) << c.name;
    EXPECT_LT(pair.now, Instant{} + 4s) << c.name;
  }
}

TEST(DtlsSession, GivesUpWhenThePeerNeverAnswers) {
  DtlsPair pair;
  pair.drop = [](bool, int) { return true; };
  pair.run([&] { return pair.client.state() == DtlsState::kFailed; }, 10min);
  EXPECT_EQ(pair.client.state(), DtlsState::kFailed);
  EXPECT_EQ(pair.client.error(), "DTLS handshake timed out");
  EXPECT_FALSE(pair.client.deadline());
}

TEST(DtlsSession, RefusesAPeerWhoseCertificateDoesNotMatchTheFingerprint) {
  for (bool wrong_at_client : {true, false}) {
    DtlsPair pair;
    auto other = DtlsCertificate::generate()->fingerprint();
    if (wrong_at_client) {
      pair.client.~DtlsSession();
      new (&pair.client) DtlsSession(pair.client_cert, DtlsRole::kClient, "sha-256", other);
    } else {
      pair.server.~DtlsSession();
      new (&pair.server) DtlsSession(pair.server_cert, DtlsRole::kServer, "sha-256", other);
    }
    pair.run([&] {
      return pair.client.state() == DtlsState::kFailed || pair.server.state() == DtlsState::kFailed;
    });
    DtlsSession& checker = wrong_at_client ? pair.client : pair.server;
    EXPECT_EQ(checker.state(), DtlsState::kFailed);
    EXPECT_EQ(checker.error(), "DTLS fingerprint mismatch");
    EXPECT_FALSE(checker.send(Bytes{1}));
  }
}

// Records protected by the session itself must be what OpenSSL's record layer reads, and the
// other way round, in both roles; closing from either side is seen by the other.
TEST(DtlsSession, OwnRecordLayerSpeaksWithOpenSslsRecordLayer) {
  struct Case {
    const char* name;
    bool own_at_client;
    bool own_at_server;
  };
  const Case cases[] = {
      {"own records at the client", true, false},
      {"own records at the server", false, true},
      {"own records at both", true, true},
  };
  for (const auto& c : cases) {
    for (bool client_closes : {true, false}) {
      DtlsPair pair{DtlsOptions{c.own_at_client}, DtlsOptions{c.own_at_server}};
      pair.run([&] { return pair.connected(); });
      ASSERT_TRUE(pair.connected()) << c.name;
      EXPECT_EQ(pair.client.own_record_layer(), c.own_at_client) << c.name;
      EXPECT_EQ(pair.server.own_record_layer(), c.own_at_server) << c.name;
      for (size_t size : {size_t{1}, size_t{1150}, size_t{16384}}) {
        Bytes message(size);
        for (size_t i = 0; i < size; ++i)
          message[i] = static_cast<uint8_t>(i * 7 + size);
        for (bool from_client : {true, false}) {
          DtlsSession& from = from_client ? pair.client : pair.server;
          DtlsSession& to = from_client ? pair.server : pair.client;
          ASSERT_TRUE(from.send(message)) << c.name;
          Bytes received;
          while (auto d = from.poll_datagram())
            to.handle_datagram(pair.now, *d);
          while (auto record = to.poll_application_data())
            received.insert(received.end(), record->begin(), record->end());
          EXPECT_EQ(received, message) << c.name << ", " << size << " bytes";
        }
      }
      DtlsSession& closer = client_closes ? pair.client : pair.server;
      DtlsSession& other = client_closes ? pair.server : pair.client;
      closer.close();
      while (auto d = closer.poll_datagram())
        other.handle_datagram(pair.now, *d);
      EXPECT_EQ(other.state(), DtlsState::kClosed) << c.name;
    }
  }
}

// RFC 6347 4.1.2.6 and 4.1.2.7: a repeated record is dropped, one that arrives late but within
// the window is taken, and one altered on the way is dropped without harm to the session; alike
// for records opened from a copy and where they lie in the datagram.
TEST(DtlsSession, OwnRecordLayerDropsReplayedAndAlteredRecords) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "opened in place" : "opened from a copy");
    DtlsPair pair;
    pair.run([&] { return pair.connected(); });
    ASSERT_TRUE(pair.server.own_record_layer());
    std::vector<Bytes> datagrams;
    for (uint8_t i = 0; i < 70; ++i) {
      ASSERT_TRUE(pair.client.send(Bytes{i}));
      datagrams.push_back(*pair.client.poll_datagram());
    }
    auto deliver = [&](const Bytes& d) {
      Bytes datagram = d;
      if (in_place) {
        pair.server.handle_datagram_in_place(pair.now, datagram);
      } else {
        pair.server.handle_datagram(pair.now, datagram);
      }
      auto record = pair.server.poll_application_data();
      if (!record || record->empty()) return -1;
      bool inside = record->data() >= datagram.data() &&
                    record->data() + record->size() <= datagram.data() + datagram.size();
      EXPECT_EQ(inside, in_place) << "a record opened in place is a view into its datagram";
      return int{(*record)[0]};
    };
    EXPECT_EQ(deliver(datagrams[5]), 5);
    EXPECT_EQ(deliver(datagrams[5]), -1) << "a replay";
    EXPECT_EQ(deliver(datagrams[69]), 69);
    EXPECT_EQ(deliver(datagrams[6]), 6) << "late, within the window";
    EXPECT_EQ(deliver(datagrams[4]), -1) << "older than the window";
    Bytes altered = datagrams[68];
    altered.back() ^= 1;
    EXPECT_EQ(deliver(altered), -1) << "altered tag";
    altered = datagrams[68];
    altered[kDtlsRecordHeaderSize + 9] ^= 0x80;
    EXPECT_EQ(deliver(altered), -1) << "altered payload";
    EXPECT_EQ(deliver(datagrams[68]), 68) << "the original still arrives after the forgeries";
    EXPECT_EQ(pair.server.state(), DtlsState::kConnected);
  }
}

TEST(DtlsSession, IgnoresGarbageAndReportsClose) {
  DtlsPair pair;
  pair.run([&] { return pair.connected(); });
  ASSERT_TRUE(pair.connected());
  Bytes garbage(100, 0x17);
  pair.server.handle_datagram(pair.now, garbage);
  EXPECT_EQ(pair.server.state(), DtlsState::kConnected);
  EXPECT_FALSE(pair.server.poll_application_data());

  pair.client.close();
  while (auto d = pair.client.poll_datagram())
    pair.server.handle_datagram(pair.now, *d);
  EXPECT_EQ(pair.server.state(), DtlsState::kClosed);
}

}  // namespace
}  // namespace vornalith::rtc
