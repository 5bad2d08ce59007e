// The machine host's dispatcher: each guest operation carried out with the machine primitives.
#include <algorithm>
#include <limits>
#include <utility>

#include "kest/desktop_source.hpp"
#include "kest/repl/host.hpp"
#include "proto/base64.hpp"
#include "proto/json/codec.hpp"
#include "rt/timer.hpp"

namespace vornalith::kest::repl {

namespace asio = boost::asio;
using json::Value;
using Kind = json::Value::Kind;

namespace {

const Value kNull;

const Value& positional(const Value::Array& a, std::size_t i) {
  return i < a.size() ? a[i] : kNull;
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  if (found == nullptr || found->kind() != Kind::string) return nullptr;
  return &found->string();
}

// A JSON integer as a signed 64-bit value; none for anything else.
std::optional<std::int64_t> integer(const Value& value) {
  if (value.kind() == Kind::i64) return value.i64();
  if (value.kind() == Kind::u64 &&
      value.u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value.u64());
  return std::nullopt;
}

std::int32_t scroll_lines(const Value& value) {
  std::int64_t lines = integer(value).value_or(0);
  return static_cast<std::int32_t>(std::clamp(lines, -kMaxScrollLines, kMaxScrollLines));
}

Result<Value> payload_json(const std::vector<std::uint8_t>& bytes) {
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed.ok()) return Error(parsed.error().text());
  return std::move(parsed).value();
}

asio::awaitable<Result<Value>> describe(Machine& machine) {
  Action wanted = action::Describe{};
  auto answer = co_await machine.connection().request(std::move(wanted));
  if (auto* failed = std::get_if<RequestError>(&answer)) co_return failed->error;
  co_return payload_json(std::get<Reply>(answer).bytes);
}

}  // namespace

asio::awaitable<Result<Value>> Host::call(std::string method, Value args,
                                          std::shared_ptr<vornalith::repl::Output> output) {
  if (method == "state") {
    auto listed = co_await list(desktops_);
    if (!listed.ok()) co_return listed.error();
    Value::Array machines;
    for (const auto& desktop : listed.value())
      machines.push_back(json::to_value(desktop));
    Value::Object state;
    state.emplace("machines", std::move(machines));
    co_return Value(std::move(state));
  }
  if (method == "connect") co_return co_await connect(args);
  if (method == "remember" || method == "recall") co_return Value(nullptr);
  if (method == "wait") {
    const Value* list = args.find("args");
    const Value& ms =
        list != nullptr && list->kind() == Kind::array ? positional(list->array(), 0) : kNull;
    auto wait = integer(ms);
    if (!wait || *wait < 0) co_return Error("wait takes milliseconds");
    if (static_cast<std::uint64_t>(*wait) > kMaxWaitMs)
      co_return Error("wait at most 60 seconds at a time");
    if (*wait > 0) co_await rt::sleep_for(std::chrono::milliseconds(*wait));
    co_return Value(nullptr);
  }
  co_return co_await operate(method, args, std::move(output));
}

asio::awaitable<Result<Value>> Host::connect(const Value& args) {
  const std::string* target = string_member(args, "target");
  if (target == nullptr) co_return Error("missing machine target");
  auto listed = co_await list(desktops_);
  if (!listed.ok()) co_return listed.error();
  auto chosen = select_desktop(std::move(listed).value(), *target);
  if (!chosen.ok()) co_return chosen.error();
  const Desktop desktop = chosen.value();

  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& entry = machines_[desktop.id];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  std::shared_ptr<Machine> machine;
  {
    // One connect at a time per desktop; the others wait and share its machine.
    auto permit = co_await slot->init.acquire();
    {
      std::lock_guard lock(slot->mutex);
      machine = slot->machine;
    }
    if (!machine) {
      auto opened = co_await Connection::open(desktops_, desktop.id, relay_);
      if (!opened.ok()) co_return opened.error();
      machine = std::make_shared<Machine>(std::move(opened).value());
      std::lock_guard lock(slot->mutex);
      slot->machine = machine;
    }
  }
  if (machine->ended())
    co_return Error("machine session ended; close this handle before reconnecting");
  Result<Value> state = Error("");
  {
    auto permit = co_await machine->lock().acquire();
    state = co_await describe(*machine);
  }
  if (!state.ok()) co_return state.error().context("read the machine's state");
  const Desktop& record = machine->connection().desktop();
  Value::Object handle;
  handle.emplace("id", record.id);
  handle.emplace("name", record.name);
  handle.emplace("os", record.os);
  handle.emplace("session", machine->connection().id());
  handle.emplace("state", std::move(state).value());
  co_return Value(std::move(handle));
}

asio::awaitable<Result<Value>> Host::operate(const std::string& method, const Value& args,
                                             std::shared_ptr<vornalith::repl::Output> output) {
  const std::string* id = string_member(args, "id");
  if (id == nullptr) co_return Error("missing machine id");
  std::shared_ptr<Machine> machine;
  {
    std::lock_guard lock(mutex_);
    auto found = machines_.find(*id);
    if (found != machines_.end()) {
      std::lock_guard slot_lock(found->second->mutex);
      machine = found->second->machine;
    }
  }
  if (!machine) co_return Error("machine handle is closed");
  const std::string* session = string_member(args, "session");
  if (session == nullptr || *session != machine->connection().id())
    co_return Error("machine handle belongs to an ended session");

  auto permit = co_await machine->lock().acquire();
  if (method == "close") {
    machine->mark_ended();
    co_await machine->connection().shutdown();
    machine->connection().session().close();
    std::lock_guard lock(mutex_);
    auto found = machines_.find(*id);
    if (found != machines_.end()) {
      std::lock_guard slot_lock(found->second->mutex);
      if (found->second->machine == machine) machines_.erase(found);
    }
    co_return Value(nullptr);
  }
  if (machine->ended())
    co_return Error("session outcome is unknown; close and reconnect before observing");
  const Value* list = args.find("args");
  static const Value::Array kNoArguments;
  const Value::Array& a =
      list != nullptr && list->kind() == Kind::array ? list->array() : kNoArguments;
  co_return co_await machine_call(method, *id, *machine, a, output);
}

asio::awaitable<Result<Value>> Host::machine_call(
    const std::string& method, const std::string& id, Machine& machine, const Value::Array& a,
    const std::shared_ptr<vornalith::repl::Output>& output) {
  const std::string& name = machine.connection().desktop().name;
  if (method == "describe") co_return co_await describe(machine);

  if (method == "elements") {
    const Value& options = positional(a, 0);
    const Value* app = options.find("app");
    const Value* menus = options.find("menus");
    Value::Object request;
    request.emplace("type", "tree");
    request.emplace("app", app ? *app : Value(nullptr));
    request.emplace("menus", menus ? *menus : Value(nullptr));
    request.emplace("limit", kTreeLimit);
    Value tree(std::move(request));
    co_return co_await machine.accessibility(std::move(tree));
  }
  if (method == "apps") {
    Value::Object request;
    request.emplace("type", "apps");
    Value apps_request(std::move(request));
    auto answer = co_await machine.accessibility(std::move(apps_request));
    if (!answer.ok()) co_return answer.error();
    if (answer.value().kind() != Kind::object)
      co_return Error("the desktop's apps answer is no object");
    const Value* apps = answer.value().find("apps");
    co_return apps ? *apps : Value(nullptr);
  }
  if (method == "act") {
    const Value& options = positional(a, 2);
    if (!options.is_null() && options.kind() != Kind::object)
      co_return Error("act takes an object of options");
    Value request = options.is_null() ? Value(Value::Object{}) : options;
    request.object()["type"] = "act";
    request.object()["ref"] = positional(a, 0);
    request.object()["action"] = positional(a, 1);
    auto answer = co_await machine.accessibility(std::move(request));
    if (!answer.ok()) co_return answer.error();
    co_return Value(nullptr);
  }
  if (method == "paste") {
    Value::Object request;
    request.emplace("type", "paste");
    request.emplace("text", positional(a, 0));
    Value paste_request(std::move(request));
    auto answer = co_await machine.accessibility(std::move(paste_request));
    if (!answer.ok()) co_return answer.error();
    co_return Value(nullptr);
  }
  if (method == "open") {
    const Value& target = positional(a, 0);
    if (target.kind() != Kind::string)
      co_return Error("open takes a URL, a path or an application");
    Action wanted = action::Open{target.string()};
    auto answer = co_await machine.connection().request(std::move(wanted));
    if (auto* failed = std::get_if<RequestError>(&answer)) co_return failed->error;
    co_return Value(nullptr);
  }
  if (method == "screenshot") {
    auto region = read_region(positional(a, 0));
    if (!region.ok()) co_return region.error();
    auto shot = co_await machine.capture(region.value());
    if (!shot.ok()) co_return shot.error();
    const bridge::Capture& capture = shot.value().capture;
    auto refused = output->emit(vornalith::repl::text_item(name + " (" + id + "): screenshot " +
                                                           std::to_string(capture.width) + "x" +
                                                           std::to_string(capture.height)));
    if (refused) co_return *refused;
    Value::Object image;
    image.emplace("type", "image");
    image.emplace("mimeType", "image/png");
    image.emplace("data", base64_encode(shot.value().png));
    if (auto full = output->emit(std::move(image)); full) co_return *full;
    Value::Object result;
    result.emplace("machineId", id);
    result.emplace("machineName", name);
    result.emplace("session", machine.connection().id());
    result.emplace("width", capture.width);
    result.emplace("height", capture.height);
    result.emplace("capture", json::to_value(capture));
    if (capture.region && capture.region->width > 0) {
      result["x"] = capture.region->x;
      result["y"] = capture.region->y;
      result["width"] = capture.region->width;
      result["height"] = capture.region->height;
      result["scale"] = static_cast<double>(capture.width) / capture.region->width;
    }
    co_return Value(std::move(result));
  }
  if (method == "text") {
    auto region = read_region(positional(a, 0));
    if (!region.ok()) co_return region.error();
    auto read = co_await machine.read(region.value(), false);
    if (!read.ok()) co_return read.error();
    const bridge::Capture& capture = read.value().capture;
    if (!capture.region) co_return Error("the machine read no region");
    if (capture.region->width == 0) co_return line_objects({}, *capture.region, 1.0);
    const double scale = static_cast<double>(capture.width) / capture.region->width;
    co_return line_objects(read.value().lines, *capture.region, scale);
  }

  std::vector<Input> events;
  if (method == "move" || method == "click" || method == "drag" || method == "scroll") {
    auto at = machine.at(positional(a, 0));
    if (!at.ok()) co_return at.error();
    if (method == "move") {
      events = move_events(at.value());
    } else if (method == "click") {
      auto button = json::from_value<Button>(positional(a, 1));
      if (!button.ok()) co_return Error(button.error().text());
      const Value& count_value = positional(a, 2);
      std::uint64_t count = count_value.kind() == Kind::u64 ? count_value.u64() : 1;
      events = click_events(at.value(), button.value(), count);
    } else if (method == "drag") {
      auto to = machine.at(positional(a, 1));
      if (!to.ok()) co_return to.error();
      events = drag_events(at.value(), to.value());
    } else {
      events =
          scroll_events(at.value(), scroll_lines(positional(a, 1)), scroll_lines(positional(a, 2)));
    }
  } else if (method == "key") {
    auto keys = json::from_value<std::vector<std::string>>(positional(a, 0));
    if (!keys.ok()) co_return Error(keys.error().text()).context("key takes key names");
    events = key_events(keys.value());
  } else if (method == "type") {
    const Value& text = positional(a, 0);
    if (text.kind() != Kind::string) co_return Error("type takes text");
    events = type_events(text.string());
  } else {
    co_return Error("unknown computer-use operation " + method);
  }
  auto failed = co_await machine.input(std::move(events));
  if (failed) co_return *failed;
  co_return Value(nullptr);
}

}  // namespace vornalith::kest::repl
