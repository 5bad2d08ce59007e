#include "repl/repl.hpp"

#include <quickjs.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "proto/json/codec.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time_limit.hpp"
#include "rt/timer.hpp"

namespace vornalith::repl {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kScriptName = "eval_script";
constexpr const char* kPreludeName = "prelude";

// The deadline as nanoseconds of the steady clock, read by the interrupt handler on every check.
struct Deadline {
  std::atomic<Clock::rep> ticks{0};
  void set(Clock::time_point t) { ticks.store(t.time_since_epoch().count()); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(ticks.load())); }
  bool passed() const { return Clock::now() >= get(); }
};

// Where host calls in flight leave their answers for the cell's drain.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::string>> done;
  rt::Notify wake;

  void put(std::uint64_t id, std::string text) {
    {
      std::lock_guard lock(mutex);
      done.emplace_back(id, std::move(text));
    }
    wake.notify_one();
  }
  std::vector<std::pair<std::uint64_t, std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(done, {});
  }
};

std::string reply_text(const char* key, json::Value value) {
  json::Value::Object reply;
  reply.emplace(key, std::move(value));
  return json::Value(std::move(reply)).to_string();
}

// The host call behind one `__call` promise, bounded by the cell's deadline.
asio::awaitable<void> host_call(std::shared_ptr<Host> host, std::shared_ptr<Output> output,
                                std::shared_ptr<Answers> answers, std::uint64_t id,
                                std::string method, std::string arguments,
                                Clock::time_point deadline) {
  auto parsed = json::parse(arguments);
  if (!parsed.ok()) {
    answers->put(id, reply_text("error", "arguments are not JSON: " + parsed.error().text()));
    co_return;
  }
  auto left = deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  try {
    // GCC 12 destroys class temporaries of a co_await's full expression twice: the call is a
    // named object.
    auto call = host->call(std::move(method), std::move(parsed).value(), std::move(output));
    Result<json::Value> result = co_await rt::within(std::move(call), left);
    if (result.ok()) {
      answers->put(id, reply_text("value", std::move(result).value()));
    } else {
      answers->put(id, reply_text("error", result.error().joined()));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    answers->put(id, reply_text("error", std::string(kCallTimedOutText)));
  }
}

std::string to_std_string(JSContext* ctx, JSValueConst value) {
  size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, value);
  if (text == nullptr) {
    // Converting may throw (a toString that throws, or the memory limit): that error is dropped.
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "[value that cannot be shown]";
  }
  std::string out(text, length);
  JS_FreeCString(ctx, text);
  return out;
}

std::string string_property(JSContext* ctx, JSValueConst object, const char* name) {
  JSValue value = JS_GetPropertyStr(ctx, object, name);
  std::string out;
  if (JS_IsException(value)) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  } else if (JS_IsString(value)) {
    out = to_std_string(ctx, value);
  }
  JS_FreeValue(ctx, value);
  return out;
}

// A value that is no Error, as its JSON text where it has one, else as a string.
std::string diagnostic(JSContext* ctx, JSValueConst value) {
  if (JS_IsString(value)) return to_std_string(ctx, value);
  if (JS_IsObject(value) && !JS_IsFunction(ctx, value)) {
    JSValue text = JS_JSONStringify(ctx, value, JS_UNDEFINED, JS_UNDEFINED);
    if (JS_IsException(text)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (JS_IsString(text)) {
      std::string out = to_std_string(ctx, text);
      JS_FreeValue(ctx, text);
      return out;
    }
    JS_FreeValue(ctx, text);
  }
  return to_std_string(ctx, value);
}

// A caught exception: an Error as "Name: message" and its stack, anything else as above.
std::string render(JSContext* ctx, JSValueConst exception) {
  if (!JS_IsError(exception)) return "Uncaught " + diagnostic(ctx, exception);
  std::string text = to_std_string(ctx, exception);
  std::string stack = string_property(ctx, exception, "stack");
  while (!stack.empty() && stack.back() == '\n')
    stack.pop_back();
  if (!stack.empty()) text += "\n" + stack;
  return text;
}

// The message of a rejection reason.
std::string rejection_message(JSContext* ctx, JSValueConst reason) {
  if (JS_IsError(reason)) {
    JSValue message = JS_GetPropertyStr(ctx, reason, "message");
    if (JS_IsException(message)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    } else if (JS_IsString(message)) {
      std::string out = to_std_string(ctx, message);
      JS_FreeValue(ctx, message);
      return out;
    }
    JS_FreeValue(ctx, message);
  }
  return diagnostic(ctx, reason);
}

// How the work of one cell, or one step of it, ended.
enum class Ended { ok, late, broken };

}  // namespace

struct Repl::Impl {
  JSRuntime* runtime = nullptr;
  JSContext* context = nullptr;
  JSValue finish = JS_UNDEFINED;
  std::shared_ptr<Host> host;
  std::shared_ptr<Output> output = std::make_shared<Output>();
  Deadline deadline;
  asio::any_io_executor executor;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  // The resolve functions of the `__call` promises in flight, by call id.
  std::map<std::uint64_t, JSValue> calls;
  std::uint64_t next_call = 1;
  // The unhandled rejections of the running cell, by promise, while it runs.
  std::map<void*, std::pair<JSValue, std::string>> rejections;
  // Why the last drain broke.
  std::string broken;

  ~Impl() {
    if (context != nullptr) {
      for (auto& [id, resolve] : calls)
        JS_FreeValue(context, resolve);
      clear_rejections();
      JS_FreeValue(context, finish);
      JS_FreeContext(context);
    }
    if (runtime != nullptr) JS_FreeRuntime(runtime);
  }

  void clear_rejections() {
    for (auto& [key, entry] : rejections)
      JS_FreeValue(context, entry.first);
    rejections.clear();
  }

  bool memory_full() {
    JS_RunGC(runtime);
    JSMemoryUsage usage{};
    JS_ComputeMemoryUsage(runtime, &usage);
    return usage.malloc_size >= static_cast<std::int64_t>(kMemoryLeftInUse);
  }

  // Every entry into the engine starts here: QuickJS measures its stack from this point.
  void enter() { JS_UpdateStackTop(runtime); }

  static int interrupt(JSRuntime*, void* opaque) {
    return static_cast<Impl*>(opaque)->deadline.passed() ? 1 : 0;
  }

  static void track(JSContext*, JSValueConst promise, JSValueConst reason, bool handled,
                    void* opaque) {
    auto* self = static_cast<Impl*>(opaque);
    void* key = JS_VALUE_GET_PTR(promise);
    auto found = self->rejections.find(key);
    if (handled) {
      if (found != self->rejections.end()) {
        JS_FreeValue(self->context, found->second.first);
        self->rejections.erase(found);
      }
      return;
    }
    if (found != self->rejections.end()) return;
    self->rejections.emplace(key, std::make_pair(JS_DupValue(self->context, promise),
                                                 rejection_message(self->context, reason)));
  }

  // A promise that the runner itself awaited is handled.
  void handled(JSValueConst promise) {
    JS_PromiseMarkAsHandled(context, promise);
    auto found = rejections.find(JS_VALUE_GET_PTR(promise));
    if (found != rejections.end()) {
      JS_FreeValue(context, found->second.first);
      rejections.erase(found);
    }
  }

  static JSValue call_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* self = static_cast<Impl*>(JS_GetContextOpaque(ctx));
    if (argc < 2 || !JS_IsString(argv[0]) || !JS_IsString(argv[1]))
      return JS_ThrowTypeError(ctx, "__call takes a method name and a JSON text");
    std::string method = to_std_string(ctx, argv[0]);
    std::string arguments = to_std_string(ctx, argv[1]);
    JSValue resolving[2];
    JSValue promise = JS_NewPromiseCapability(ctx, resolving);
    if (JS_IsException(promise)) return promise;
    JS_FreeValue(ctx, resolving[1]);
    const std::uint64_t id = self->next_call++;
    self->calls.emplace(id, resolving[0]);
    rt::spawn(self->executor,
              host_call(self->host, self->output, self->answers, id, std::move(method),
                        std::move(arguments), self->deadline.get()));
    return promise;
  }

  static JSValue output_function(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
    auto* self = static_cast<Impl*>(JS_GetContextOpaque(ctx));
    if (argc < 1 || !JS_IsString(argv[0]))
      return JS_ThrowTypeError(ctx, "__output takes the JSON text of one item");
    auto item = json::parse(to_std_string(ctx, argv[0]));
    if (!item.ok()) return JS_ThrowPlainError(ctx, "%s", item.error().text().c_str());
    if (auto refused = self->output->emit(std::move(item).value()); refused)
      return JS_ThrowPlainError(ctx, "%s", refused->joined().c_str());
    return JS_UNDEFINED;
  }

  // Resolves the `__call` promises whose host calls have answered.
  void settle_answers() {
    for (auto& [id, text] : answers->take()) {
      auto found = calls.find(id);
      if (found == calls.end()) continue;
      enter();
      JSValue value = JS_NewStringLen(context, text.data(), text.size());
      JSValue result = JS_Call(context, found->second, JS_UNDEFINED, 1, &value);
      if (JS_IsException(result)) JS_FreeValue(context, JS_GetException(context));
      JS_FreeValue(context, result);
      JS_FreeValue(context, value);
      JS_FreeValue(context, found->second);
      calls.erase(found);
    }
  }

  // Waits for a host call to answer, until the deadline; false when it passed first.
  asio::awaitable<bool> wait_for_answer() {
    auto left = deadline.get() - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    try {
      auto woken = answers->wake.notified();
      co_await rt::within(std::move(woken), left);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::timed_out) throw;
      co_return false;
    }
    co_return true;
  }

  // Runs promise jobs and resolves host calls until nothing is left, or until `until` (when
  // given) has settled.
  asio::awaitable<Ended> drain(std::optional<JSValueConst> until = std::nullopt) {
    for (;;) {
      settle_answers();
      if (deadline.passed()) co_return Ended::late;
      if (JS_IsJobPending(runtime)) {
        enter();
        JSContext* job_context = nullptr;
        if (JS_ExecutePendingJob(runtime, &job_context) < 0) {
          JSValue thrown = JS_GetException(job_context != nullptr ? job_context : context);
          broken = "JavaScript job failed: " + diagnostic(context, thrown);
          JS_FreeValue(context, thrown);
          co_return Ended::broken;
        }
        continue;
      }
      if (until && JS_PromiseState(context, *until) != JS_PROMISE_PENDING) co_return Ended::ok;
      if (!calls.empty()) {
        if (!co_await wait_for_answer()) co_return Ended::late;
        continue;
      }
      if (!until) co_return Ended::ok;
      // A promise that nothing can settle any more: it stays pending until the deadline.
      auto left = deadline.get() - Clock::now();
      if (left > Clock::duration::zero()) co_await rt::sleep_until(deadline.get());
      co_return Ended::late;
    }
  }

  // Awaits `promise` (consumed): its settled value, or its rejection as `rejected`.
  asio::awaitable<Ended> settle(JSValue promise, JSValue& value, bool& rejected) {
    Ended ended = co_await drain(promise);
    if (ended == Ended::ok) {
      handled(promise);
      rejected = JS_PromiseState(context, promise) == JS_PROMISE_REJECTED;
      value = JS_PromiseResult(context, promise);
    }
    JS_FreeValue(context, promise);
    co_return ended;
  }

  struct Work {
    Ended ended = Ended::ok;
    std::optional<std::string> error;
  };

  asio::awaitable<Work> run_cell(const std::string& code) {
    Work work;
    enter();
    JSValue evaluated = JS_Eval(context, code.c_str(), code.size(), kScriptName,
                                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_ASYNC);
    if (JS_IsException(evaluated)) {
      JSValue thrown = JS_GetException(context);
      work.error = render(context, thrown);
      JS_FreeValue(context, thrown);
    } else if (JS_IsPromise(evaluated)) {
      JSValue value = JS_UNDEFINED;
      bool rejected = false;
      work.ended = co_await settle(evaluated, value, rejected);
      if (work.ended != Ended::ok) co_return work;
      if (rejected) work.error = render(context, value);
      JS_FreeValue(context, value);
    } else {
      JS_FreeValue(context, evaluated);
    }
    if (work.ended = co_await drain(); work.ended != Ended::ok) co_return work;

    std::optional<std::string> finish_text;
    enter();
    JSValue finished = JS_Call(context, finish, JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(finished)) {
      JSValue thrown = JS_GetException(context);
      finish_text = render(context, thrown);
      JS_FreeValue(context, thrown);
    } else {
      JSValue value = finished;
      bool rejected = false;
      if (JS_IsPromise(finished)) {
        value = JS_UNDEFINED;
        work.ended = co_await settle(finished, value, rejected);
        if (work.ended != Ended::ok) co_return work;
      }
      if (rejected) {
        finish_text = render(context, value);
      } else if (JS_IsString(value)) {
        finish_text = to_std_string(context, value);
      }
      JS_FreeValue(context, value);
    }
    if (work.ended = co_await drain(); work.ended != Ended::ok) co_return work;
    // Finish text that no longer fits is dropped without a word.
    if (finish_text) (void)output->emit(text_item(std::move(*finish_text)));
    co_return work;
  }
};

Repl::Repl(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Repl::~Repl() = default;

asio::awaitable<Result<std::unique_ptr<Repl>>> Repl::create(std::shared_ptr<Host> host,
                                                            std::string prelude) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->executor = co_await asio::this_coro::executor;
  impl->deadline.set(Clock::now() + kPreludeTimeLimit);

  impl->runtime = JS_NewRuntime();
  if (impl->runtime == nullptr) co_return Error("could not create the JavaScript runtime");
  JS_SetMemoryLimit(impl->runtime, kMemoryLimit);
  JS_SetMaxStackSize(impl->runtime, kStackLimit);
  JS_SetInterruptHandler(impl->runtime, &Impl::interrupt, impl.get());
  impl->enter();
  impl->context = JS_NewContext(impl->runtime);
  if (impl->context == nullptr) co_return Error("could not create the JavaScript context");
  JS_SetContextOpaque(impl->context, impl.get());

  JSContext* ctx = impl->context;
  JSValue global = JS_GetGlobalObject(ctx);
  JS_SetPropertyStr(ctx, global, "__call", JS_NewCFunction(ctx, &Impl::call_function, "__call", 2));
  JS_SetPropertyStr(ctx, global, "__output",
                    JS_NewCFunction(ctx, &Impl::output_function, "__output", 1));
  JS_FreeValue(ctx, global);

  JSValue finish = JS_Eval(ctx, prelude.c_str(), prelude.size(), kPreludeName,
                           JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(finish)) {
    JSValue thrown = JS_GetException(ctx);
    Error failed(render(ctx, thrown));
    JS_FreeValue(ctx, thrown);
    co_return failed;
  }
  if (!JS_IsFunction(ctx, finish)) {
    JS_FreeValue(ctx, finish);
    co_return Error("the prelude yielded no function");
  }
  impl->finish = finish;
  co_return std::unique_ptr<Repl>(new Repl(std::move(impl)));
}

asio::awaitable<json::Value> Repl::execute(std::string code, std::uint64_t timeout_ms) {
  Impl& r = *impl_;
  const bool blank = code.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  if (code.size() > kMaxCodeBytes || blank || timeout_ms < 1 || timeout_ms > kMaxTimeoutMs) {
    json::Value::Object result;
    result.emplace("content", json::Value::Array{text_item(std::string(kBadCellText))});
    result.emplace("isError", true);
    co_return json::Value(std::move(result));
  }
  r.deadline.set(Clock::now() + std::chrono::milliseconds(timeout_ms));
  r.broken.clear();
  JS_SetHostPromiseRejectionTracker(r.runtime, &Impl::track, &r);

  Impl::Work work = co_await r.run_cell(code);

  JS_SetHostPromiseRejectionTracker(r.runtime, nullptr, nullptr);
  std::optional<std::string> rejection;
  if (!r.rejections.empty()) rejection = r.rejections.begin()->second.second;
  r.clear_rejections();

  std::optional<std::string> error;
  bool reset = false;
  if (work.ended == Ended::late || r.deadline.passed()) {
    error = std::string(kTimedOutText);
    reset = true;
  } else if (work.ended == Ended::broken) {
    error = r.broken;
    reset = true;
  } else if (work.error) {
    error = std::move(work.error);
    if (r.memory_full()) {
      *error += kMemoryFullText;
      reset = true;
    }
  } else if (rejection) {
    error = "Unhandled promise rejection: " + *rejection;
  }
  if (reset) co_await r.host->close();

  std::vector<json::Value> items = r.output->take();
  if (error) {
    std::size_t used = 0;
    for (const auto& item : items)
      used += Output::text_size(item);
    std::size_t n = used >= kMaxTextBytes ? 0 : std::min(kMaxTextBytes - used, error->size());
    // Never half of a character: back up over continuation bytes.
    while (n > 0 && n < error->size() && (static_cast<unsigned char>((*error)[n]) & 0xC0) == 0x80)
      --n;
    if (n > 0) items.push_back(text_item(error->substr(0, n)));
  }
  if (items.empty()) items.push_back(text_item("Done."));
  json::Value::Object result;
  result.emplace("content", json::Value::Array(std::move(items)));
  result.emplace("isError", error.has_value());
  result.emplace("reset", reset);
  co_return json::Value(std::move(result));
}

asio::awaitable<void> Repl::close() {
  co_await impl_->host->close();
}

}  // namespace vornalith::repl
