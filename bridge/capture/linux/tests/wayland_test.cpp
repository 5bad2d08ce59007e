// Wayland capture through the real desktop portal and PipeWire, on a headless mutter desktop: the
// stored restore token reopens the share without a dialog, and frames show what a window drew.
#include "bridge/capture/linux/wayland.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include <spa/param/video/format-utils.h>
#include <spa/pod/iter.h>

#include "bridge/capture/linux/pipewire_stream.hpp"
#include "bridge/capture/linux/tests/mutter_support.hpp"
#include "bridge/capture/tests/test_support.hpp"
#include "bridge/input/tests/desktop_support.hpp"
#include "proto/json/codec.hpp"
#include "proto/tests/source_folder.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::capture::linux::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::kMutterHeight;
using testing_support::kMutterWidth;
using testing_support::MutterDesktop;
using testing_support::read_file;

// The painter's quadrants (wayland_painter.py): top left, top right, bottom left, bottom right.
constexpr std::array<std::array<int, 3>, 4> kColours{
    {{220, 30, 40}, {30, 200, 60}, {40, 60, 210}, {240, 240, 240}}};
// Colour conversions on the way may shift a channel a little.
constexpr int kTolerance = 6;
// A portal call that would show a dialog never answers by itself; the tests give up after this
// (times the time scale).
constexpr auto kNoDialogWait = 20s;
// How long the screen may take to show what the painter drew (times the time scale).
constexpr auto kContentWait = 30s;

// Runs `f` on a thread of its own and waits at most `limit`; nullopt when it did not finish (it is
// then left running: a dialog nobody answers).
template <class F>
auto within(std::chrono::seconds limit, F f) -> std::optional<decltype(f())> {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(test_time::limit(limit)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// The colour at (x, y) of a BGR0 picture.
std::array<int, 3> rgb_at(const AVFrame& f, int x, int y) {
  const std::uint8_t* p = f.data[0] + y * f.linesize[0] + 4 * x;
  return {p[2], p[1], p[0]};
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > kTolerance) return false;
  return true;
}

// Whether the picture shows the painter's quadrants turned `turn` times, checked at the middle of
// each quadrant.
bool shows(const AVFrame& f, int turn) {
  for (int i = 0; i < 4; ++i) {
    const int x = (i % 2) * f.width / 2 + f.width / 4;
    const int y = (i / 2) * f.height / 2 + f.height / 4;
    if (!near(rgb_at(f, x, y), kColours[(i + turn) % 4])) return false;
  }
  return true;
}

std::string describe(const AVFrame& f) {
  std::ostringstream out;
  out << f.width << "x" << f.height << " format " << f.format << ", middles:";
  for (int i = 0; i < 4; ++i) {
    const auto c =
        rgb_at(f, (i % 2) * f.width / 2 + f.width / 4, (i / 2) * f.height / 2 + f.height / 4);
    out << " (" << c[0] << "," << c[1] << "," << c[2] << ")";
  }
  return out.str();
}

class PortalCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new MutterDesktop();
    if (!desktop_->ready()) return;
    // The portal checks tokens for UUID form.
    seeded_ = read_file("/proc/sys/kernel/random/uuid");
    seeded_.erase(seeded_.find_last_not_of('\n') + 1);
    desktop_->seed_screencast(seeded_);
    std::filesystem::create_directories(desktop_->config() / "vornalith");
    std::ofstream(desktop_->config() / "vornalith" / "portal-token") << seeded_;
    // mutter offers no virtual input, which would make every session a RemoteDesktop one with its
    // dialog; these tests are about the screen, so they take the ScreenCast-only session.
    set_input_probe([] { return true; });
    set_test_source(false);
  }
  static void TearDownTestSuite() {
    drop_session();
    set_input_probe(nullptr);
    forget();
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_->ready()) GTEST_FAIL() << desktop_->why_not();
  }

  // Starts the painter and waits until its first drawing is on the screen.
  std::unique_ptr<bridge::input::testing::Child> paint() {
    std::ofstream(control()) << 0;
    auto painter = std::make_unique<bridge::input::testing::Child>(std::vector<std::string>{
        "/usr/bin/python3", (test_files::source_folder(__FILE__) / "wayland_painter.py").string(),
        control().string()});
    auto line = painter->line(20s);
    EXPECT_EQ(line.value_or("nothing"), "drawn 0");
    return painter;
  }

  // A grab of the screen. A grab gives up after a few seconds of its own, which a loaded machine
  // can spend on the compositor's first frame for a new stream: a grab that timed out is tried
  // again until `deadline`, and counted in `timed_out` (and in the test's log, also when a later
  // grab succeeds). Any other failure is the answer.
  static Result<Picture> grab_by(const test_time::Deadline& deadline, int& timed_out) {
    for (;;) {
      auto frame = grab();
      if (frame.ok() || deadline.passed() ||
          frame.error().joined().find("timed out") == std::string::npos)
        return frame;
      ++timed_out;
      std::cout << "note: a grab timed out (" << frame.error().joined() << ") " << deadline.report()
                << "; grabbing again\n";
      ::testing::Test::RecordProperty("grabs_timed_out", timed_out);
    }
  }

  // Turns the painter's colours `turn` quadrants on.
  static void turn_colours(int turn) {
    std::ofstream(control().string() + ".new") << turn;
    std::filesystem::rename(control().string() + ".new", control());
  }
  static std::filesystem::path control() { return desktop_->folder() / "painter-turn"; }

  static MutterDesktop* desktop_;
  static std::string seeded_;
};
MutterDesktop* PortalCapture::desktop_ = nullptr;
std::string PortalCapture::seeded_;

// Ordered: the first start uses the seeded token, the last one the token the portal gave back.
// The file's identity: a replacement through rename gives the path a new inode.
ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(PortalCapture, StoredTokenSharesWithoutADialog) {
  EXPECT_TRUE(restorable());
  const ino_t before = inode(token_path());
  auto shared = within(kNoDialogWait, [] { return share(); });
  ASSERT_TRUE(shared) << "the portal asked the user instead of restoring the stored choice";
  ASSERT_TRUE(shared->ok()) << shared->error().joined();
  const bridge::Screen screen = shared->value();
  EXPECT_GT(screen.id, 0u);
  EXPECT_EQ(screen.pixel_width, static_cast<std::uint32_t>(kMutterWidth));
  EXPECT_EQ(screen.pixel_height, static_cast<std::uint32_t>(kMutterHeight));
  EXPECT_EQ(screen.width, screen.pixel_width);

  // The Start answer's token is stored as the file's whole content, through a new file.
  EXPECT_EQ(read_file(token_path()), seeded_);
  EXPECT_NE(inode(token_path()), before);
  EXPECT_EQ(read_file(token_path().parent_path() / "portal-screen"), json::to_string(screen));
  // The same session serves the next caller.
  auto again = portal(false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->screen, screen);
  EXPECT_EQ(screen.id, again.value()->node);
  EXPECT_TRUE(again.value()->restorable);
  EXPECT_EQ(again.value()->input, Portal::Input::kDevices);
}

TEST_F(PortalCapture, GrabShowsWhatAWindowDrew) {
  auto shared_first = within(kNoDialogWait, [] { return share(); });
  ASSERT_TRUE(shared_first && shared_first->ok()) << "the screen could not be shared";
  auto painter = paint();
  // The compositor fades a new window in: grab until the colours have settled.
  std::string last = "none";
  int timed_out = 0;
  const test_time::Deadline deadline(kContentWait);
  while (!deadline.passed()) {
    auto frame = grab_by(deadline, timed_out);
    ASSERT_TRUE(frame.ok()) << frame.error().joined() << " (" << timed_out
                            << " grabs timed out before) " << deadline.report();
    const AVFrame& f = *frame.value();
    EXPECT_EQ(f.width, kMutterWidth);
    EXPECT_EQ(f.height, kMutterHeight);
    if (shows(f, 0)) return;
    last = describe(f);
  }
  ADD_FAILURE() << "the grabs never showed the window " << deadline.report() << "; the last was "
                << last << "; grabs that timed out: " << timed_out;
}

TEST_F(PortalCapture, VideoFollowsTheContent) {
  auto shared_first = within(kNoDialogWait, [] { return share(); });
  ASSERT_TRUE(shared_first && shared_first->ok()) << "the screen could not be shared";
  auto painter = paint();
  auto [tx, rx] = mailbox();
  auto stop = video(0, std::move(tx));
  ASSERT_TRUE(stop.ok()) << stop.error().joined();

  // Waits for a frame of that size showing that turn; the last frame seen for the message.
  auto wait_for = [&](int width, int height, int turn) -> std::string {
    const test_time::Deadline deadline(kContentWait);
    std::string last = "no frame";
    while (!deadline.passed()) {
      Wait w = rx.wait(true, deadline.at());
      if (w.closed()) return "the stream ended: " + w.error.value_or("no error");
      if (!w.ready()) break;
      const AVFrame& f = *w.frame->picture;
      last = describe(f);
      if (f.width == width && f.height == height && shows(f, turn)) return "";
    }
    return "timed out " + deadline.report() + "; last frame " + last;
  };
  EXPECT_EQ(wait_for(kMutterWidth, kMutterHeight, 0), "");
  turn_colours(1);
  ASSERT_EQ(painter->line(20s).value_or("nothing"), "drawn 1");
  EXPECT_EQ(wait_for(kMutterWidth, kMutterHeight, 1), "");

  stop.value().release();
  EXPECT_TRUE(stop.value().wait_finished(test_time::limit(2s)))
      << "the stream ends at its next check";
  Wait end = rx.wait(true, Clock::now() + test_time::limit(2s));
  while (end.ready())
    end = rx.wait(true, Clock::now() + test_time::limit(2s));
  ASSERT_TRUE(end.closed());
  EXPECT_FALSE(end.error) << "a stop is not a failure";
}

TEST_F(PortalCapture, NextStartReusesTheReturnedToken) {
  auto shared_first = within(kNoDialogWait, [] { return share(); });
  ASSERT_TRUE(shared_first && shared_first->ok()) << "the screen could not be shared";
  auto old = portal(false);
  ASSERT_TRUE(old.ok());
  std::weak_ptr<Portal> watched = old.value();
  old = Error("released");
  drop_session();
  // Nobody holds the session now: its task ends it.
  const test_time::Deadline deadline(5s);
  while (!watched.expired() && !deadline.passed())
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(portal(false).ok());
  // The user's earlier choice stays recorded under the token the bridge keeps. (The portal files
  // a closing session's choice a little after the session ends; recording it here keeps the test
  // from racing that.)
  const std::string kept = read_file(token_path());
  ASSERT_FALSE(kept.empty());
  desktop_->seed_screencast(kept);

  auto shared = within(kNoDialogWait, [] { return share(); });
  ASSERT_TRUE(shared) << "the portal asked the user instead of restoring its own token";
  ASSERT_TRUE(shared->ok()) << shared->error().joined();
  int timed_out = 0;
  const test_time::Deadline frame_deadline(kContentWait);
  auto frame = grab_by(frame_deadline, timed_out);
  EXPECT_TRUE(frame.ok()) << frame.error().joined() << " (" << timed_out
                          << " grabs timed out before) " << frame_deadline.report();
}

// A stream that negotiates another size moves the remembered screen to it, keeping the ratio of
// logical to pixel size, so that viewers' coordinates follow a resolution change.
TEST(PortalScreen, StreamSizeRescalesTheRememberedScreen) {
  char folder[] = "/tmp/vornalith-portal-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", std::string(folder));
  forget();
  follow_stream_size(800, 600);
  EXPECT_FALSE(screen().ok()) << "nothing remembered, nothing to rescale";

  remember(bridge::Screen{7, 1280, 720, 2560, 1440});
  struct Step {
    std::uint32_t pixel_width, pixel_height;
    bridge::Screen expected;
  };
  for (const Step& step :
       {Step{2560, 1440, {7, 1280, 720, 2560, 1440}}, Step{1920, 1080, {7, 960, 540, 1920, 1080}},
        Step{1080, 1920, {7, 540, 960, 1080, 1920}}}) {
    follow_stream_size(step.pixel_width, step.pixel_height);
    auto now = screen();
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now.value(), step.expected) << step.pixel_width << "x" << step.pixel_height;
  }
  // The file carries it to the next start of the bridge.
  forget();
  auto stored = screen();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), (bridge::Screen{7, 540, 960, 1080, 1920}));
  forget();
  std::filesystem::remove_all(folder);
}

TEST(PortalFormats, FrameRateIsAskedForOnlyWithALimit) {
  for (std::uint32_t fps : {0u, 30u}) {
    auto params = format_params(fps);
    ASSERT_TRUE(params.ok()) << params.error().joined();
    const auto* pod = static_cast<const spa_pod*>(
        spa_pod_from_data(params.value().data(), params.value().size(), 0,
                          static_cast<std::uint32_t>(params.value().size())));
    ASSERT_NE(pod, nullptr);
    ASSERT_TRUE(spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format));
    std::vector<std::uint32_t> keys;
    const spa_pod_prop* rate = nullptr;
    auto* object = reinterpret_cast<spa_pod_object*>(params.value().data());
    spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
      keys.push_back(prop->key);
      if (prop->key == SPA_FORMAT_VIDEO_framerate) rate = prop;
    }
    std::vector<std::uint32_t> expected{SPA_FORMAT_mediaType, SPA_FORMAT_mediaSubtype,
                                        SPA_FORMAT_VIDEO_format, SPA_FORMAT_VIDEO_size};
    if (fps > 0) expected.push_back(SPA_FORMAT_VIDEO_framerate);
    EXPECT_EQ(keys, expected);
    if (fps > 0) {
      ASSERT_NE(rate, nullptr);
      std::uint32_t n = 0, choice = 0;
      const spa_pod* values = spa_pod_get_values(&rate->value, &n, &choice);
      ASSERT_EQ(choice, SPA_CHOICE_Range);
      ASSERT_EQ(n, 3u);
      const auto* f = static_cast<const spa_fraction*>(SPA_POD_BODY_CONST(values));
      EXPECT_EQ(f[0].num, 30u);  // default
      EXPECT_EQ(f[1].num, 0u);   // minimum
      EXPECT_EQ(f[2].num, 30u);  // maximum
      EXPECT_EQ(f[2].denom, 1u);
    }
  }
}

TEST(PortalFrames, BuffersBecomePicturesOnlyWhenTheyHoldEveryRow) {
  // 3 × 2 pixels with rows padded to 16 bytes, starting 8 bytes into the mapping.
  std::vector<std::uint8_t> mapped(8 + 16 * 2);
  for (std::size_t i = 0; i < mapped.size(); ++i)
    mapped[i] = static_cast<std::uint8_t>(i);
  const RawFormat bgrx{SPA_VIDEO_FORMAT_BGRx, 3, 2};

  auto picture = to_frame(mapped, 8, 16, bgrx);
  ASSERT_TRUE(picture);
  EXPECT_EQ((*picture)->format, AV_PIX_FMT_BGR0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ((*picture)->data[0][y * (*picture)->linesize[0] + x], 8 + y * 16 + x);
  }

  struct Case {
    const char* what;
    std::uint32_t offset;
    std::int32_t stride;
    RawFormat format;
  };
  for (const Case& c : {
           Case{"an unlisted format", 8, 16, RawFormat{SPA_VIDEO_FORMAT_xRGB, 3, 2}},
           Case{"a stride shorter than a row", 8, 11, bgrx},
           Case{"a negative stride", 8, -16, bgrx},
           Case{"rows past the mapping", 13, 16, bgrx},
           Case{"an offset past the mapping", 0xffffffffu, 16, bgrx},
       }) {
    EXPECT_FALSE(to_frame(mapped, c.offset, c.stride, c.format)) << c.what;
  }
  EXPECT_EQ((*to_frame(mapped, 0, 12, RawFormat{SPA_VIDEO_FORMAT_RGBA, 3, 2}))->format,
            AV_PIX_FMT_RGBA);
}

}  // namespace
}  // namespace vornalith::capture::linux::wayland
