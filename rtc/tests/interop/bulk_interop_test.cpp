// A large transfer each way between the engine and the Python WebRTC peer over loopback: every
// byte arrives, in order, and the SHA-256 of what one side sent equals that of what the other
// received.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "rtc/tests/interop/engine_driver.hpp"

namespace vornalith::rtc::interop {
namespace {

using namespace std::chrono_literals;

// The amount moved each way. The Python peer's SCTP is the slow end: this takes a few seconds
// per direction on a quiet machine.
constexpr size_t kTotal = 64 * 1024 * 1024;
// The data-channel message size the sessions use.
constexpr size_t kMessage = 256 * 1024;
const Duration kSetupLimit = test_time::limit(30s);
// Bounds a transfer that stalls; far above what one takes even on a loaded machine.
const Duration kTransferLimit = test_time::limit(100s);

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::span<const uint8_t> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Bytes no two messages share, so a message lost, repeated or swapped changes the digest.
void fill(Bytes& b, uint64_t& state) {
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(b.data() + i, &z, 8);
  }
}

std::optional<std::string> line_with(const EngineDriver& d, const std::string& event) {
  for (const std::string& line : d.peer_lines)
    if (json_field(line, "event") == event) return line;
  return std::nullopt;
}

void expect_healthy(const EngineDriver& d) {
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_TRUE(d.receive_errors.empty()) << d.receive_errors.front();
}

TEST(BulkInterop, SixtyFourMebibytesToThePeer) {
  EngineDriver d({"pc", "--role", "answer", "--sink"});
  ChannelId id = d.engine().create_channel("bulk");
  d.peer().send("{\"type\": \"offer\", \"sdp\": " + json_string(d.engine().create_offer()) + "}");
  auto answer = d.peer_line("type", "answer", kSetupLimit);
  ASSERT_TRUE(answer) << "the peer did not answer";
  auto error = d.engine().accept_answer(*json_field(*answer, "sdp"));
  ASSERT_FALSE(error) << error->message;
  ASSERT_TRUE(d.wait_open("bulk", kSetupLimit));
  d.peer().send("{\"cmd\": \"expect\", \"label\": \"bulk\", \"bytes\": " + std::to_string(kTotal) +
                "}");

  Sha256 sent;
  uint64_t state = 1;
  Bytes message(kMessage);
  fill(message, state);
  size_t written = 0;
  Instant end = real_now() + kTransferLimit;
  while (!line_with(d, "received")) {
    while (written < kTotal) {
      WriteResult r = d.engine().channel(id)->write(message, true);
      if (r.status == WriteStatus::kNotWritten) break;
      ASSERT_EQ(r.status, WriteStatus::kWritten) << r.error;
      sent.update(message);
      written += message.size();
      fill(message, state);
    }
    ASSERT_TRUE(d.pump(
        [&] {
          return line_with(d, "received") ||
                 (written < kTotal && d.engine().channel(id)->buffered_amount() < kMessage);
        },
        end - real_now()))
        << "sent " << written << " bytes; the peer did not report them all";
  }
  auto line = *line_with(d, "received");
  EXPECT_EQ(json_field(line, "bytes"), std::to_string(kTotal)) << line;
  EXPECT_EQ(json_field(line, "sha256"), sent.hex());
  expect_healthy(d);
}

TEST(BulkInterop, SixtyFourMebibytesFromThePeer) {
  EngineDriver d({"pc", "--role", "offer", "--sink"});
  auto offer = d.peer_line("type", "offer", kSetupLimit);
  ASSERT_TRUE(offer) << "the peer made no offer";
  auto answer = d.engine().accept_offer(*json_field(*offer, "sdp"));
  ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << std::get<Error>(answer).message;
  d.peer().send("{\"type\": \"answer\", \"sdp\": " + json_string(std::get<std::string>(answer)) +
                "}");
  auto id = d.wait_open("from-aiortc", kSetupLimit);
  ASSERT_TRUE(id);
  // The peer may send once our DCEP ACK reached it.
  ASSERT_TRUE(d.pump([&] { return line_with(d, "open").has_value(); }, kSetupLimit));
  d.peer().send("{\"cmd\": \"blast\", \"label\": \"from-aiortc\", \"random\": true, \"size\": " +
                std::to_string(kMessage) + ", \"count\": " + std::to_string(kTotal / kMessage) +
                "}");
  Sha256 received;
  size_t bytes = 0;
  size_t messages = 0;
  bool whole = true;
  ASSERT_TRUE(d.pump(
      [&] {
        for (const Event& e : d.events) {
          auto* data = std::get_if<ChannelData>(&e);
          if (!data) continue;
          whole &= data->id == *id && data->binary && data->bytes.size() == kMessage;
          received.update(data->bytes);
          bytes += data->bytes.size();
          ++messages;
        }
        std::erase_if(d.events,
                      [](const Event& e) { return std::holds_alternative<ChannelData>(e); });
        return bytes >= kTotal && line_with(d, "sent");
      },
      kTransferLimit))
      << "received " << bytes << " bytes";
  EXPECT_TRUE(whole) << "a message arrived cut, joined or on another channel";
  EXPECT_EQ(messages, kTotal / kMessage);
  auto line = *line_with(d, "sent");
  EXPECT_EQ(json_field(line, "bytes"), std::to_string(kTotal)) << line;
  EXPECT_EQ(json_field(line, "sha256"), received.hex());
  expect_healthy(d);
}

}  // namespace
}  // namespace vornalith::rtc::interop
