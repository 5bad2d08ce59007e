#include "bridge/capture/linux/pulse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/capture/linux/tests/process_support.hpp"
#include "bridge/capture/tests/test_support.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::capture::linux::pulse {
namespace {

using testing_support::Child;
using testing_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr double kToneHz = 1000.0;
constexpr double kToneLevel = 0.5;

// A PulseAudio server of the test's own with one null sink, which is therefore the default sink.
class PulseServer {
 public:
  PulseServer()
      : dir_(std::filesystem::temp_directory_path() /
             ("vornalith-pulse-" + std::to_string(::getpid()))),
        runtime_("XDG_RUNTIME_DIR", dir_.string()),
        home_("HOME", dir_.string()),
        server_("PULSE_SERVER", "unix:" + (dir_ / "native").string()) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    daemon_ =
        Child::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                      "--disallow-exit", "--log-target=stderr", "--log-level=0",
                      "--load=module-native-protocol-unix socket=" + (dir_ / "native").string() +
                          " auth-anonymous=1",
                      "--load=module-null-sink sink_name=testsink"});
    const auto deadline = Clock::now() + test_time::limit(std::chrono::seconds(20));
    while (Clock::now() < deadline) {
      if (std::system("pactl info >/dev/null 2>&1") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("PulseAudio did not start");
  }
  ~PulseServer() {
    daemon_.stop();
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv runtime_, home_, server_;
  Child daemon_;
};

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static PulseServer* server_;
};
PulseServer* PulseCapture::server_ = nullptr;

TEST_F(PulseCapture, RecordsWhatTheDefaultSinkPlays) {
  const PulseServer& server = *server_;
  // Four seconds of a 1 kHz tone at half scale, played into the sink.
  const auto tone = server.dir() / "tone.raw";
  {
    std::vector<float> samples;
    for (int n = 0; n < 4 * 48000; ++n) {
      const float s = static_cast<float>(kToneLevel * std::sin(2 * M_PI * kToneHz * n / 48000.0));
      samples.push_back(s);
      samples.push_back(s);
    }
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }

  auto [tx, rx] = bridge::thread_channel<AudioFrame>(1024);
  auto stop = audio(std::move(tx));
  ASSERT_TRUE(stop.ok()) << stop.error().joined();
  Child player = Child::spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "-d", "testsink", tone.string()});

  // The monitor's first sound comes late: gather half a second of it, then check it.
  std::vector<float> left, right;
  std::optional<Clock::time_point> last;
  const auto deadline = Clock::now() + test_time::limit(std::chrono::seconds(20));
  while (left.size() < 24000 && Clock::now() < deadline) {
    std::optional<AudioFrame> block;
    if (rx.recv_until(Clock::now() + test_time::limit(std::chrono::seconds(5)), block) !=
        bridge::Recv::kItem)
      break;
    ASSERT_EQ(block->samples.size(), kBlockValues);
    if (last) {
      EXPECT_GT(block->captured, *last);
    }
    last = block->captured;
    float peak = 0;
    for (float s : block->samples)
      peak = std::max(peak, std::abs(s));
    if (peak < 0.25f && left.empty()) continue;
    for (std::size_t i = 0; i < block->samples.size(); i += 2) {
      left.push_back(block->samples[i]);
      right.push_back(block->samples[i + 1]);
    }
  }
  ASSERT_GE(left.size(), 24000u) << "no tone reached the monitor";
  left.resize(24000);
  right.resize(24000);
  // Level: the RMS of a sine of amplitude A is A/√2.
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    energy += left[i] * left[i];
    if (i && (left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    EXPECT_NEAR(left[i], right[i], 1e-3);
  }
  EXPECT_NEAR(std::sqrt(energy / left.size()), kToneLevel / std::sqrt(2.0), 0.03);
  // Frequency: two zero crossings a period, half a second.
  EXPECT_NEAR(crossings / 2.0 / 0.5, kToneHz, 10);

  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(std::chrono::seconds(2))));
  std::optional<AudioFrame> rest;
  while (rx.recv_until(Clock::now() + test_time::limit(std::chrono::seconds(2)), rest) ==
         bridge::Recv::kItem) {
  }
  EXPECT_EQ(rx.recv_until(Clock::now(), rest), bridge::Recv::kClosed)
      << "the channel closes at the end";
}

// The source's reader takes from a channel of two blocks. The server must hand the sound over as
// it is made (blocks of 10 ms, not bursts of its default fragment), and what does not fit for a
// moment must come later rather than never: over seconds of a tone, the reader gets as much sound
// as time passed, about a hundred times a second.
TEST_F(PulseCapture, AReaderOfTwoSlotsGetsAllTheSoundAsItIsMade) {
  const PulseServer& server = *server_;
  const auto tone = server.dir() / "long-tone.raw";
  {
    std::vector<float> samples;
    for (int n = 0; n < 8 * 48000; ++n) {
      const float s = static_cast<float>(kToneLevel * std::sin(2 * M_PI * kToneHz * n / 48000.0));
      samples.push_back(s);
      samples.push_back(s);
    }
    std::ofstream(tone, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  auto [tx, rx] = bridge::thread_channel<AudioFrame>(2);
  auto stop = audio(std::move(tx));
  ASSERT_TRUE(stop.ok()) << stop.error().joined();
  Child player = Child::spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                               "--channels=2", "-d", "testsink", tone.string()});
  std::optional<AudioFrame> block;
  ASSERT_EQ(rx.recv_until(Clock::now() + test_time::limit(std::chrono::seconds(10)), block),
            bridge::Recv::kItem);
  // Settle, then measure.
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < settle) {
    ASSERT_EQ(rx.recv_until(Clock::now() + test_time::limit(std::chrono::seconds(5)), block),
              bridge::Recv::kItem);
  }
  constexpr auto kMeasured = std::chrono::seconds(3);
  const auto start = Clock::now();
  std::size_t values = 0;
  std::size_t blocks = 0;
  while (Clock::now() - start < kMeasured) {
    ASSERT_EQ(rx.recv_until(Clock::now() + test_time::limit(std::chrono::seconds(5)), block),
              bridge::Recv::kItem)
        << "the sound stopped";
    values += block->samples.size();
    ++blocks;
    // A reader with work of its own per block.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double made = seconds * kAudioRate * kAudioChannels;
  EXPECT_NEAR(values / made, 1.0, 0.1) << values << " values in " << seconds << " s";
  EXPECT_GE(blocks / seconds, 60.0) << blocks << " blocks in " << seconds << " s";
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(std::chrono::seconds(2))));
}

TEST_F(PulseCapture, ReceiverThatNeverReadsBlocksNothing) {
  auto [tx, rx] = bridge::thread_channel<AudioFrame>(2);
  auto stop = audio(std::move(tx));
  ASSERT_TRUE(stop.ok());
  const auto deadline = Clock::now() + test_time::limit(std::chrono::seconds(10));
  while (rx.size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rx.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(std::chrono::seconds(2))))
      << "capture went on reading";
}

TEST(PulseFailures, NoServer) {
  ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/native");
  auto [tx, rx] = bridge::thread_channel<AudioFrame>(2);
  auto stop = audio(std::move(tx));
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().what().rfind("open the audio monitor: ", 0), 0u) << stop.error().what();
  EXPECT_FALSE(rx.recv()) << "the sender was released";
}

}  // namespace
}  // namespace vornalith::capture::linux::pulse
