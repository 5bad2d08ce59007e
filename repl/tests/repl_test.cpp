#include "repl/repl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repl/tests/support.hpp"

namespace vornalith::repl {
namespace {

using testing::is_error;
using testing::is_reset;
using testing::TestHost;
using testing::texts;

struct Cell {
  std::string code;
  std::uint64_t timeout_ms = 5'000;
};

// Runs `cells` one after another in one REPL, as the cell runner would (a reset result makes a
// fresh REPL for the next cell); returns every result.
std::vector<json::Value> run_cells(const std::vector<Cell>& cells,
                                   std::shared_ptr<TestHost> host = std::make_shared<TestHost>()) {
  rt::Runtime runtime(1);
  auto results = runtime.block_on(
      [](std::vector<Cell> cells,
         std::shared_ptr<TestHost> host) -> boost::asio::awaitable<std::vector<json::Value>> {
        std::vector<json::Value> out;
        auto repl = co_await testing::make_repl(host);
        for (const auto& cell : cells) {
          out.push_back(co_await repl->execute(cell.code, cell.timeout_ms));
          if (is_reset(out.back())) {
            co_await repl->close();
            repl = co_await testing::make_repl(host);
          }
        }
        co_await repl->close();
        co_return out;
      }(cells, host));
  runtime.stop();
  runtime.join();
  return results;
}

json::Value run_one(const std::string& code, std::uint64_t timeout_ms = 5'000) {
  return run_cells({{code, timeout_ms}}).front();
}

TEST(ReplCell, ResultsOfOrdinaryCells) {
  struct Case {
    const char* code;
    const char* text;
    bool error;
  };
  const Case cases[] = {
      {"1 + 1", "Done.", false},
      {"log('hi'); log({a: 1})", "hi\n{\"a\":1}", false},
      {"await null; log('after await')", "after await", false},
      {"(async () => { await null; log('late') })()", "late", false},
      {"throw new TypeError('bad thing')", "TypeError: bad thing", true},
      {"await Promise.reject(new Error('async bad'))", "Error: async bad", true},
      {"throw 'plain'", "plain", true},
      {"Promise.reject(new Error('x'))", "Unhandled promise rejection: x", true},
      {"Promise.reject('why')", "Unhandled promise rejection: why", true},
      {"const p = Promise.reject(new Error('x')); await null; p.catch(() => {})", "Done.", false},
      {"undeclared = 1", "ReferenceError", true},
      {"typeof __call + typeof __output", "Done.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto result = run_one(c.code);
    EXPECT_EQ(is_error(result), c.error);
    EXPECT_NE(texts(result).find(c.text), std::string::npos) << texts(result);
    EXPECT_FALSE(is_reset(result));
  }
}

TEST(ReplCell, BindingsLiveOnFromCellToCell) {
  auto results = run_cells({{"let a = 40; const b = 2; function f() { return a + b }"},
                            {"var c = 1; globalThis.d = f()"},
                            {"log(f() + c + d)"}});
  EXPECT_EQ(texts(results[2]), "85");
}

TEST(ReplCell, RefusedCellsRunNothing) {
  const std::string exact(kMaxCodeBytes - 10, ' ');
  struct Case {
    std::string code;
    std::uint64_t timeout_ms;
    bool refused;
  };
  const Case cases[] = {
      {"1", 0, true},
      {"1", kMaxTimeoutMs + 1, true},
      {"1", kMaxTimeoutMs, false},
      {" \n\t ", 1000, true},
      {"", 1000, true},
      {"log(1);   " + exact, 1000, false},
      {"log(1);    " + exact, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.substr(0, 20) + " " + std::to_string(c.timeout_ms));
    auto result = run_one(c.code, c.timeout_ms);
    EXPECT_EQ(texts(result) == kBadCellText, c.refused) << texts(result);
    if (c.refused) {
      EXPECT_TRUE(is_error(result));
      EXPECT_EQ(result.find("reset"), nullptr);
    }
  }
  EXPECT_EQ(run_one("log(1);   " + exact, 1000).find("content")->array().size(), 1u);
}

TEST(ReplCell, RunawayCellsEndAtTheirLimitAndTheNextCellWorks) {
  struct Case {
    const char* name;
    const char* code;
    const char* text;
    bool reset;
    std::uint64_t timeout_ms = 400;
  };
  // Limits other than time are reached long before their deadline, even in a checking build.
  const Case cases[] = {
      {"endless loop", "for (;;) {}", "Cell timed out.", true},
      {"endless async loop", "for (;;) { await null }", "Cell timed out.", true},
      {"promise that never settles", "await new Promise(() => {})", "Cell timed out.", true},
      {"catastrophic regular expression", "/(a+)+$/.test('a'.repeat(40) + 'b')", "Cell timed out.",
       true},
      {"huge string", "let s = 'x'; for (;;) s += s", "", false, kMaxTimeoutMs},
      // What these cells bound keeps the memory full: the REPL starts afresh.
      {"huge array", "const a = []; for (;;) a.push(1.5, 2.5, 3.5, 4.5)",
       "The REPL's memory is full.", true, kMaxTimeoutMs},
      {"huge object graph", "let o = {}; for (;;) o = {o, s: 'x'.repeat(64)}",
       "The REPL's memory is full.", true, kMaxTimeoutMs},
      {"deep recursion", "function f(n) { return f(n + 1) + 1 } f(0)", "stack", false,
       kMaxTimeoutMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<TestHost>();
    auto results =
        run_cells({{"var kept = 7"}, {c.code, c.timeout_ms}, {"log(typeof kept)"}}, host);
    EXPECT_TRUE(is_error(results[1]));
    EXPECT_NE(texts(results[1]).find(c.text), std::string::npos) << texts(results[1]);
    EXPECT_EQ(is_reset(results[1]), c.reset) << texts(results[1]);
    // A reset closes the host before the result, and the REPL's state with it.
    EXPECT_EQ(host->closes(), c.reset ? 3 : 1);
    EXPECT_FALSE(is_error(results[2]));
    EXPECT_EQ(texts(results[2]), c.reset ? "undefined" : "number");
  }
}

TEST(ReplCell, HostCallsAnswerWithValueOrError) {
  auto result = run_one(R"(
    log(await host('echo', {a: [1, 'two']}));
    log(await host('fail'));
    log(JSON.parse(await rawCall('echo', '{not json')).error.startsWith('arguments are not JSON: '));
    const many = await Promise.all([1, 2, 3].map((n) => host('echo', {n})));
    log(many.map((r) => r.value.n));
  )");
  EXPECT_FALSE(is_error(result)) << texts(result);
  EXPECT_EQ(texts(result),
            "{\"value\":{\"a\":[1,\"two\"]}}\n{\"error\":\"refused: because\"}\ntrue\n[1,2,3]");
}

TEST(ReplCell, RawCallRefusesArgumentsThatAreNoStrings) {
  auto result = run_one("rawCall('echo', {})");
  EXPECT_TRUE(is_error(result));
  EXPECT_NE(texts(result).find("TypeError"), std::string::npos);
}

TEST(ReplCell, HostCallPastTheDeadlineIsAbandoned) {
  auto host = std::make_shared<TestHost>();
  auto results = run_cells(
      {{"globalThis.seen = []; host('sleep', {ms: 10000}).then((r) => seen.push(r))", 300},
       {"log(typeof seen)"}},
      host);
  EXPECT_EQ(texts(results[0]), kTimedOutText);
  EXPECT_TRUE(is_reset(results[0]));
  EXPECT_EQ(texts(results[1]), "undefined");
}

TEST(ReplCell, OutputBudgets) {
  auto images = run_one(
      "for (let i = 0; i < 8; i++) await host('image', {bytes: 10});"
      "log((await host('image', {bytes: 10})).error)");
  EXPECT_EQ(images.find("content")->array().size(), 9u);
  EXPECT_EQ(images.find("content")->array()[8].find("text")->string(),
            "at most eight images per cell");

  auto big = run_one("log((await host('image', {bytes: 33554433})).error)");
  EXPECT_EQ(texts(big), "image output exceeds 32 MiB");

  auto text = run_one(
      "log('x'.repeat(32000)); try { log('y') } catch (e) { globalThis.e = e }"
      "; throw e");
  // The budget is spent: the error is left out altogether.
  EXPECT_TRUE(is_error(text));
  EXPECT_EQ(text.find("content")->array().size(), 1u);

  // Ten bytes left: the error is cut before a character it would split.
  auto cut =
      run_one("log('x'.repeat(31990)); throw new Error('\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9')");
  ASSERT_EQ(cut.find("content")->array().size(), 2u);
  EXPECT_EQ(cut.find("content")->array()[1].find("text")->string(), "Error: \xc3\xa9");

  auto bad = run_one("emit('{nope')");
  EXPECT_TRUE(is_error(bad));
}

TEST(ReplCell, FinishTextFollowsTheCellOrIsDroppedWhenNoRoomIsLeft) {
  auto results = run_cells({{"globalThis.finishText = 'changed: 2'; log('a')"},
                            {"log('x'.repeat(32000))"},
                            {"globalThis.finishText = undefined"}});
  EXPECT_EQ(texts(results[0]), "a\nchanged: 2");
  EXPECT_EQ(texts(results[1]), std::string(32000, 'x'));
  EXPECT_FALSE(is_error(results[1]));
  EXPECT_EQ(texts(results[2]), "Done.");
}

TEST(ReplCreate, PreludeMustYieldAFunction) {
  rt::Runtime runtime(1);
  auto outcomes = runtime.block_on([]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* prelude : {"1 + 1", "throw new Error('broken prelude')", "(() => 1)"}) {
      std::shared_ptr<Host> host = std::make_shared<TestHost>();
      std::string text = prelude;
      auto made = co_await Repl::create(std::move(host), std::move(text));
      out.push_back(made.ok() ? "ok" : made.error().joined());
    }
    co_return out;
  }());
  runtime.stop();
  runtime.join();
  EXPECT_EQ(outcomes[0], "the prelude yielded no function");
  EXPECT_NE(outcomes[1].find("broken prelude"), std::string::npos);
  EXPECT_EQ(outcomes[2], "ok");
}

}  // namespace
}  // namespace vornalith::repl
