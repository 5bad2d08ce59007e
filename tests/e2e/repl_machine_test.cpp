// The REPL's machine host against a real desktop: `vornalith --local` (real capture and input)
// with its bridge on a private Xvfb with the accessibility bus, and a small GTK application. Each
// operation is checked by a tool of its own: the application's accessibility tree as the desktop
// reports it, xdotool for the pointer and the keyboard focus, and xclip for the clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bridge/server/tests/bridge_process.hpp"
#include "kest/repl/host.hpp"
#include "kest/tests/program_support.hpp"
#include "proto/json/codec.hpp"
#include "proto/tests/time_limits.hpp"
#include "repl/output.hpp"
#include "rt/runtime.hpp"

namespace vornalith::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::testing::Env;
using json::Value;

// How long the service may take to list its desktop, the application to show its elements first
// (its accessibility registration, slow on a loaded machine) and to show what an operation changed
// (times the tests' time scale).
constexpr auto kServiceStart = 30s;
constexpr auto kRegistered = 60s;
constexpr auto kSeen = 10s;

// Calls `check` until it holds or `base` (times the time scale) has passed; its last answer.
template <class Check>
bool eventually(Check check, std::chrono::seconds base = kSeen) {
  const test_time::Deadline deadline(base);
  while (!check()) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ReplMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new kest::testing::Scratch();
    desktop_ = new bridge::testing::Desktop();
    if (!desktop_->ok()) return;
    const Env env = desktop_->env();

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    app_ = bridge::testing::start(
        {"/usr/bin/python3", std::string(VORNALITH_BRIDGE_TEST_DIR) + "/test_app.py"}, env, -1,
        out[1], -1);
    ::close(out[1]);
    std::string seen;
    char buffer[256];
    pollfd fd{out[0], POLLIN, 0};
    while (seen.find("READY") == std::string::npos && ::poll(&fd, 1, 30000) > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (seen.find("READY") == std::string::npos) return;

    // The service finds its bridge next to its own executable.
    const fs::path bin = scratch_->dir() / "bin";
    fs::create_directories(bin);
    fs::create_directories(scratch_->dir() / "service");
    for (auto [from, name] : {std::pair<const char*, const char*>{VORNALITH_EXE, "vornalith"},
                              {VORNALITH_BRIDGE_EXE, "vornalith-bridge"}}) {
      std::error_code ec;
      fs::create_hard_link(from, bin / name, ec);
      if (ec) fs::copy_file(from, bin / name);
    }
    config_ = (scratch_->dir() / "service" / "client.toml").string();
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    const int err =
        ::open((scratch_->dir() / "service.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    service_ = bridge::testing::start(
        {(bin / "vornalith").string(), "--config", config_, "--local"}, env, in[0], -1, err);
    ::close(in[0]);
    ::close(err);
    service_stdin_ = in[1];
    up_ = eventually(
        [&] {
          return fs::exists(scratch_->dir() / "service" / "client.sock") &&
                 bridge::testing::run({KEST_EXE, "--local=" + config_, "ls"}, env)
                         .out.find("\"id\":\"local\"") != std::string::npos;
        },
        kServiceStart);
  }

  static void TearDownTestSuite() {
    if (service_stdin_ >= 0) ::close(service_stdin_);
    for (pid_t pid : {service_, app_}) {
      if (pid <= 0) continue;
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    delete desktop_;
    delete scratch_;
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ok()) << desktop_->why_not();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(up_) << "the local vornalith did not come up: "
                     << kest::testing::slurp(scratch_->dir() / "service.stderr");
  }

  static std::string tool(const std::vector<std::string>& words) {
    return bridge::testing::run(words, desktop_->env()).out;
  }

  static inline kest::testing::Scratch* scratch_ = nullptr;
  static inline bridge::testing::Desktop* desktop_ = nullptr;
  static inline std::string config_;
  static inline pid_t app_ = -1;
  static inline pid_t service_ = -1;
  static inline int service_stdin_ = -1;
  static inline bool up_ = false;
};

// One host call's outcome: its value, or its error's text.
struct Called {
  std::optional<Value> value;
  std::string error;
};

// The host and the output of one cell, driven from a runtime of one worker as `kest` drives it.
class Driver {
 public:
  explicit Driver(const std::string& config)
      : host_(std::make_shared<kest::repl::Host>(kest::LocalSource{config}, false)) {}
  ~Driver() {
    runtime_.block_on([](std::shared_ptr<kest::repl::Host> host) -> boost::asio::awaitable<bool> {
      co_await host->close();
      co_return true;
    }(host_));
    runtime_.stop();
    runtime_.join();
  }

  Called call(const std::string& method, Value args) {
    return runtime_.block_on([](std::shared_ptr<kest::repl::Host> host,
                                std::shared_ptr<repl::Output> output, std::string method,
                                Value args) -> boost::asio::awaitable<Called> {
      auto result = co_await host->call(std::move(method), std::move(args), std::move(output));
      Called called;
      if (result.ok()) {
        called.value = std::move(result).value();
      } else {
        called.error = result.error().joined();
      }
      co_return called;
    }(host_, output_, method, std::move(args)));
  }
  // A machine operation on the connected machine.
  Called op(const std::string& method, Value::Array args = {}) {
    Value::Object message;
    message.emplace("id", "local");
    message.emplace("session", session_);
    message.emplace("args", std::move(args));
    return call(method, std::move(message));
  }
  void connect() {
    Value::Object target;
    target.emplace("target", "local");
    auto bound = call("connect", std::move(target));
    ASSERT_TRUE(bound.value) << bound.error;
    session_ = bound.value->find("session")->string();
  }
  std::vector<Value> output() { return output_->take(); }

 private:
  rt::Runtime runtime_{1};
  std::shared_ptr<kest::repl::Host> host_;
  std::shared_ptr<repl::Output> output_ = std::make_shared<repl::Output>();
  std::string session_;
};

const Value* element(const Value& tree, std::string_view role, std::string_view name = {}) {
  const Value* elements = tree.find("elements");
  if (elements == nullptr) return nullptr;
  for (const auto& e : elements->array()) {
    if (e.find("role")->string() != role) continue;
    if (name.empty() || e.find("name")->string() == name) return &e;
  }
  return nullptr;
}

TEST_F(ReplMachine, OperationsReachTheDesktopAndItsApplication) {
  Driver driver(config_);
  driver.connect();

  auto described = driver.op("describe");
  ASSERT_TRUE(described.value) << described.error;
  EXPECT_TRUE(described.value->find("capabilities")) << described.value->to_string();

  auto shot = driver.op("screenshot", {nullptr});
  ASSERT_TRUE(shot.value) << shot.error;
  auto items = driver.output();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("text")->string(), "vm (local): screenshot 1280x800");
  EXPECT_EQ(items[1].find("mimeType")->string(), "image/png");

  // The application's tree, once it has registered with the accessibility bus.
  Value::Object options;
  options.emplace("app", static_cast<std::uint64_t>(app_));
  std::string refused;
  auto tree_of = [&] {
    auto got = driver.op("elements", {Value(options)});
    refused = got.error;
    return got.value ? *got.value : Value();
  };
  Value tree;
  ASSERT_TRUE(eventually(
      [&] {
        tree = tree_of();
        return element(tree, "button", "Press me") != nullptr;
      },
      kRegistered))
      << tree.to_string() << " " << refused;
  const Value button = *element(tree, "button", "Press me");
  auto apps = driver.op("apps");
  ASSERT_TRUE(apps.value) << apps.error;
  EXPECT_NE(apps.value->to_string().find("\"pid\":" + std::to_string(app_)), std::string::npos)
      << apps.value->to_string();

  auto label = [&] {
    Value now = tree_of();
    if (now.find("elements") == nullptr) return std::string();
    for (const auto& e : now.find("elements")->array()) {
      if (e.find("name")->string().starts_with("count ")) return e.find("name")->string();
    }
    return std::string();
  };
  ASSERT_EQ(label(), "count 0");
  auto pressed = driver.op("act", {button.find("ref")->string(), "press", nullptr});
  ASSERT_TRUE(pressed.value) << pressed.error;
  EXPECT_TRUE(pressed.value->is_null());
  EXPECT_TRUE(eventually([&] { return label() == "count 1"; })) << label();

  // A click in the middle of the button, where xdotool then finds the pointer.
  const auto x =
      static_cast<std::int64_t>(button.find("x")->as_f64() + button.find("width")->as_f64() / 2);
  const auto y =
      static_cast<std::int64_t>(button.find("y")->as_f64() + button.find("height")->as_f64() / 2);
  Value::Object point;
  point.emplace("x", x);
  point.emplace("y", y);
  auto clicked = driver.op("click", {Value(point), "left", 1});
  ASSERT_TRUE(clicked.value) << clicked.error;
  EXPECT_TRUE(eventually([&] { return label() == "count 2"; })) << label();
  const std::string pointer = tool({"xdotool", "getmouselocation"});
  EXPECT_EQ(pointer.substr(0, pointer.find(" screen")),
            "x:" + std::to_string(x) + " y:" + std::to_string(y));

  auto outside = driver.op("move", {Value(Value::Array{5000, 1})});
  EXPECT_EQ(outside.error, "(5000, 1) is outside the latest screenshot");

  // No window manager gives the window the keyboard: give it to the application's one shown
  // window (its process also owns an unmapped client leader of the same name), then the field.
  const std::string shown = tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                  std::to_string(app_), "--name", "bridge test window"});
  const std::string window = shown.substr(0, shown.find('\n'));
  ASSERT_FALSE(window.empty());
  tool({"xdotool", "windowfocus", window});
  ASSERT_TRUE(eventually([&] {
    const std::string focus = tool({"xdotool", "getwindowfocus"});
    return focus.substr(0, focus.find('\n')) == window;
  }));
  const Value* field = element(tree, "textfield");
  ASSERT_TRUE(field);
  auto focused = driver.op("act", {field->find("ref")->string(), "focus", Value::Object{}});
  ASSERT_TRUE(focused.value) << focused.error;
  auto field_value = [&] {
    Value now = tree_of();
    const Value* f = element(now, "textfield");
    return f && f->find("value") ? f->find("value")->string() : std::string();
  };
  auto typed = driver.op("type", {" typed"});
  ASSERT_TRUE(typed.value) << typed.error;
  EXPECT_TRUE(eventually([&] { return field_value().find(" typed") != std::string::npos; }))
      << field_value();

  ASSERT_TRUE(bridge::testing::xclip_in(desktop_->env(), "kept"));
  auto pasted = driver.op("paste", {" pasted"});
  ASSERT_TRUE(pasted.value) << pasted.error;
  EXPECT_TRUE(eventually([&] { return field_value().find(" typed pasted") != std::string::npos; }))
      << field_value();
  // The clipboard is put back.
  EXPECT_TRUE(eventually([&] { return bridge::testing::xclip_out(desktop_->env()) == "kept"; }))
      << bridge::testing::xclip_out(desktop_->env());

  // A key chord: select all, then type over it.
  auto chord = driver.op("key", {Value(Value::Array{"ctrl", "a"})});
  ASSERT_TRUE(chord.value) << chord.error;
  ASSERT_TRUE(driver.op("type", {"over"}).value);
  EXPECT_TRUE(eventually([&] { return field_value() == "over"; })) << field_value();

  // Text reading needs the desktop's recogniser: its refusal reaches the cell as it is.
  auto read = driver.op("text", {nullptr});
  EXPECT_FALSE(read.value);
  EXPECT_FALSE(read.error.empty());

  auto closed = driver.op("close");
  ASSERT_TRUE(closed.value) << closed.error;
  EXPECT_EQ(driver.op("describe").error, "machine handle is closed");
}

}  // namespace
}  // namespace vornalith::e2e
