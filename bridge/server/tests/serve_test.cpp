// The real vornalith-bridge on its pipes, with the built-in test source.
#include <gtest/gtest.h>

#include "bridge/server/tests/bridge_process.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeProcess;
using testing::Env;

Env private_state() {
  return {{"XDG_STATE_HOME", testing::temp_folder("vornalith-cli").string()},
          {"PATH", "/usr/bin:/bin"}};
}

TEST(CommandLine, SubcommandsFlagsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output, when not "*"
  };
  const Case cases[] = {
      {{"check"}, 0, "[]\n"},
      {{"--test-source", "check"}, 0, "[]\n"},
      {{"check", "--test-source"}, 0, "[]\n"},
      {{"request", "screen_recording"}, 0, ""},
      {{"request", "accessibility", "--test-source"}, 0, ""},
      {{"request", "camera"}, 1, ""},
      {{"request"}, 2, ""},
      {{"check", "--openh264"}, 2, ""},
      {{"check", "--download-openh264"}, 2, ""},
      {{"frobnicate"}, 2, ""},
      {{"--no-such-flag"}, 2, ""},
      {{"--version"}, 0, "vornalith-bridge 0.4.10\n"},
      {{"-V"}, 0, "vornalith-bridge 0.4.10\n"},
      {{"--help"}, 0, "*"},
      {{"--download-openh264", "check"}, 0, "[]\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VORNALITH_BRIDGE_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = testing::run(argv, private_state());
    std::string label;
    for (const auto& a : c.args)
      label += a + " ";
    EXPECT_EQ(ran.status, c.status) << label;
    if (c.out != "*") {
      EXPECT_EQ(ran.out, c.out) << label;
    }
  }
}

TEST(CommandLine, HelpListsTheFlagsWithTheirTexts) {
  auto ran = testing::run({VORNALITH_BRIDGE_EXE, "--help"}, private_state());
  for (const char* text :
       {"--test-source", "Stream a test pattern instead of the screen", "--openh264",
        "Use Cisco's OpenH264 for software H.264", "--download-openh264",
        "With --openh264, download it first when it is not here yet", "check", "request"}) {
    EXPECT_NE(ran.out.find(text), std::string::npos) << text;
  }
}

TEST(Serve, ReadyComesFirstAndEndOfInputReleasesEverythingLast) {
  BridgeProcess bridge;
  auto ready = bridge.ready();
  EXPECT_TRUE(ready.missing.empty());
  EXPECT_EQ(ready.screen, (Screen{1, 1280, 720, 1280, 720}));

  // A key held by owner 5 when the service goes: released at the end, then the final event.
  ASSERT_TRUE(bridge.send(request::Input{1, 5, {vornalith::input::Key{"shift", true}}, {}}));
  auto completed = bridge.next();
  ASSERT_TRUE(completed) << bridge.err();
  EXPECT_EQ(std::get<event::Completed>(completed->message),
            (event::Completed{1, std::nullopt, {}}));
  bridge.close_input();
  auto last = bridge.next();
  ASSERT_TRUE(last) << bridge.err();
  EXPECT_EQ(std::get<event::Released>(last->message), (event::Released{std::nullopt, {}}));
  EXPECT_FALSE(bridge.next(500ms)) << "nothing after the final release";
  EXPECT_EQ(bridge.wait_exit(10s), 0) << bridge.err();
}

TEST(Serve, ScreenshotFollowsTheInputSentBeforeIt) {
  BridgeProcess bridge;
  bridge.ready();
  ASSERT_TRUE(bridge.send(request::Input{1, 2, {vornalith::input::Move{100, 100}}, {}}));
  ASSERT_TRUE(bridge.send(request::Screenshot{7, request::Size{320, 180}, std::nullopt, false}));
  auto first = bridge.next();
  ASSERT_TRUE(first) << bridge.err();
  EXPECT_TRUE(std::holds_alternative<event::Completed>(first->message))
      << json::to_string(first->message);
  auto shot = bridge.next_of<event::Screenshot>(30s);
  ASSERT_TRUE(shot) << bridge.err();
  const auto& s = std::get<event::Screenshot>(shot->message);
  ASSERT_TRUE(s.capture) << s.error.value_or("");
  EXPECT_EQ(s.capture->frame, 7u);
  EXPECT_EQ(s.capture->width, 320u);
  EXPECT_EQ(s.capture->height, 180u);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.text, std::nullopt);
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GT(shot->payload.size(), signature.size());
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), shot->payload.begin()));

  // A region off the screen is the capture's error, and serving goes on.
  ASSERT_TRUE(bridge.send(request::Screenshot{8, std::nullopt, Region{5000, 5000, 10, 10}, false}));
  auto off = bridge.next_of<event::Screenshot>(30s);
  ASSERT_TRUE(off);
  EXPECT_TRUE(std::get<event::Screenshot>(off->message).error);
  EXPECT_TRUE(off->payload.empty());
}

// Builds one raw frame around a JSON text.
Bytes frame_of(std::string_view json) {
  Bytes out;
  MemorySink sink(out);
  EXPECT_TRUE(
      write_raw(sink, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, {}).ok());
  return out;
}

TEST(Serve, BrokenFramesEndTheBridgeWithTheReadersError) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // a part of the "Error: " line
  };
  Bytes oversized = {0x01, 0x00, 0x00, 0x02};  // 33,554,433
  Bytes cut = frame_of(R"({"type":"stop","stream":1})");
  cut.resize(cut.size() - 3);
  const Case cases[] = {
      {"unknown type", frame_of(R"({"type":"dance","id":1})"),
       "unknown variant `dance`, expected one of `watch_clipboard`"},
      {"missing field", frame_of(R"({"type":"stop"})"), "missing field `stream`"},
      {"duplicate field", frame_of(R"({"type":"stop","stream":1,"stream":2})"),
       "duplicate field `stream`"},
      {"no type", frame_of(R"({"stream":1})"), "missing field `type`"},
      {"trailing bytes", frame_of(R"({"type":"stop","stream":1} x)"), "trailing characters"},
      {"not json", frame_of("{"), "EOF while parsing"},
      {"empty json", frame_of(""), "EOF while parsing"},
      {"fraction for an id", frame_of(R"({"type":"read_clipboard","id":1.5})"),
       "invalid type: floating point `1.5`"},
      {"oversized part", oversized, "a 33554433-byte message; the stream is corrupt"},
      {"cut inside a frame", cut, "Error: "},
  };
  for (const auto& c : cases) {
    BridgeProcess bridge;
    bridge.ready();
    ASSERT_TRUE(bridge.send_bytes(c.bytes)) << c.name;
    if (std::string_view(c.name) == "cut inside a frame") bridge.close_input();
    EXPECT_EQ(bridge.wait_exit(10s), 1) << c.name;
    const std::string err = bridge.err();
    EXPECT_NE(err.find("Error: "), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
  }
}

TEST(Serve, FieldOrderAndUnknownKeysDoNotMatter) {
  BridgeProcess bridge;
  bridge.ready();
  ASSERT_TRUE(bridge.send_raw(R"({"stream":1,"extra":[1,{"a":2}],"type":"stop"})"));
  ASSERT_TRUE(bridge.send_raw(R"({"id":5,"type":"read_clipboard"})"));
  auto next = bridge.next();
  ASSERT_TRUE(next) << bridge.err();
  EXPECT_EQ(std::get<event::ClipboardRead>(next->message).id, 5u);
}

TEST(Serve, StreamRequestsForUnknownStreamsDoNothing) {
  BridgeProcess bridge;
  bridge.ready();
  for (Request r : {Request(request::Stop{7}), Request(request::Keyframe{7}),
                    Request(request::Refresh{7}), Request(request::Congested{7, true}),
                    Request(request::Bandwidth{7, 1000}), Request(request::WatchClipboard{true})}) {
    ASSERT_TRUE(bridge.send(r));
  }
  ASSERT_TRUE(bridge.send(request::ReadClipboard{1}));
  auto next = bridge.next();
  ASSERT_TRUE(next) << bridge.err();
  EXPECT_TRUE(std::holds_alternative<event::ClipboardRead>(next->message))
      << json::to_string(next->message);
}

TEST(Serve, TestClipboardKeepsWhatWasSet) {
  BridgeProcess bridge;
  bridge.ready();
  ASSERT_TRUE(bridge.send(request::ReadClipboard{1}));
  auto empty = bridge.next();
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<event::ClipboardRead>(empty->message),
            (event::ClipboardRead{1, std::nullopt, std::nullopt}));

  const Clipboard content = vornalith::clipboard::Text{"héllo"};
  ASSERT_TRUE(bridge.send(request::SetClipboard{2, content}));
  auto changed = bridge.next();
  auto completed = bridge.next();
  ASSERT_TRUE(changed && completed);
  EXPECT_EQ(std::get<event::Clipboard>(changed->message).content, content);
  EXPECT_EQ(std::get<event::Completed>(completed->message),
            (event::Completed{2, std::nullopt, {}}));

  ASSERT_TRUE(bridge.send(request::ReadClipboard{3}));
  auto read = bridge.next();
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<event::ClipboardRead>(read->message).content, content);
}

TEST(Serve, InputCheckAgainstTheTestSourceIsSkipped) {
  BridgeProcess bridge;
  bridge.ready();
  ASSERT_TRUE(bridge.send(request::CheckInput{4}));
  auto checked = bridge.next_of<event::InputChecked>();
  ASSERT_TRUE(checked) << bridge.err();
  const auto& check = std::get<event::InputChecked>(checked->message);
  EXPECT_EQ(check.id, 4u);
  EXPECT_EQ(check.check.result, Outcome::kSkipped);
  EXPECT_EQ(check.check.detail, "the test source has no screen to point at");
}

TEST(Serve, ScreenshotAskingForTextFailsWithoutPayload) {
  BridgeProcess bridge;
  bridge.ready();
  ASSERT_TRUE(bridge.send(request::Screenshot{9, std::nullopt, std::nullopt, true}));
  auto shot = bridge.next_of<event::Screenshot>(40s);
  ASSERT_TRUE(shot) << bridge.err();
  const auto& s = std::get<event::Screenshot>(shot->message);
  EXPECT_EQ(s.id, 9u);
  EXPECT_EQ(s.capture, std::nullopt);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(shot->payload.empty());
}

TEST(Serve, ComputerUseFailuresAreAnsweredAndServingGoesOn) {
  BridgeProcess bridge(Env{{"PATH", "/usr/bin:/bin"}});
  bridge.ready();
  ASSERT_TRUE(bridge.send_raw(R"({"type":"computer_use","id":1,"request":null})"));
  ASSERT_TRUE(bridge.send_raw(R"({"type":"computer_use","id":2,"request":{"type":"nope"}})"));
  std::map<std::uint64_t, event::ComputerUse> got;
  for (int i = 0; i < 2; ++i) {
    auto e = bridge.next_of<event::ComputerUse>(30s);
    ASSERT_TRUE(e) << bridge.err();
    auto cu = std::get<event::ComputerUse>(e->message);
    got[cu.id] = cu;
  }
  EXPECT_EQ(got[1].error, "the request is not an object");
  EXPECT_EQ(got[2].error, "unknown request type nope");
  ASSERT_TRUE(bridge.send(request::ReadClipboard{3}));
  EXPECT_TRUE(bridge.next_of<event::ClipboardRead>());
}

TEST(Serve, VideoAndAudioStreamsRunUntilStopped) {
  BridgeProcess bridge;
  auto ready = bridge.ready();
  ASSERT_FALSE(ready.encoders.empty()) << bridge.err();
  VideoSettings settings;
  settings.encoder = ready.encoders.front();
  settings.width = 320;
  settings.height = 180;
  settings.fps = 15;
  settings.quality = 50;
  settings.max_bitrate = 1'000'000;
  ASSERT_TRUE(bridge.send(request::Video{1, settings}));
  ASSERT_TRUE(bridge.send(request::Audio{2}));
  std::map<std::uint64_t, bool> started, keyframe;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((!keyframe[1] || !keyframe[2]) && std::chrono::steady_clock::now() < deadline) {
    auto e = bridge.next(30s);
    ASSERT_TRUE(e) << bridge.err();
    if (const auto* s = std::get_if<event::Started>(&e->message)) started[s->stream] = true;
    if (const auto* p = std::get_if<event::Packet>(&e->message)) {
      EXPECT_TRUE(started[p->stream]) << "a packet before started";
      EXPECT_FALSE(e->payload.empty());
      EXPECT_GT(p->captured_at, 0u);
      keyframe[p->stream] = keyframe[p->stream] || p->keyframe;
    }
    EXPECT_FALSE(std::holds_alternative<event::Ended>(e->message)) << json::to_string(e->message);
  }
  EXPECT_TRUE(keyframe[1] && keyframe[2]);
  ASSERT_TRUE(bridge.send(request::Keyframe{1}));
  ASSERT_TRUE(bridge.send(request::Stop{1}));
  ASSERT_TRUE(bridge.send(request::Stop{2}));
  bridge.close_input();
  EXPECT_TRUE(bridge.next_of<event::Released>(30s));
  EXPECT_EQ(bridge.wait_exit(10s), 0);
}

TEST(Serve, ServiceThatStopsReadingEndsTheBridgeWithAnError) {
  ignore_sigpipe();
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = testing::start({VORNALITH_BRIDGE_EXE, "--test-source"}, private_state(), in[0],
                                   out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  FdSource events(out[0]);
  auto ready = read<Event>(events);
  ASSERT_TRUE(ready.ok() && *ready);
  ::close(out[0]);  // the service has gone away from the bridge's output

  // Each request makes an event; once the writer has failed on the closed pipe, the loop's next
  // send of its own ends the bridge.
  FdSink requests(in[1]);
  int status = -1;
  for (const test_time::Deadline deadline(5s); !deadline.passed() && status < 0;) {
    const std::string json = json::to_string(Request(request::ReadClipboard{1}));
    if (!write_raw(requests, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, {})
             .ok()) {
      break;  // it has already gone
    }
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = WEXITSTATUS(raw);
    std::this_thread::sleep_for(10ms);
  }
  ::close(in[1]);
  if (status < 0) {
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    status = WEXITSTATUS(raw);
  }
  EXPECT_EQ(status, 1);
  std::string text(4096, '\0');
  text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(err[0], text.data(), 4096))));
  ::close(err[0]);
  EXPECT_NE(text.find("Error: the bridge's event writer has stopped"), std::string::npos) << text;
}

// The state letter of a process ('Z' for a zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// The child processes of `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", std::filesystem::directory_options::none)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child)
      out.push_back(child);
  }
  return out;
}

// The service dies (both pipes closed) while an accessibility script runs: the bridge ends and
// takes the script with it.
TEST(Serve, AKilledServiceLeavesNoScriptBehind) {
  const auto bin = testing::temp_folder("vornalith-hanging-python");
  {
    std::ofstream script(bin / "python3");
    script << "#!/bin/sh\nexec sleep 300\n";
  }
  std::filesystem::permissions(bin / "python3", std::filesystem::perms::owner_all);
  ignore_sigpipe();
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  Env env = private_state();
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  const pid_t pid = testing::start({VORNALITH_BRIDGE_EXE, "--test-source"}, env, in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  FdSource events(out[0]);
  auto ready = read<Event>(events);
  ASSERT_TRUE(ready.ok() && *ready);
  const std::string json = R"({"type":"computer_use","id":1,"request":{"type":"apps"}})";
  FdSink requests(in[1]);
  ASSERT_TRUE(
      write_raw(requests, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, {})
          .ok());
  std::vector<pid_t> scripts;
  const test_time::Deadline started(10s);
  while (scripts.empty() && !started.passed()) {
    scripts = children_of(pid);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(scripts.size(), 1u) << "the script never started " << started.report();

  // Both pipes close at once, as when the service is killed; the bridge is not signalled.
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  pid_t ended = 0;
  const test_time::Deadline ending(10s);
  while (ended == 0) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended != 0 || ending.passed()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended, pid) << "the bridge outlived its service " << ending.report();
  if (ended != pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  bool gone = false;
  const test_time::Deadline going(5s);
  while (!gone) {
    const char state = process_state(scripts.front());
    gone = state == 0 || state == 'Z';
    if (gone || going.passed()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the script outlived the bridge " << going.report();
  if (!gone) ::kill(scripts.front(), SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(bin, ignored);
}

}  // namespace
}  // namespace vornalith::bridge
