#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/bridge/bridge.hpp"
#include "client/bridge/child.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kBridge = VORNALITH_BRIDGE_EXE;
const fs::path kHolder = VORNALITH_BRIDGE_HOLDER;

// Runs one operation to its end on the runtime; the project's results have no empty state, which
// block_on needs, so the value travels in an optional.
template <class T>
T block(rt::Runtime& runtime, boost::asio::awaitable<T> op) {
  auto wrapped = runtime.block_on(
      [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(op);
      }(std::move(op)));
  return std::move(*wrapped);
}

// Waits for a condition that another thread or process makes true.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/bridge-supervision-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path script(const std::string& name, const std::string& body) const {
    auto path = path_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(BridgeStart, FailsWhenTheFirstChildIsNeverReady) {
  TempDir dir;
  struct Case {
    fs::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.path() / "absent",
       (dir.path() / "absent").string() + " is missing; it belongs next to vornalith"},
      {dir.script("fails", "exit 1"), "start vornalith-bridge: exited with exit status: 1"},
      {dir.script("quits", "exit 0"), "start vornalith-bridge: it stopped before it was ready"},
      {dir.script("garbage", "printf 'xxxxxxxx'; sleep 5"),
       "start vornalith-bridge: a 2021161080-byte message; the stream is corrupt"},
  };
  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    auto started = block(runtime, Bridge::start({true, false, true, c.program}));
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().joined(), c.error);
  }
}

// The real bridge held stopped before it starts: it neither says ready nor exits, and the start
// waits for it (there is no time limit). Let go, it becomes ready and the start succeeds; killed
// instead, the start fails with how it ended and no restart follows.
TEST(BridgeStart, WaitsForAChildThatIsNotReadyYetAndFailsWhenItDies) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto program = dir.script("stopped", "echo $$ > " + pid_file.string() + "\nkill -STOP $$\nexec " +
                                           kBridge.string() + " \"$@\"");
  // Gone or stopped ('T' in its stat line).
  auto state_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return '?';
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
  };
  struct Case {
    const char* name;
    int signal;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"let go", SIGCONT, std::nullopt},
      {"killed", SIGKILL, "start vornalith-bridge: exited with signal: 9 (SIGKILL)"},
  };
  rt::Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    auto start = rt::spawn_task(runtime.executor(), Bridge::start({true, false, true, program}));
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(pid_file);
      return (in >> pid) && state_of(pid) == 'T';
    }));
    // Stopped, the child keeps the start waiting.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(start.is_finished());
    ASSERT_EQ(::kill(pid, c.signal), 0);
    auto started =
        runtime.block_on([](rt::Task<vornalith::Result<Bridge>> task)
                             -> boost::asio::awaitable<std::optional<vornalith::Result<Bridge>>> {
          co_return co_await task.join();
        }(std::move(start)));
    ASSERT_TRUE(started.has_value());
    if (c.error) {
      ASSERT_FALSE(*started);
      EXPECT_EQ(started->error().joined(), *c.error);
      EXPECT_TRUE(ended(pid));
    } else {
      ASSERT_TRUE(*started) << started->error().joined();
      EXPECT_TRUE(started->value().ready());
      EXPECT_EQ(started->value().child_pid(), pid);
      started->value().stop();
      EXPECT_TRUE(ended(pid));
    }
  }
}

TEST(BridgeStart, OnlyTheFirstChildMayDownloadTheCodec) {
  TempDir dir;
  auto log = dir.path() / "arguments.log";
  // Logs its arguments, reports ready and ends at once, so that the supervisor starts another.
  auto program = dir.script(
      "args",
      "echo \"$@\" >> " + log.string() + "\nexec /usr/bin/python3 -c '" +
          "import json,struct,sys\n"
          "j=json.dumps({\"type\":\"ready\",\"screen\":{\"id\":1,\"width\":2,\"height\":2,"
          "\"pixel_width\":2,\"pixel_height\":2},\"encoders\":[],\"missing\":[]}).encode()\n"
          "sys.stdout.buffer.write(struct.pack(\"<I\",len(j))+j+struct.pack(\"<I\",0))'");
  rt::Runtime runtime(1);
  auto started = block(runtime, Bridge::start({true, true, true, program}));
  ASSERT_TRUE(started) << started.error().joined();
  auto lines = [&] {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return lines().size() >= 2; }, 10s));
  started.value().stop();
  auto got = lines();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "--test-source --openh264 --download-openh264");
  EXPECT_EQ(got[1], "--test-source --openh264");
}

TEST(BridgeRecheck, AGrantedPermissionReplacesTheChild) {
  TempDir dir;
  auto log = dir.path() / "starts.log";
  // Serves as a bridge that lacks screen recording until its check says otherwise; it ends when
  // its input closes, as the real one does.
  auto program = dir.script(
      "lacking",
      "if [ \"$1\" = check ]; then echo '[]'; exit 0; fi\n"
      "echo start >> " +
          log.string() + "\nexec /usr/bin/python3 -c '" +
          "import json,struct,sys\n"
          "j=json.dumps({\"type\":\"ready\",\"screen\":{\"id\":1,\"width\":2,\"height\":2,"
          "\"pixel_width\":2,\"pixel_height\":2},\"encoders\":[],"
          "\"missing\":[\"screen_recording\"]}).encode()\n"
          "sys.stdout.buffer.write(struct.pack(\"<I\",len(j))+j+struct.pack(\"<I\",0))\n"
          "sys.stdout.flush()\n"
          "sys.stdin.buffer.read()'");
  rt::Runtime runtime(1);
  auto started = block(runtime, Bridge::start({false, false, true, program}));
  ASSERT_TRUE(started) << started.error().joined();
  EXPECT_EQ(started.value().state().missing, std::vector{Permission::screen_recording});
  auto first = started.value().child_pid();
  ASSERT_TRUE(first);
  auto starts = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return starts() >= 2; }, kRecheckInterval * 3));
  EXPECT_TRUE(ended(*first)) << "the replaced child shut down when its input closed";
  started.value().stop();
}

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = block(runtime_, Bridge::start({true, false, true, kBridge}));
    ASSERT_TRUE(started) << started.error().joined();
    bridge_.emplace(std::move(started).value());
  }
  void TearDown() override {
    if (!bridge_) return;
    auto pid = bridge_->child_pid();
    bridge_->stop();
    if (pid) {
      EXPECT_TRUE(ended(*pid)) << "the child outlived the service's stop";
    }
  }

  rt::Runtime runtime_{2};
  std::optional<Bridge> bridge_;
};

TEST_F(Supervised, RequestsGetTheirReplies) {
  EXPECT_EQ(bridge_->state().screen, (Screen{1, 1280, 720, 1280, 720}));

  auto shot = block(runtime_, bridge_->screenshot(std::nullopt, std::nullopt, false));
  ASSERT_TRUE(shot) << shot.error().joined();
  ASSERT_GT(shot.value().image.size(), 8u);
  EXPECT_EQ(shot.value().image[1], 'P');
  EXPECT_EQ(shot.value().capture.width, 1280u);

  auto text_shot = block(runtime_, bridge_->screenshot(std::nullopt, std::nullopt, true));
  EXPECT_FALSE(text_shot) << "the test source recognises no text";

  const Clipboard content = clipboard::Text{"supervised"};
  EXPECT_EQ(block(runtime_, bridge_->set_clipboard(content)), std::nullopt);
  auto read = block(runtime_, bridge_->read_clipboard());
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(read.value(), content);
  EXPECT_EQ(bridge_->last_clipboard(), content);

  auto check = block(runtime_, bridge_->check_input());
  EXPECT_NE(check.result, Outcome::kFailed) << check.detail;

  auto answered = block(runtime_, bridge_->computer_use(json::Value(nullptr)));
  EXPECT_FALSE(answered) << "a null query is refused by the helper";
}

TEST_F(Supervised, KilledChildIsRestartedAndHeldInputsAreReleasedFirst) {
  std::uint64_t owner = bridge_->next_id();
  auto pressed =
      block(runtime_,
            bridge_->input(owner, {input::Key{"Shift", true}, input::Button{Button::kLeft, true}},
                           std::nullopt));
  ASSERT_EQ(pressed, std::nullopt) << pressed->message;
  EXPECT_EQ(bridge_->held_counts(), (std::map<std::uint64_t, std::size_t>{{owner, 2}}));

  auto first = bridge_->child_pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    auto pid = bridge_->child_pid();
    return pid && *pid != *first;
  }));
  // The first quick failure waits 1 s before the new start.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
  // The new child's first request released both; once it completed nothing is held.
  EXPECT_TRUE(eventually([&] { return bridge_->held_counts().empty(); }));
  EXPECT_TRUE(ended(*first));

  vornalith::Result<Screenshot> shot = Error("not tried");
  ASSERT_TRUE(eventually([&] {
    shot = block(runtime_, bridge_->screenshot(std::nullopt, std::nullopt, false));
    return shot.ok();
  })) << shot.error().joined();
}

TEST_F(Supervised, RequestsPendingAtTheEndOfARunFailAsTheBridgeRestarting) {
  auto pid = bridge_->child_pid();
  ASSERT_TRUE(pid);
  // Stopping the child leaves its requests unanswered; the run's end fails them.
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  std::uint64_t owner = bridge_->next_id();
  std::thread killer([pid = *pid] {
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGKILL);
  });
  auto result = block(runtime_, bridge_->input(owner, {input::Key{"a", true}}, std::nullopt));
  killer.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, OperationError::Outcome::kUnknown);
  std::string outcome = result->message;
  EXPECT_EQ(outcome, "bridge restarted before acknowledging native input; outcome unknown");
  // The press may have happened: it is released by the next child.
  EXPECT_TRUE(eventually([&] { return bridge_->held_counts().empty(); }));
}

TEST(BridgeService, AServiceThatDiesTakesItsChildWithIt) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(kHolder.c_str(), kHolder.c_str(), kBridge.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    text += c;
  ::close(out[0]);
  pid_t child = std::atoi(text.c_str());
  ASSERT_GT(child, 0) << "holder printed '" << text << "'";
  EXPECT_FALSE(ended(child));
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(eventually([&] { return ended(child); }, 10s)) << "the bridge outlived its service";
}

}  // namespace
}  // namespace vornalith::bridge
