#include "repl/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/json/codec.hpp"
#include "repl/line_reader.hpp"
#include "repl/tests/support.hpp"

namespace vornalith::repl::server {
namespace {

using testing::TestHost;

const Config kConfig{"vornalith", "0.4.10", "How to use the machines.",
                     "Closes machine sessions; does not reset remote machines."};

struct Served {
  std::vector<std::string> lines;
  std::optional<Error> failure;
  int repls_made = 0;
  int closes = 0;
};

// Serves `input` (written by a thread of its own, then closed) and returns the output lines.
Served serve_text(const std::string& input, Mode mode) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], input] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::FILE* out = std::tmpfile();
  auto host = std::make_shared<TestHost>();
  Served served;
  Factory factory = [host, &served]() -> boost::asio::awaitable<Result<std::unique_ptr<Repl>>> {
    ++served.repls_made;
    std::shared_ptr<Host> shared = host;
    std::string prelude(testing::kTestPrelude);
    co_return co_await Repl::create(std::move(shared), std::move(prelude));
  };
  rt::Runtime runtime(1);
  served.failure = runtime.block_on(serve(factory, kConfig, mode, Streams{fds[0], out}));
  runtime.stop();
  runtime.join();
  writer.join();
  ::close(fds[0]);
  std::rewind(out);
  std::string text;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0)
    text.append(buffer, n);
  std::fclose(out);
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    served.lines.push_back(line);
  served.closes = host->closes();
  return served;
}

constexpr const char* kDone = R"({"content":[{"text":"Done.","type":"text"}],"isError":false})";

TEST(LineServer, AnswersEachLine) {
  struct Case {
    const char* input;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {R"({"code":"1"})", {kDone}},
      {"1 + 1\r", {kDone}},
      {"\n   \n\t\n", {}},
      {"  exit  \nlog(1)", {}},
      {"quit", {}},
      {"EXIT", {}},
      {R"J(["log(1)"])J", {kDone}},
      {R"("a string")", {kDone}},
      {R"({"timeoutMs":5})",
       {R"({"content":[{"text":"code must be a string","type":"text"}],"isError":true})"}},
      {R"({"code":"1","timeoutMs":1.5})",
       {R"({"content":[{"text":"timeoutMs must be a positive integer","type":"text"}],"isError":true})"}},
      {R"({"code":"1","timeoutMs":-3})",
       {R"({"content":[{"text":"timeoutMs must be a positive integer","type":"text"}],"isError":true})"}},
      {R"({"code":"1","timeoutMs":"5"})",
       {R"({"content":[{"text":"timeoutMs must be a positive integer","type":"text"}],"isError":true})"}},
      {R"({"code":"1","timeoutMs":0})",
       {R"({"content":[{"text":"Expected nonempty code up to 4 MiB and timeoutMs 1–120000","type":"text"}],"isError":true})"}},
      {"let x = 5\nlog(x)\n",
       {kDone, R"({"content":[{"text":"5","type":"text"}],"isError":false})"}},
      {"\xff\xfe\nlog(2)",
       {R"({"content":[{"text":"stream did not contain valid UTF-8","type":"text"}],"isError":true})",
        R"({"content":[{"text":"2","type":"text"}],"isError":false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto served = serve_text(c.input, Mode::line);
    EXPECT_FALSE(served.failure);
    if (std::string(c.input) == "EXIT") {
      ASSERT_EQ(served.lines.size(), 1u);
      EXPECT_NE(served.lines[0].find("EXIT is not defined"), std::string::npos);
      continue;
    }
    EXPECT_EQ(served.lines, c.output);
  }
}

TEST(LineServer, TimedOutCellResetsTheRepl) {
  auto served = serve_text(
      "var kept = 1\n{\"code\":\"for(;;){}\",\"timeoutMs\":100}\nlog(typeof kept)\n", Mode::line);
  ASSERT_EQ(served.lines.size(), 3u);
  EXPECT_NE(served.lines[1].find("Cell timed out."), std::string::npos);
  EXPECT_EQ(served.lines[2], R"({"content":[{"text":"undefined","type":"text"}],"isError":false})");
  EXPECT_EQ(served.repls_made, 2);
  // Inside the cell, in the reset, and at the end of the input.
  EXPECT_EQ(served.closes, 3);
}

TEST(LineServer, NoReplBeforeTheFirstCell) {
  auto served = serve_text("\n{\"timeoutMs\":1}\n", Mode::line);
  EXPECT_EQ(served.repls_made, 0);
  EXPECT_EQ(served.closes, 0);
}

TEST(LineServer, OverlongLineIsRefusedAndSkipped) {
  std::string input = "log(" + std::string(kMaxLineBytes, '1') + ")\nlog('next')\n";
  auto served = serve_text(input, Mode::line);
  ASSERT_EQ(served.lines.size(), 2u);
  EXPECT_EQ(served.lines[0],
            R"({"content":[{"text":"input line exceeds 32 MiB","type":"text"}],"isError":true})");
  EXPECT_EQ(served.lines[1], R"({"content":[{"text":"next","type":"text"}],"isError":false})");
}

TEST(McpServer, AnswersEachMessage) {
  struct Case {
    std::string input;
    std::vector<std::string> output;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {}},
      {"exit", {R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
       {R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})"}},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vornalith_reset"}})",
       {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"REPL cleared.","type":"text"}]}})"}},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"other"}})",
       {R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"}},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
       {R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool","type":"text"}],"isError":true}})"}},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"vornalith_repl"}})",
       {R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"code must be a string","type":"text"}],"isError":true}})"}},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"vornalith_repl","arguments":{"code":"1","timeoutMs":120001}}})",
       {R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"Expected nonempty code up to 4 MiB and timeoutMs 1–120000","type":"text"}],"isError":true}})"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"vornalith_repl","arguments":{"code":"let v = 3"}}})"
       "\n"
       R"J({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"vornalith_repl","arguments":{"code":"log(v)"}}})J"
       "\n"
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"vornalith_reset","arguments":{}}})"
       "\n"
       R"J({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"vornalith_repl","arguments":{"code":"log(typeof v)"}}})J",
       {R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"Done.","type":"text"}],"isError":false}})",
        R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"3","type":"text"}],"isError":false}})",
        R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"REPL cleared.","type":"text"}]}})",
        R"({"id":10,"jsonrpc":"2.0","result":{"content":[{"text":"undefined","type":"text"}],"isError":false}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(serve_text(c.input, Mode::mcp).lines, c.output);
  }
}

TEST(McpServer, InitializeAndToolList) {
  auto served = serve_text(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      Mode::mcp);
  ASSERT_EQ(served.lines.size(), 2u);
  EXPECT_EQ(
      served.lines[0],
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"How to use the machines.","protocolVersion":"2025-06-18","serverInfo":{"name":"vornalith","version":"0.4.10"}}})");
  EXPECT_EQ(
      served.lines[1],
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"How to use the machines.","inputSchema":{"additionalProperties":false,"properties":{"code":{"maxLength":4194304,"minLength":1,"type":"string"},"timeoutMs":{"default":30000,"maximum":120000,"minimum":1,"type":"integer"}},"required":["code"],"type":"object"},"name":"vornalith_repl"},{"description":"Clear JavaScript state. Closes machine sessions; does not reset remote machines.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"vornalith_reset"}]}})");
}

TEST(McpServer, OverlongLineIsAParseError) {
  std::string input = std::string(kMaxLineBytes + 5, ' ') + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n";
  auto served = serve_text(input, Mode::mcp);
  ASSERT_EQ(served.lines.size(), 2u);
  EXPECT_EQ(served.lines[0],
            R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(served.lines[1], R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace vornalith::repl::server
