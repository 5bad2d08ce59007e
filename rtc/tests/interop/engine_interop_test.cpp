// The engine against the Python WebRTC peer over UDP sockets on 127.0.0.1: offer/answer in both
// directions, channels opened by either side, messages both ways, close from either side.
#include <gtest/gtest.h>

#include <functional>

#include "rtc/tests/interop/engine_driver.hpp"
#include "rtc/tests/interop/test_data.hpp"

namespace vornalith::rtc::interop {
namespace {

using namespace std::chrono_literals;

// Every step below takes milliseconds on loopback; this bounds a step that never finishes. It is
// generous because the first step includes starting the Python peer, which takes seconds on a
// loaded machine (CI runs the test binaries side by side).
const Duration kStepLimit = test_time::limit(30s);
// The longest message the tests move: the data-channel message limit the sessions use.
constexpr size_t kLargeMessage = 256 * 1024;

// The test's view of the driver: each step bounded by kStepLimit.
class Connection : public EngineDriver {
 public:
  explicit Connection(const char* peer_role) : EngineDriver({"pc", "--role", peer_role}) {}

  bool pump(const std::function<bool()>& done) { return EngineDriver::pump(done, kStepLimit); }
  std::optional<std::string> peer_line(const char* key, const std::string& value) {
    return EngineDriver::peer_line(key, value, kStepLimit);
  }
  bool peer_reported(const std::string& event, const std::string& label) {
    return pump([&] {
      for (const std::string& line : peer_lines) {
        if (json_field(line, "event") == event && json_field(line, "label") == label) return true;
      }
      return false;
    });
  }
  std::optional<ChannelId> opened(const std::string& label) { return wait_open(label, kStepLimit); }
  std::vector<ChannelData> data_on(ChannelId id) const {
    std::vector<ChannelData> out;
    for (const Event& e : events)
      if (auto* d = std::get_if<ChannelData>(&e); d && d->id == id) out.push_back(*d);
    return out;
  }
  bool closed(ChannelId id) const {
    for (const Event& e : events)
      if (auto* c = std::get_if<ChannelClosed>(&e); c && c->id == id) return true;
    return false;
  }
};

std::string send_command(const std::string& label, bool binary, size_t size) {
  return "{\"cmd\": \"send\", \"label\": " + json_string(label) +
         ", \"binary\": " + (binary ? "true" : "false") + ", \"size\": " + std::to_string(size) +
         "}";
}

std::string command(const char* cmd, const std::string& label) {
  return std::string("{\"cmd\": \"") + cmd + "\", \"label\": " + json_string(label) + "}";
}

struct Message {
  bool binary;
  Bytes bytes;
};

const std::vector<Message>& messages() {
  static const std::vector<Message> m = {
      {false, text_pattern(5)},
      {true, binary_pattern(1000)},
      {false, {}},
      {true, {}},
      {true, binary_pattern(kLargeMessage)},
      {false, text_pattern(kLargeMessage)},
  };
  return m;
}

// Our messages on `id` reach the peer (it reports each with its size) and come back unchanged
// (it echoes them).
void we_send_and_get_echoes(Connection& d, ChannelId id, const std::string& label) {
  auto reports = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : d.peer_lines) {
      if (json_field(line, "event") == "message" && json_field(line, "label") == label) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  size_t before = d.data_on(id).size();
  size_t reported_before = reports().size();
  for (const Message& m : messages()) {
    auto channel = d.engine().channel(id);
    ASSERT_TRUE(channel);
    WriteResult r = channel->write(m.bytes, m.binary);
    ASSERT_EQ(r.status, WriteStatus::kWritten) << r.error << " (" << m.bytes.size() << " bytes)";
  }
  ASSERT_TRUE(d.pump([&] {
    return d.data_on(id).size() >= before + messages().size() &&
           reports().size() >= reported_before + messages().size();
  })) << "echoes received: "
      << d.data_on(id).size() - before << ", reported: " << reports().size() - reported_before;
  std::vector<ChannelData> got = d.data_on(id);
  std::vector<std::string> reported = reports();
  for (size_t i = 0; i < messages().size(); ++i) {
    const ChannelData& echo = got[before + i];
    EXPECT_EQ(echo.binary, messages()[i].binary) << "message " << i;
    EXPECT_TRUE(echo.bytes == messages()[i].bytes)
        << "message " << i << ": " << echo.bytes.size() << " bytes";
    const std::string& line = reported[reported_before + i];
    EXPECT_EQ(json_field(line, "size"), std::to_string(messages()[i].bytes.size())) << line;
    EXPECT_EQ(json_field(line, "binary"), messages()[i].binary ? "true" : "false") << line;
  }
}

// The peer's own messages on `id` arrive whole and in order.
void peer_sends(Connection& d, ChannelId id, const std::string& label) {
  size_t before = d.data_on(id).size();
  for (const Message& m : messages())
    d.peer().send(send_command(label, m.binary, m.bytes.size()));
  ASSERT_TRUE(d.pump([&] { return d.data_on(id).size() >= before + messages().size(); }));
  std::vector<ChannelData> got = d.data_on(id);
  for (size_t i = 0; i < messages().size(); ++i) {
    EXPECT_EQ(got[before + i].binary, messages()[i].binary) << "message " << i;
    EXPECT_TRUE(got[before + i].bytes == messages()[i].bytes) << "message " << i;
  }
}

void expect_healthy(const Connection& d) {
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_TRUE(d.receive_errors.empty()) << d.receive_errors.front();
}

TEST(EngineInterop, PeerOffersWeAnswer) {
  Connection d("offer");
  auto offer = d.peer_line("type", "offer");
  ASSERT_TRUE(offer) << "the peer made no offer";
  auto answer = d.engine().accept_offer(*json_field(*offer, "sdp"));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
  d.peer().send("{\"type\": \"answer\", \"sdp\": " + json_string(std::get<std::string>(answer)) +
                "}");

  // The peer's channel, announced in its offer.
  auto theirs = d.opened("from-aiortc");
  ASSERT_TRUE(theirs) << "the peer's channel never opened";
  // Open on our side once its DCEP OPEN arrived; on the peer's once our ACK did.
  ASSERT_TRUE(d.peer_reported("open", "from-aiortc"));
  EXPECT_TRUE(d.engine().is_alive());
  // Ours, opened once connected.
  ChannelId ours_id = d.engine().create_channel("from-us");
  auto ours = d.opened("from-us");
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, ours_id);
  ASSERT_TRUE(d.peer_reported("open", "from-us"));

  we_send_and_get_echoes(d, *ours, "from-us");
  we_send_and_get_echoes(d, *theirs, "from-aiortc");
  peer_sends(d, *theirs, "from-aiortc");

  // Close from our side, then from theirs.
  d.engine().close_channel(*ours);
  EXPECT_TRUE(d.peer_reported("close", "from-us"));
  EXPECT_TRUE(d.pump([&] { return d.closed(*ours); }));
  d.peer().send(command("close", "from-aiortc"));
  EXPECT_TRUE(d.pump([&] { return d.closed(*theirs); }));
  expect_healthy(d);
}

TEST(EngineInterop, WeOfferPeerAnswers) {
  Connection d("answer");
  ChannelId ours_id = d.engine().create_channel("from-us");
  d.peer().send("{\"type\": \"offer\", \"sdp\": " + json_string(d.engine().create_offer()) + "}");
  auto answer = d.peer_line("type", "answer");
  ASSERT_TRUE(answer) << "the peer did not answer";
  auto error = d.engine().accept_answer(*json_field(*answer, "sdp"));
  ASSERT_FALSE(error) << error->message;

  auto ours = d.opened("from-us");
  ASSERT_TRUE(ours) << "our channel never opened";
  EXPECT_EQ(*ours, ours_id);
  ASSERT_TRUE(d.peer_reported("open", "from-us"));
  d.peer().send(command("open", "from-aiortc"));
  auto theirs = d.opened("from-aiortc");
  ASSERT_TRUE(theirs) << "the peer's channel never opened";
  // Open on our side once its DCEP OPEN arrived; on the peer's once our ACK did.
  ASSERT_TRUE(d.peer_reported("open", "from-aiortc"));

  we_send_and_get_echoes(d, *ours, "from-us");
  peer_sends(d, *theirs, "from-aiortc");
  peer_sends(d, *ours, "from-us");

  // Close from their side, then from ours.
  d.peer().send(command("close", "from-aiortc"));
  EXPECT_TRUE(d.pump([&] { return d.closed(*theirs); }));
  d.engine().close_channel(*ours);
  EXPECT_TRUE(d.peer_reported("close", "from-us"));
  EXPECT_TRUE(d.pump([&] { return d.closed(*ours); }));
  expect_healthy(d);
}

struct Kind {
  const char* name;
  ChannelOptions options;
};

std::string open_command(const std::string& label, const ChannelOptions& o) {
  std::string out = "{\"cmd\": \"open\", \"label\": " + json_string(label) +
                    ", \"ordered\": " + (o.ordered ? "true" : "false");
  if (o.max_retransmits) out += ", \"maxRetransmits\": " + std::to_string(*o.max_retransmits);
  if (o.max_packet_life_time) {
    out += ", \"maxPacketLifeTime\": " + std::to_string(o.max_packet_life_time->count());
  }
  return out + "}";
}

std::string json_number_or_null(const auto& value) {
  return value ? std::to_string(static_cast<int64_t>(*value)) : "null";
}

// Channels of every kind, opened by either side: the other side learns the kind from the DCEP
// OPEN, and messages of every size cross both ways (loopback loses nothing, so even the
// partially reliable ones deliver everything).
TEST(EngineInterop, ChannelsOfEveryKindFromEitherSide) {
  auto options = [](bool ordered, std::optional<uint16_t> rtx, std::optional<int> life_ms) {
    ChannelOptions o;
    o.ordered = ordered;
    o.max_retransmits = rtx;
    if (life_ms) o.max_packet_life_time = std::chrono::milliseconds(*life_ms);
    return o;
  };
  const Kind kinds[] = {
      {"unordered", options(false, {}, {})},         {"rexmit0", options(true, 0, {})},
      {"rexmit3-unordered", options(false, 3, {})},  {"timed", options(true, {}, 3000)},
      {"timed-unordered", options(false, {}, 3000)},
  };
  Connection d("answer");
  std::vector<ChannelId> ours;
  for (const Kind& k : kinds)
    ours.push_back(d.engine().create_channel(std::string("us-") + k.name, {}, k.options));
  d.peer().send("{\"type\": \"offer\", \"sdp\": " + json_string(d.engine().create_offer()) + "}");
  auto answer = d.peer_line("type", "answer");
  ASSERT_TRUE(answer) << "the peer did not answer";
  auto error = d.engine().accept_answer(*json_field(*answer, "sdp"));
  ASSERT_FALSE(error) << error->message;
  for (const Kind& k : kinds)
    d.peer().send(open_command(std::string("them-") + k.name, k.options));

  for (size_t i = 0; i < std::size(kinds); ++i) {
    const Kind& k = kinds[i];
    std::string us = std::string("us-") + k.name, them = std::string("them-") + k.name;
    ASSERT_TRUE(d.opened(us)) << us;
    ASSERT_TRUE(d.peer_reported("open", us)) << us;
    auto theirs = d.opened(them);
    ASSERT_TRUE(theirs) << them;
    // What the peer understood of ours, and we of theirs.
    for (const std::string& line : d.peer_lines) {
      if (json_field(line, "event") != "open" || json_field(line, "label") != us) continue;
      EXPECT_EQ(json_field(line, "ordered"), k.options.ordered ? "true" : "false") << line;
      EXPECT_EQ(json_field(line, "maxRetransmits"), json_number_or_null(k.options.max_retransmits))
          << line;
      std::optional<int64_t> life;
      if (k.options.max_packet_life_time) life = k.options.max_packet_life_time->count();
      EXPECT_EQ(json_field(line, "maxPacketLifeTime"), json_number_or_null(life)) << line;
    }
    auto channel = d.engine().channel(*theirs);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->options().ordered, k.options.ordered) << them;
    EXPECT_EQ(channel->options().max_retransmits, k.options.max_retransmits) << them;
    EXPECT_EQ(channel->options().max_packet_life_time, k.options.max_packet_life_time) << them;

    we_send_and_get_echoes(d, ours[i], us);
    peer_sends(d, *theirs, them);
    // Closed from our side for ours, from theirs for theirs.
    d.engine().close_channel(ours[i]);
    EXPECT_TRUE(d.peer_reported("close", us)) << us;
    d.peer().send(command("close", them));
    EXPECT_TRUE(d.pump([&] { return d.closed(*theirs); })) << them;
  }
  expect_healthy(d);
}

}  // namespace
}  // namespace vornalith::rtc::interop
