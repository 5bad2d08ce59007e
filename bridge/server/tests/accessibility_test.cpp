// Accessibility requests through the real vornalith-bridge and its built-in script, against a
// small GTK application on a headless X server with the accessibility bus.
#include <gtest/gtest.h>

#include "bridge/server/tests/bridge_process.hpp"
#include "proto/json/codec.hpp"
#include "proto/tests/time_limits.hpp"

namespace vornalith::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeProcess;

class Accessibility : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new testing::Desktop();
    if (!desktop_->ok()) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    app_ = testing::start(
        {"/usr/bin/python3", std::string(VORNALITH_BRIDGE_TEST_DIR) + "/test_app.py"},
        desktop_->env(), -1, out[1], -1);
    ::close(out[1]);
    // The window is up once it says so.
    std::string seen;
    char buf[256];
    pollfd fd{out[0], POLLIN, 0};
    while (seen.find("READY") == std::string::npos && ::poll(&fd, 1, 30000) > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
  }
  static void TearDownTestSuite() {
    if (app_ > 0) {
      ::kill(-app_, SIGTERM);
      ::waitpid(app_, nullptr, 0);
    }
    delete desktop_;
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->why_not();
    bridge_ = std::make_unique<BridgeProcess>(desktop_->env(), std::vector<std::string>{});
    bridge_->ready();
  }

  // Sends one accessibility request and returns the answer's event.
  event::ComputerUse ask(std::string_view request) {
    const std::uint64_t id = ++id_;
    EXPECT_TRUE(bridge_->send_raw(R"({"type":"computer_use","id":)" + std::to_string(id) +
                                  R"(,"request":)" + std::string(request) + "}"));
    auto e = bridge_->next_of<event::ComputerUse>(60s);
    if (!e) {
      ADD_FAILURE() << "no answer to " << request << "; " << bridge_->err();
      return {};
    }
    auto answer = std::get<event::ComputerUse>(e->message);
    EXPECT_EQ(answer.id, id);
    return answer;
  }

  json::Value tree(std::string extra = "") {
    // The application registers with the accessibility bus shortly after it shows its window.
    const test_time::Deadline registered(10s);
    do {
      auto got = ask(R"({"type":"tree","app":)" + std::to_string(app_) + extra + "}");
      if (got.reply) return *got.reply;
      std::this_thread::sleep_for(200ms);
    } while (!registered.passed());
    ADD_FAILURE() << "the test application never showed its elements " << registered.report();
    return {};
  }

  static const json::Value* element(const json::Value& tree, std::string_view role,
                                    std::string_view name) {
    for (const auto& e : tree.find("elements")->array()) {
      if (e.find("role")->string() == role && e.find("name")->string() == name) return &e;
    }
    return nullptr;
  }
  static const json::Value* element_with_role(const json::Value& tree, std::string_view role,
                                              int nth = 0) {
    for (const auto& e : tree.find("elements")->array()) {
      if (e.find("role")->string() == role && nth-- == 0) return &e;
    }
    return nullptr;
  }

  static testing::Desktop* desktop_;
  static pid_t app_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::uint64_t id_ = 0;
};

testing::Desktop* Accessibility::desktop_ = nullptr;
pid_t Accessibility::app_ = -1;

TEST_F(Accessibility, TreeDescribesTheApplication) {
  auto t = tree();
  ASSERT_EQ(t.kind(), json::Value::Kind::object) << t.to_string();
  EXPECT_EQ(t.find("app")->find("pid")->u64(), static_cast<std::uint64_t>(app_));
  EXPECT_FALSE(t.find("truncated")->boolean());
  EXPECT_TRUE(element(t, "window", "bridge test window")) << t.to_string();
  EXPECT_TRUE(element(t, "button", "Press me")) << t.to_string();
  EXPECT_TRUE(element(t, "text", "count 0") || element(t, "text", "count 1")) << t.to_string();

  const json::Value* field = element_with_role(t, "textfield", 0);
  ASSERT_TRUE(field) << t.to_string();
  EXPECT_EQ(field->find("value")->string(), "hello field");
  EXPECT_EQ(field->find("settable")->boolean(), true);
  const json::Value* secret = element_with_role(t, "textfield", 1);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->find("sensitive")->boolean(), true);
  EXPECT_EQ(secret->find("value"), nullptr) << "a password is never read";

  auto one = tree(R"(,"limit":1)");
  EXPECT_EQ(one.find("elements")->array().size(), 1u);
  EXPECT_TRUE(one.find("truncated")->boolean());
}

TEST_F(Accessibility, PressingTheButtonChangesTheLabel) {
  auto before = tree();
  const json::Value* button = element(before, "button", "Press me");
  ASSERT_TRUE(button) << before.to_string();
  const std::string ref = button->find("ref")->string();
  std::string label_before;
  for (const auto& e : before.find("elements")->array()) {
    if (e.find("name")->string().starts_with("count ")) label_before = e.find("name")->string();
  }
  ASSERT_FALSE(label_before.empty());
  const int count = std::stoi(label_before.substr(6));

  auto pressed = ask(R"({"type":"act","action":"press","ref":")" + ref + "\"}");
  ASSERT_TRUE(pressed.reply) << pressed.error.value_or("");
  EXPECT_EQ(pressed.reply->to_string(), "{}");
  std::string want = "count " + std::to_string(count + 1);
  json::Value after;
  const test_time::Deadline changed(5s);
  while (!element(after = tree(), "text", want) && !changed.passed()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(element(after, "text", want)) << after.to_string() << " " << changed.report();

  // The element changed its name since it was found: nothing is done.
  auto stale = ask(R"({"type":"act","action":"press","name":"OK","ref":")" + ref + "\"}");
  EXPECT_EQ(stale.error,
            "The element " + ref + " is now button \"Press me\", not \"OK\"; find it again.");
  auto gone = ask(R"({"type":"act","action":"press","ref":")" + std::to_string(app_) + "/9.9.9\"}");
  EXPECT_EQ(gone.error, "The element " + std::to_string(app_) + "/9.9.9 is gone; find it again.");
  auto bad = ask(R"({"type":"act","action":"press","ref":"nonsense"})");
  EXPECT_EQ(bad.error, "nonsense is not an element ref.");
  auto missing = ask(R"({"type":"act","ref":"1/0"})");
  EXPECT_EQ(missing.error, "'action'");
}

TEST_F(Accessibility, AppsListsTheWindow) {
  tree();  // registered
  auto apps = ask(R"({"type":"apps"})");
  ASSERT_TRUE(apps.reply) << apps.error.value_or("");
  bool found = false;
  for (const auto& app : apps.reply->find("apps")->array()) {
    if (app.find("pid")->u64() != static_cast<std::uint64_t>(app_)) continue;
    found = true;
    bool titled = false;
    for (const auto& w : app.find("windows")->array()) {
      titled |= w.find("title")->string() == "bridge test window";
      EXPECT_GE(w.find("width")->u64(), 2u);
    }
    EXPECT_TRUE(titled) << app.to_string();
  }
  EXPECT_TRUE(found) << apps.reply->to_string();
}

TEST_F(Accessibility, PasteTypesThroughTheClipboardAndPutsItBack) {
  auto t = tree();
  const json::Value* field = element_with_role(t, "textfield", 0);
  ASSERT_TRUE(field);
  const std::string ref = field->find("ref")->string();
  // No window manager here: give the window the keyboard directly, then the field.
  auto windows = testing::run(
      {"xdotool", "search", "--pid", std::to_string(app_), "--name", "bridge test window"},
      desktop_->env());
  const std::string window = windows.out.substr(0, windows.out.find('\n'));
  testing::run({"xdotool", "windowfocus", "--sync", window}, desktop_->env());
  auto focused = ask(R"({"type":"act","action":"focus","ref":")" + ref + "\"}");
  ASSERT_TRUE(focused.reply) << focused.error.value_or("");

  ASSERT_TRUE(testing::xclip_in(desktop_->env(), "kept"));
  auto pasted = ask(R"({"type":"paste","text":" pasted"})");
  ASSERT_TRUE(pasted.reply) << pasted.error.value_or("");

  bool seen = false;
  const test_time::Deadline typed(5s);
  while (!seen) {
    auto after = tree();
    const json::Value* f = element_with_role(after, "textfield", 0);
    seen = f && f->find("value") && f->find("value")->string().find(" pasted") != std::string::npos;
    if (seen || typed.passed()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << typed.report();
  // Put back by an xclip of the script's, which takes the clipboard a moment later.
  const test_time::Deadline put_back(10s);
  while (testing::xclip_out(desktop_->env()) != "kept" && !put_back.passed()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::xclip_out(desktop_->env()), "kept");

  // Copied files cannot be put back: refused before the clipboard is touched.
  ASSERT_TRUE(testing::xclip_in(desktop_->env(), "file:///etc/hostname", "text/uri-list"));
  auto refused = ask(R"({"type":"paste","text":"x"})");
  EXPECT_EQ(refused.error, "Pasting would lose what the clipboard holds; type() the text instead.");
}

}  // namespace
}  // namespace vornalith::bridge
