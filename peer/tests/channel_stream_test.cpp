// The inbound queue of a channel: its unread limit and what the reader sees.
#include <gtest/gtest.h>

#include "peer/channel_stream.hpp"
#include "rt/runtime.hpp"

namespace vornalith::peer {
namespace {

TEST(Incoming, UnreadLimitCountsEmptyChunks) {
  struct Case {
    std::vector<std::size_t> chunks;
    bool last_accepted;
  };
  // An empty chunk counts one byte, so empty messages cannot pile up without end.
  for (const Case& c :
       {Case{{kMaxUnread}, true}, Case{{kMaxUnread, 1}, false}, Case{{kMaxUnread, 0}, false},
        Case{{kMaxUnread - 1, 0}, true}, Case{{kMaxUnread + 1}, false}}) {
    auto ends = channel::incoming();
    bool accepted = false;
    for (std::size_t size : c.chunks)
      accepted = ends.first.push(Chunk(size));
    EXPECT_EQ(accepted, c.last_accepted);
  }
}

TEST(Incoming, ReadingFreesTheWholeChunkAndRefusalsDoNotLeak) {
  rt::Runtime runtime(1);
  auto ends = channel::incoming();
  Incoming& in = ends.first;
  Received& out = ends.second;
  EXPECT_TRUE(in.push(Chunk(kMaxUnread)));
  EXPECT_FALSE(in.push(Chunk(1)));
  auto first = runtime.block_on(out.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxUnread);
  EXPECT_TRUE(in.push(Chunk(kMaxUnread)));
}

TEST(Incoming, PushFailsOnceTheReaderIsGone) {
  auto ends = channel::incoming();
  { Received gone = std::move(ends.second); }
  EXPECT_FALSE(ends.first.push(Chunk(3)));
}

}  // namespace
}  // namespace vornalith::peer
