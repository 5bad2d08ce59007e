// A host for the runtime's and the servers' tests, with a small prelude that exposes its calls.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/json/value.hpp"
#include "repl/repl.hpp"
#include "rt/runtime.hpp"
#include "rt/timer.hpp"

namespace vornalith::repl::testing {

// Methods: "echo" returns its arguments; "fail" fails with a chain; "sleep" {"ms"} sleeps;
// "image" {"bytes"} emits an image item of that many data bytes; "log" records the method order.
class TestHost : public Host {
 public:
  boost::asio::awaitable<Result<json::Value>> call(std::string method, json::Value args,
                                                   std::shared_ptr<Output> output) override {
    calls_.fetch_add(1);
    if (method == "echo") co_return args;
    if (method == "fail") co_return Error("refused", {"because"});
    if (method == "sleep") {
      const json::Value* ms = args.find("ms");
      co_await rt::sleep_for(std::chrono::milliseconds(ms ? ms->u64() : 0));
      co_return json::Value(nullptr);
    }
    if (method == "image") {
      const json::Value* bytes = args.find("bytes");
      json::Value::Object item;
      item.emplace("type", "image");
      item.emplace("mimeType", "image/png");
      item.emplace("data", std::string(bytes ? bytes->u64() : 4, 'A'));
      if (auto refused = output->emit(std::move(item)); refused) co_return *refused;
      co_return json::Value(nullptr);
    }
    co_return Error("unknown method " + method);
  }
  boost::asio::awaitable<void> close() override {
    closes_.fetch_add(1);
    co_return;
  }

  int closes() const { return closes_.load(); }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> closes_{0};
  std::atomic<int> calls_{0};
};

// `host(method, args)` awaits the host's answer ({"value"} or {"error"}, parsed); `log(value)`
// writes a text item; `image(bytes)` asks the host for an image item. The finish function
// returns globalThis.finishText.
inline constexpr std::string_view kTestPrelude = R"JS(
const call = globalThis.__call, output = globalThis.__output;
delete globalThis.__call;
delete globalThis.__output;
globalThis.host = async (method, args) => JSON.parse(await call(method, JSON.stringify(args ?? {})));
globalThis.rawCall = call;
globalThis.log = (value) => output(JSON.stringify({type: "text", text: typeof value === "string" ? value : JSON.stringify(value)}));
globalThis.emit = output;
(async () => globalThis.finishText)
)JS";

inline boost::asio::awaitable<std::unique_ptr<Repl>> make_repl(std::shared_ptr<TestHost> host) {
  std::shared_ptr<Host> shared = host;
  std::string prelude(kTestPrelude);
  auto made = co_await Repl::create(std::move(shared), std::move(prelude));
  if (!made.ok()) throw std::runtime_error(made.error().joined());
  co_return std::move(made).value();
}

// The texts of a result's content items, joined by line feeds.
inline std::string texts(const json::Value& result) {
  std::string out;
  for (const auto& item : result.find("content")->array()) {
    const json::Value* text = item.find("text");
    if (text == nullptr) continue;
    if (!out.empty()) out.push_back('\n');
    out += text->string();
  }
  return out;
}

inline bool is_error(const json::Value& result) {
  return result.find("isError")->boolean();
}
inline bool is_reset(const json::Value& result) {
  const json::Value* reset = result.find("reset");
  return reset != nullptr && reset->boolean();
}

}  // namespace vornalith::repl::testing
