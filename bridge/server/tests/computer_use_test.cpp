#include "bridge/server/computer_use.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/server/tests/bridge_process.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::bridge::computer_use {
namespace {

using namespace std::chrono_literals;

json::Value request_of(std::string_view text) {
  return json::parse(text).value();
}

class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::temp_folder("vornalith-runtime");
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime_);
  }
  vornalith::Result<json::Value> ask_script(const std::string& script,
                                            std::chrono::milliseconds limit = 20s) {
    return ask_with(request_of(R"({"type":"apps"})"), script, "/usr/bin/python3", limit);
  }
  std::filesystem::path runtime_;
};

TEST_F(ScriptRun, AnswersBecomeRepliesOrErrors) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> reply;  // compact JSON
    std::string error;
  };
  const std::string needs =
      "the accessibility script failed; it needs python3-gi, gir1.2-atspi-2.0 and at-spi2-core: ";
  const Case cases[] = {
      {"ok drops id and ok", R"(print('{"ok": true, "id": 3, "apps": []}'))", R"({"apps":[]})", ""},
      {"keys come out sorted", R"(print('{"ok":true,"b":1,"a":2}'))", R"({"a":2,"b":1})", ""},
      {"ok false", R"(print('{"ok": false}'))", std::nullopt, "the computer-use helper failed"},
      {"ok false with error", R"(print('{"ok": false, "error": "X"}'))", std::nullopt, "X"},
      {"ok not true", R"(print('{"ok": 1}'))", std::nullopt, "the computer-use helper failed"},
      {"not an object", R"(print('[1]'))", std::nullopt,
       "the computer-use helper answered something else"},
      {"nothing printed", "import sys\nsys.stderr.write('  no gi here\\n')\n", std::nullopt,
       needs + "no gi here: EOF while parsing a value at line 1 column 0"},
      {"request echoed",
       "import sys, json\nr = json.load(sys.stdin)\n"
       "print(json.dumps({'ok': True, 'got': r}))\n",
       R"({"got":{"type":"apps"}})", ""},
  };
  for (const auto& c : cases) {
    auto got = ask_script(c.script);
    if (c.reply) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().joined();
      EXPECT_EQ(got.value().to_string(), *c.reply) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().joined(), c.error) << c.name;
    }
  }
}

TEST_F(ScriptRun, HangingScriptIsKilledAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  auto got = ask_script("import time\ntime.sleep(60)\n", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().joined().find("did not answer within"), std::string::npos);
}

TEST_F(ScriptRun, MissingInterpreterNamesWhatIsNeeded) {
  auto got = ask_with(request_of("{}"), "print(1)", "/nonexistent/python3", 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "reading applications' elements needs python3 with python3-gi, gir1.2-atspi-2.0 and "
            "at-spi2-core");
}

TEST_F(ScriptRun, ScriptFileIsPrivateAndReplacedWhenItIsNotOurs) {
  const std::string script = "print('{\"ok\": true}')\n";
  const auto path = script_path(runtime_, script);
  EXPECT_EQ(path.parent_path(), runtime_);
  EXPECT_EQ(path.filename().string().size(), std::string("computer-use-").size() + 12 + 3);

  ASSERT_TRUE(ask_script(script).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Other content at the path: replaced before it is run.
  { std::ofstream(path) << "print('{\"ok\": true, \"evil\": 1}')\n"; }
  auto got = ask_script(script);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().to_string(), "{}");

  // A link at the path is replaced, never written through.
  const auto target = runtime_ / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(ask_script(script).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
}

TEST(Raw, FindsClosedSectionsOnly) {
  const std::string doc =
      "export const a = String.raw`first`\nexport const b = String.raw`second`\n"
      "export const open = String.raw`never closed";
  EXPECT_EQ(raw(doc, "a"), "first");
  EXPECT_EQ(raw(doc, "b"), "second");
  EXPECT_EQ(raw(doc, "open"), std::nullopt);
  EXPECT_EQ(raw(doc, "c"), std::nullopt);
  EXPECT_FALSE(native("linuxAccessibility").empty());
}

TEST(ReplyEvent, AnswersTheServiceCannotReadBecomeErrors) {
  auto nested = [](int levels) {
    json::Value v = 1;
    for (int i = 0; i < levels; ++i)
      v = json::Value(json::Value::Array{std::move(v)});
    return v;
  };
  auto fine = reply_event(1, nested(127));
  ASSERT_TRUE(fine.reply);
  // What the service reads back: the whole event, at the reader's depth limit.
  EXPECT_TRUE(json::from_text<Event>(json::to_string(Event(fine))).ok());

  auto deep = reply_event(2, nested(128));
  EXPECT_FALSE(deep.reply);
  ASSERT_TRUE(deep.error);
  EXPECT_NE(deep.error->find("nested deeper"), std::string::npos);
  EXPECT_FALSE(json::from_text<Event>(
                   json::to_string(Event(event::ComputerUse{2, nested(128), std::nullopt})))
                   .ok());

  auto failed = reply_event(3, Error("inner").context("outer"));
  EXPECT_EQ(failed.error, "outer: inner");
}

}  // namespace
}  // namespace vornalith::bridge::computer_use
