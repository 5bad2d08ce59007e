// The frame format and its limits, on in-memory streams.
#include "proto/bridge/frame.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vornalith::bridge {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes frame_bytes(std::string_view json, std::string_view payload) {
  Bytes out;
  MemorySink sink(out);
  EXPECT_TRUE(write_raw(sink, bytes_of(json), bytes_of(payload)).ok());
  return out;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counts how many bytes were taken from it, to show that a refused length reads no further.
// Every frame of `in` up to its end; a read error fails the test and ends the list.
std::vector<RawFrame> read_all(Source& in) {
  std::vector<RawFrame> got;
  for (;;) {
    auto r = read_raw(in);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || !*r) return got;
    got.push_back(std::move(**r));
  }
}

class CountingSource final : public Source {
 public:
  explicit CountingSource(std::span<const std::uint8_t> bytes) : inner_(bytes) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    auto n = inner_.read_some(out);
    if (n) taken += *n;
    return n;
  }
  std::size_t taken = 0;

 private:
  MemorySource inner_;
};

// Records every write it is handed; fails the write numbered fail_at (counted from 0).
class RecordingSink final : public Sink {
 public:
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
    if (writes.size() == fail_at) return IoError::os(EPIPE);
    writes.emplace_back(bytes.begin(), bytes.end());
    return bytes.size();
  }
  Status flush() override {
    ++flushes;
    return {};
  }
  std::vector<Bytes> writes;
  std::size_t fail_at = SIZE_MAX;
  int flushes = 0;
};

// Takes every byte and keeps only their count.
class CountingSink final : public Sink {
 public:
  Result<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return bytes.size();
  }
  std::size_t written = 0;
};

class FailingSource final : public Source {
 public:
  Result<std::size_t> read_some(std::span<std::uint8_t>) override { return IoError::os(EIO); }
};

// Hands out at most `chunk` bytes per read, as a pipe gives what has arrived, and counts reads.
class ChunkedSource final : public Source {
 public:
  ChunkedSource(std::span<const std::uint8_t> bytes, std::size_t chunk)
      : inner_(bytes), chunk_(chunk) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
    ++reads;
    return inner_.read_some(out.first(std::min(out.size(), chunk_)));
  }
  int reads = 0;

 private:
  MemorySource inner_;
  std::size_t chunk_;
};

// Frames read through a read-ahead buffer come out whole and in order however the bytes arrive,
// including a payload larger than the buffer; a stream that is all there takes one read per
// buffer's worth instead of one per part.
TEST(Frame, ReadAheadKeepsFramesWholeAndSavesReads) {
  const std::string big(300, 'b');
  const Bytes stream = concat({frame_bytes("{\"a\":1}", ""), frame_bytes("[2]", "pay"),
                               frame_bytes("{}", big), frame_bytes("[4]", "")});
  struct Case {
    std::size_t chunk;
    int most_reads;
  };
  const Case cases[] = {{1, 1000}, {7, 1000}, {stream.size(), 6}};
  for (const Case& c : cases) {
    ChunkedSource chunked(stream, c.chunk);
    BufferedSource in(chunked, 64);
    std::vector<RawFrame> got = read_all(in);
    ASSERT_EQ(got.size(), 4u) << "chunk " << c.chunk;
    EXPECT_EQ(got[0].json, bytes_of("{\"a\":1}"));
    EXPECT_EQ(got[1].payload, bytes_of("pay"));
    EXPECT_EQ(got[2].payload, bytes_of(big));
    EXPECT_EQ(got[3].json, bytes_of("[4]"));
    EXPECT_LE(chunked.reads, c.most_reads) << "chunk " << c.chunk;
  }
}

TEST(Frame, LayoutIsLengthJsonLengthPayload) {
  std::string_view json = R"({"type":"read_clipboard","id":7})";
  Bytes framed = frame_bytes(json, "");
  ASSERT_EQ(framed.size(), 40u);
  EXPECT_EQ(framed, concat({Bytes{0x20, 0, 0, 0}, bytes_of(json), Bytes{0, 0, 0, 0}}));

  Bytes with_payload = frame_bytes("{}", "xyz");
  EXPECT_EQ(with_payload, concat({le32(2), bytes_of("{}"), le32(3), bytes_of("xyz")}));
}

TEST(Frame, ReadsFramesBackToBackThenEnds) {
  Bytes stream = concat({frame_bytes("{}", ""), frame_bytes("", "pay"), frame_bytes("[1]", "")});
  MemorySource in(stream);
  std::vector<RawFrame> got = read_all(in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].json, bytes_of("{}"));
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_TRUE(got[1].json.empty());  // the framing accepts it; the JSON reader refuses it
  EXPECT_EQ(got[1].payload, bytes_of("pay"));
  EXPECT_EQ(got[2].json, bytes_of("[1]"));
}

// A refused length is reported before a byte of its part is read or a buffer allocated; a length
// of exactly the limit passes the check and then runs into the end of the stream.
TEST(Frame, LengthLimitIsCheckedBeforeReading) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t taken;
    IoErrorKind kind;
    std::string text;
  };
  const Bytes tail = bytes_of("rest of the stream");
  const Case cases[] = {
      {"json over", concat({le32(kPartLimit + 1), tail}), 4, IoErrorKind::kInvalidData,
       "a 33554433-byte message; the stream is corrupt"},
      {"json max u32", concat({le32(0xffffffff), tail}), 4, IoErrorKind::kInvalidData,
       "a 4294967295-byte message; the stream is corrupt"},
      {"payload over", concat({le32(2), bytes_of("{}"), le32(kPartLimit + 1), tail}), 10,
       IoErrorKind::kInvalidData, "a 33554433-byte message; the stream is corrupt"},
      {"json at limit", concat({le32(kPartLimit), tail}), 4 + tail.size(),
       IoErrorKind::kUnexpectedEof, "unexpected end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSource in(c.stream);
    auto r = read_raw(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(in.taken, c.taken);
  }
}

TEST(Frame, ReadFailureOfTheStreamIsPassedOn) {
  FailingSource in;
  auto r = read_raw(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kOs);
  EXPECT_EQ(r.error().os_code(), EIO);
}

TEST(Frame, UnbufferedWriteIsFourPiecesThenOneFlush) {
  RecordingSink sink;
  ASSERT_TRUE(write_raw(sink, bytes_of("{}"), bytes_of("ab")).ok());
  EXPECT_EQ(sink.writes, (std::vector<Bytes>{le32(2), bytes_of("{}"), le32(2), bytes_of("ab")}));
  EXPECT_EQ(sink.flushes, 1);
}

TEST(Frame, FirstFailedWriteEndsTheFrame) {
  RecordingSink sink;
  sink.fail_at = 1;
  Status s = write_raw(sink, bytes_of("{}"), bytes_of("ab"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EPIPE);
  EXPECT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.flushes, 0);
}

// The bridge's writer collects a frame and hands it to the pipe in one write per flush; pieces too
// large for the buffer go straight through, after what was buffered before them.
TEST(Frame, BufferedSinkHandsOnWholeFrames) {
  RecordingSink pipe;
  BufferedSink out(pipe, 64);
  ASSERT_TRUE(write_raw(out, bytes_of("{}"), bytes_of("ab")).ok());
  ASSERT_EQ(pipe.writes.size(), 1u);
  EXPECT_EQ(pipe.writes[0], frame_bytes("{}", "ab"));
  EXPECT_EQ(pipe.flushes, 1);

  std::string big(100, 'p');
  ASSERT_TRUE(write_raw(out, bytes_of("{}"), bytes_of(big)).ok());
  Bytes joined;
  for (std::size_t i = 1; i < pipe.writes.size(); ++i)
    joined.insert(joined.end(), pipe.writes[i].begin(), pipe.writes[i].end());
  EXPECT_EQ(joined, frame_bytes("{}", big));
  EXPECT_EQ(pipe.flushes, 2);
}

// The reader would take a part over the limit for a corrupt stream and tear the link down, so the
// writer refuses it before a byte leaves; one at the limit goes out (the pipe tests read one).
TEST(Frame, WriterRefusesPartOverLimitWithoutWriting) {
  Bytes big(kPartLimit + 1, 0x5a);
  const std::span<const std::uint8_t> at_limit(big.data(), kPartLimit);
  struct Case {
    const char* name;
    std::span<const std::uint8_t> json, payload;
    std::string text;
  };
  const Case cases[] = {
      {"json", big, {}, "a 33554433-byte message is over the frame limit of 33554432 bytes"},
      {"payload", {}, big, "a 33554433-byte payload is over the frame limit of 33554432 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    Status s = write_raw(sink, c.json, c.payload);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), IoErrorKind::kInvalidInput);
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_TRUE(sink.writes.empty());
  }

  CountingSink sink;
  ASSERT_TRUE(write_raw(sink, bytes_of("{}"), at_limit).ok());
  EXPECT_EQ(sink.written, 2 * kLengthField + 2 + kPartLimit);
}

}  // namespace
}  // namespace vornalith::bridge
