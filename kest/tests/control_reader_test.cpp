#include <gtest/gtest.h>

#include "kest/connection.hpp"
#include "kest/recorder.hpp"

namespace vornalith::kest {
namespace {

std::vector<std::uint8_t> text(std::string_view t) {
  return {t.begin(), t.end()};
}

std::vector<std::uint8_t> chunk(std::uint64_t id, std::size_t n, std::uint8_t fill = 'x') {
  std::vector<std::uint8_t> out(8 + n, fill);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
  return out;
}

// A pending request under `id` and the receiving end of its waiter.
rt::OneshotReceiver<Outcome> wait_for(Shared& shared, std::uint64_t id) {
  auto channel = rt::oneshot<Outcome>();
  shared.pending.insert_or_assign(id, Pending(std::move(channel.first)));
  return std::move(channel.second);
}

void feed(Shared& shared, std::string_view message) {
  auto bytes = text(message);
  handle_control(false, bytes, shared);
}

void feed(Shared& shared, const std::vector<std::uint8_t>& binary) {
  handle_control(true, binary, shared);
}

TEST(KestControlReader, PayloadsCompleteOnTheAnnouncedCount) {
  Shared shared;
  auto waiter = wait_for(shared, 7);
  feed(shared, chunk(7, 4));  // before its reply: lost
  feed(shared, R"({"type":"reply","id":7,"ok":true,"bytes":10})");
  EXPECT_TRUE(shared.pending.contains(7));
  feed(shared, chunk(7, 4, 'a'));
  feed(shared, chunk(7, 7, 'z'));  // would overflow: dropped whole
  feed(shared, std::vector<std::uint8_t>{0, 0, 0});
  feed(shared, chunk(99, 2));
  EXPECT_FALSE(waiter.try_recv());
  feed(shared, chunk(7, 6, 'b'));
  auto got = waiter.try_recv();
  ASSERT_TRUE(got);
  auto& reply = std::get<Reply>(*got);
  EXPECT_EQ(std::string(reply.bytes.begin(), reply.bytes.end()), "aaaabbbbbb");
  EXPECT_FALSE(shared.pending.contains(7));
}

TEST(KestControlReader, RepliesWithoutPayloadRefusalsAndLimits) {
  Shared shared;
  auto empty = wait_for(shared, 1);
  auto refused = wait_for(shared, 2);
  auto bare_refusal = wait_for(shared, 3);
  auto too_big = wait_for(shared, 4);
  auto at_limit = wait_for(shared, 5);
  feed(shared, R"({"type":"reply","id":1,"ok":true,"bytes":0,"capture":{"screen":{"id":1,"width":4,"height":3,"pixel_width":4,"pixel_height":3},"width":4,"height":3,"frame":0,"started_at":0,"completed_at":0,"after":0}})");
  feed(shared, R"({"type":"reply","id":2,"ok":false,"error":"no screen","bytes":5})");
  feed(shared, R"({"type":"reply","id":3,"ok":false})");
  feed(shared, R"({"type":"reply","id":4,"ok":true,"bytes":33554433})");
  feed(shared, R"({"type":"reply","id":5,"ok":true,"bytes":33554432})");
  feed(shared, R"({"type":"reply","id":1234,"ok":true,"bytes":0})");
  feed(shared, "not json");

  auto first = empty.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Reply>(*first).capture->width, 4u);
  EXPECT_EQ(std::get<std::string>(*refused.try_recv()), "no screen");
  EXPECT_EQ(std::get<std::string>(*bare_refusal.try_recv()), "");
  // Released without a value: the request fails as on a closed session.
  EXPECT_FALSE(too_big.try_recv());
  EXPECT_FALSE(shared.pending.contains(4));
  EXPECT_TRUE(shared.pending.contains(5));
}

TEST(KestControlReader, StatusReplacesTheLatest) {
  Shared shared;
  feed(shared, R"({"type":"status","screen":{"id":1,"width":800,"height":600,"pixel_width":800,"pixel_height":600},"codec":"h264","encoder":"libx264","width":800,"height":600,"max_bitrate":8000000,"quality":{"fps":30}})");
  ASSERT_TRUE(shared.status);
  EXPECT_EQ(shared.status->encoder, "libx264");
  EXPECT_EQ(shared.status->quality.fps, 30u);
}

TEST(KestSelectDesktop, IdFirstThenTheOneName) {
  auto desk = [](std::string id, std::string name) {
    Desktop d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
  };
  std::vector<Desktop> list = {desk("a", "lab"), desk("b", "lab"), desk("lab", "other")};
  EXPECT_EQ(select_desktop(list, "lab").value().id, "lab");
  list.pop_back();
  EXPECT_EQ(select_desktop(list, "lab").error().joined(),
            "multiple desktops named lab; select a desktop id from `kest ls`");
  EXPECT_EQ(select_desktop(list, "b").value().id, "b");
  EXPECT_EQ(select_desktop(list, "nope").error().joined(),
            "no connected desktop named nope; see `kest ls`");
}

TEST(KestSelectDesktop, SessionIdsAreFreshHex) {
  auto a = session_id();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, session_id());
}

TEST(KestKeyframes, ByCodec) {
  using B = std::vector<std::uint8_t>;
  const std::tuple<B, MediaCodec, bool> cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, MediaCodec::kH264, true},
      {{0, 0, 1, 0x41, 0x9a}, MediaCodec::kH264, false},
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, MediaCodec::kH264, true},
      {{0, 0, 1, 0x26, 0x01}, MediaCodec::kH265, true},
      {{0, 0, 1, 0x02, 0x01}, MediaCodec::kH265, false},
      {{0x0A, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, MediaCodec::kAv1, true},
      {{0x32, 0x00}, MediaCodec::kAv1, false},
      {{0x30, 0x01}, MediaCodec::kAv1, false},
      {{0, 0}, MediaCodec::kH264, false},
      {{0, 0, 1, 0x65}, MediaCodec::kOpus, false},
  };
  for (const auto& [payload, codec, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(payload));
    EXPECT_EQ(is_keyframe(payload, codec), want);
  }
}

}  // namespace
}  // namespace vornalith::kest
