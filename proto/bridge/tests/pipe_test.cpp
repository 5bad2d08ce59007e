// Frames through real pipes, to and from a peer written separately in Python (frame_peer.py).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/bridge/event.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/tests/source_folder.hpp"

extern char** environ;

namespace vornalith::bridge {
namespace {

namespace fs = std::filesystem;

fs::path peer_script() {
  return test_files::source_folder(__FILE__) / "frame_peer.py";
}

// frame_peer.py with pipes on its standard input and output; killed and reaped if a test leaves
// early.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args, const std::vector<int>& inherited = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : inherited)
      fcntl(fd, F_SETFD, 0);
    args.insert(args.begin(), {"python3", peer_script().string()});
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : inherited)
      close(fd);
    close(in[0]);
    close(out[1]);
    to_peer = in[1];
    from_peer = out[0];
  }
  ~Peer() {
    close_to_peer();
    close_from_peer();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void close_to_peer() {
    if (to_peer >= 0) close(to_peer);
    to_peer = -1;
  }
  void close_from_peer() {
    if (from_peer >= 0) close(from_peer);
    from_peer = -1;
  }
  // Closes both pipes and returns the exit status.
  int wait() {
    close_to_peer();
    close_from_peer();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int to_peer = -1;
  int from_peer = -1;

 private:
  pid_t pid_ = -1;
};

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b)
    x = static_cast<std::uint8_t>(rng());
  return b;
}

class PipeTest : public ::testing::Test {
 protected:
  // The peer writing to us must see EPIPE, and so must we when it has gone.
  void SetUp() override { ignore_sigpipe(); }
};

// Frames of mixed sizes go to the peer, once unbuffered and once through the bridge's buffered
// writer; the peer sends them back in random pieces, so every read here sees short reads.
TEST_F(PipeTest, FramesSurviveRandomChunking) {
  std::mt19937 rng(7);
  std::vector<RawFrame> sent;
  for (int i = 0; i < 120; ++i) {
    std::size_t json = i % 10 == 0 ? 0 : rng() % 600;
    std::size_t payload = i % 7 == 0 ? 100000 + rng() % 200000 : rng() % 3000;
    if (i % 3 == 0) payload = 0;
    sent.push_back({random_bytes(rng, json), random_bytes(rng, payload)});
  }
  Peer peer({"echo", "11"});
  std::thread writer([&] {
    FdSink pipe(peer.to_peer);
    BufferedSink buffered(pipe);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Sink& out = i % 2 ? static_cast<Sink&>(buffered) : pipe;
      if (!write_raw(out, sent[i].json, sent[i].payload)) return;
    }
    peer.close_to_peer();
  });
  FdSource in(peer.from_peer);
  std::size_t got = 0;
  for (;;) {
    auto r = read_raw(in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (!*r) break;
    ASSERT_LT(got, sent.size());
    EXPECT_EQ((*r)->json, sent[got].json) << "frame " << got;
    EXPECT_EQ((*r)->payload, sent[got].payload) << "frame " << got;
    ++got;
  }
  writer.join();
  EXPECT_EQ(got, sent.size());
  EXPECT_EQ(peer.wait(), 0);
}

// The peer writes the first i bytes of a two-frame stream into the i-th pipe. Only a cut before a
// frame's first byte is a clean end; every other cut, also one inside the first length field, is
// an unexpected end.
TEST_F(PipeTest, CutAtEveryOffset) {
  constexpr std::size_t kFirst = 4 + 29 + 4;
  constexpr std::size_t kStream = kFirst + 4 + 32 + 4 + 3;
  std::vector<int> read_ends, write_ends;
  std::vector<std::string> args{"cuts"};
  for (std::size_t i = 0; i <= kStream; ++i) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    read_ends.push_back(p[0]);
    write_ends.push_back(p[1]);
    args.push_back(std::to_string(p[1]));
  }
  Peer peer(args, write_ends);
  for (std::size_t cut = 0; cut <= kStream; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    FdSource in(read_ends[cut]);
    std::size_t frames = 0;
    Result<std::optional<RawFrame>> r = std::optional<RawFrame>();
    while ((r = read_raw(in)).ok() && *r)
      ++frames;
    close(read_ends[cut]);
    const std::size_t whole = cut >= kStream ? 2 : cut >= kFirst ? 1 : 0;
    EXPECT_EQ(frames, whole);
    const bool clean = cut == 0 || cut == kFirst || cut == kStream;
    if (clean) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), IoErrorKind::kUnexpectedEof);
    }
  }
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(PipeTest, PayloadOfExactlyTheLimitIsRead) {
  Peer peer({"payload", std::to_string(kPartLimit)});
  FdSource in(peer.from_peer);
  auto r = read<Event>(in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->message, (Event{event::Packet{1, 2, 3, true}}));
  const Bytes& payload = (*r)->payload;
  ASSERT_EQ(payload.size(), kPartLimit);
  EXPECT_EQ(payload[0], 0);
  EXPECT_EQ(payload[kPartLimit - 1], 255);
  EXPECT_EQ(payload[12345], 12345 % 256);
  auto end = read_raw(in);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(PipeTest, LengthOverTheLimitIsCorrupt) {
  Peer peer({"length", std::to_string(kPartLimit + 1)});
  FdSource in(peer.from_peer);
  auto r = read_raw(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(r.error().text(), "a 33554433-byte message; the stream is corrupt");
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(PipeTest, WriteToClosedPipeIsAnErrorNotASignal) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  FdSink out(p[1]);
  const std::uint8_t json[] = {'{', '}'};
  Status s = write_raw(out, json, {});
  close(p[1]);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::kOs);
  EXPECT_EQ(s.error().os_code(), EPIPE);
}

}  // namespace
}  // namespace vornalith::bridge
