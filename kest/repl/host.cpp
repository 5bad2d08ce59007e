#include "kest/repl/host.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "proto/base64.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::kest::repl {

namespace asio = boost::asio;

namespace {

// The two forms a point is read from: {"x", "y"} or [x, y].
struct PointRecord {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The payload of a "text" reply.
struct ReadPayload {
  std::vector<bridge::Line> lines;
  std::optional<std::string> png;
};

}  // namespace
}  // namespace vornalith::kest::repl

namespace vornalith {

template <>
struct json::Codec<kest::repl::PointRecord> : json::Record<kest::repl::PointRecord> {
  static constexpr std::string_view kExpecting = "struct Point";
  static constexpr json::Field kFields[] = {
      json::field<&kest::repl::PointRecord::x>("x"),
      json::field<&kest::repl::PointRecord::y>("y"),
  };
};

template <>
struct json::Codec<kest::repl::ReadPayload> : json::Record<kest::repl::ReadPayload> {
  static constexpr std::string_view kExpecting = "struct Read";
  static constexpr json::Field kFields[] = {
      json::field<&kest::repl::ReadPayload::lines>("lines"),
      json::field<&kest::repl::ReadPayload::png>("png", json::kOmitWhenAbsent),
  };
};

}  // namespace vornalith

namespace vornalith::kest::repl {

namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, IHDR length and type, width and height.
constexpr std::size_t kPngHeaderBytes = 24;

std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (value >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::string chain(const Error& error) {
  return error.joined();
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png) {
  if (png.size() < kPngHeaderBytes ||
      !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin()))
    return Error("the picture is no PNG");
  if (big_endian(png.subspan(8, 4)) != 13 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' ||
      png[15] != 'R')
    return Error("the PNG has no header chunk");
  return std::make_pair(big_endian(png.subspan(16, 4)), big_endian(png.subspan(20, 4)));
}

Result<Point> read_point(const json::Value& value) {
  auto read = json::from_value<PointRecord>(value);
  if (!read.ok()) return Error(read.error().text()).context("expected a point {x, y}");
  return Point{read.value().x, read.value().y};
}

Result<std::optional<bridge::Region>> read_region(const json::Value& value) {
  if (value.is_null()) return std::optional<bridge::Region>();
  auto read = json::from_value<bridge::Region>(value);
  if (!read.ok())
    return Error(read.error().text()).context("expected a region {x, y, width, height}");
  return std::optional<bridge::Region>(read.value());
}

// Events are appended one by one: GCC 12 sees uninitialised strings in the variant when a list
// of them is brace-initialised.
std::vector<Input> move_events(Point p) {
  std::vector<Input> events;
  events.emplace_back(input::Move{p.x, p.y});
  return events;
}

std::vector<Input> scroll_events(Point p, std::int32_t dx, std::int32_t dy) {
  std::vector<Input> events = move_events(p);
  events.emplace_back(input::Scroll{dx, dy});
  return events;
}

std::vector<Input> type_events(std::string text) {
  std::vector<Input> events;
  events.emplace_back(input::Text{std::move(text)});
  return events;
}

std::vector<Input> key_events(const std::vector<std::string>& keys) {
  std::vector<Input> events;
  for (const auto& key : keys)
    events.emplace_back(input::Key{key, true});
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    events.emplace_back(input::Key{*key, false});
  return events;
}

std::vector<Input> click_events(Point p, Button button, std::uint64_t count) {
  std::vector<Input> events = move_events(p);
  // Counts that could not be sent anyway stop growing the list: the limit refuses them.
  for (std::uint64_t i = 0; i < count && events.size() <= kMaxInputEvents; ++i) {
    events.emplace_back(input::Button{button, true});
    events.emplace_back(input::Button{button, false});
  }
  return events;
}

std::vector<Input> drag_events(Point from, Point to) {
  std::vector<Input> events = move_events(from);
  events.emplace_back(input::Button{Button::kLeft, true});
  for (std::int32_t i = 1; i <= kDragSteps; ++i) {
    events.emplace_back(input::Move{from.x + (to.x - from.x) * i / kDragSteps,
                                    from.y + (to.y - from.y) * i / kDragSteps});
  }
  events.emplace_back(input::Button{Button::kLeft, false});
  return events;
}

json::Value line_objects(const std::vector<bridge::Line>& lines, const bridge::Region& region,
                         double scale) {
  json::Value::Array out;
  for (const auto& line : lines) {
    json::Value::Object item;
    item.emplace("text", line.text);
    item.emplace("x", static_cast<std::int64_t>(region.x) + saturate(std::round(line.x / scale)));
    item.emplace("y", static_cast<std::int64_t>(region.y) + saturate(std::round(line.y / scale)));
    item.emplace("width", std::round(line.width / scale));
    item.emplace("height", std::round(line.height / scale));
    out.emplace_back(std::move(item));
  }
  return out;
}

std::optional<bridge::Screen> Machine::screen() const {
  std::lock_guard lock(screen_mutex_);
  return screen_;
}

void Machine::end() {
  ended_.store(true);
  connection_->session().close();
}

Result<Point> Machine::at(const json::Value& value) const {
  auto point = read_point(value);
  if (!point.ok()) return point.error();
  auto screen = this->screen();
  if (!screen) return Error("Take a screenshot before using points");
  const Point p = point.value();
  if (p.x < 0 || p.y < 0 || static_cast<std::uint32_t>(p.x) >= screen->width ||
      static_cast<std::uint32_t>(p.y) >= screen->height)
    return Error("(" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                 ") is outside the latest screenshot");
  return p;
}

std::optional<Error> Machine::observe(std::span<const std::uint8_t> png,
                                      const bridge::Capture& capture) {
  auto size = png_size(png);
  if (!size.ok()) return size.error();
  const bool matches =
      size.value().first == capture.width && size.value().second == capture.height &&
      (capture.region ||
       (capture.width == capture.screen.width && capture.height == capture.screen.height));
  if (!matches) return Error("screenshot geometry does not match its pixels");
  std::lock_guard lock(screen_mutex_);
  screen_ = capture.screen;
  return std::nullopt;
}

asio::awaitable<Result<Shot>> Machine::capture(std::optional<bridge::Region> region) {
  // GCC 12 destroys class temporaries of a co_await's full expression twice: every argument is
  // a named object.
  Action wanted = action::Screenshot{region};
  auto answer = co_await connection_->request(std::move(wanted));
  if (auto* failed = std::get_if<RequestError>(&answer)) co_return failed->error;
  Reply reply = std::get<Reply>(std::move(answer));
  if (!reply.capture) co_return Error("capture metadata missing");
  if (auto refused = observe(reply.bytes, *reply.capture); refused) co_return *refused;
  co_return Shot{std::move(reply.bytes), *reply.capture};
}

asio::awaitable<Result<TextRead>> Machine::read(std::optional<bridge::Region> region, bool image) {
  Action wanted = action::Text{region, image};
  auto answer = co_await connection_->request(std::move(wanted));
  if (auto* failed = std::get_if<RequestError>(&answer)) co_return failed->error;
  Reply reply = std::get<Reply>(std::move(answer));
  if (!reply.capture) co_return Error("capture metadata missing");
  auto payload = json::from_bytes<ReadPayload>(reply.bytes);
  if (!payload.ok()) co_return Error(payload.error().text()).context("read the machine's text");
  TextRead read{std::move(payload.value().lines), *reply.capture, false};
  if (!payload.value().png) {
    if (image) co_return Error("the machine sent no image");
    co_return read;
  }
  auto decoded = base64_decode(*payload.value().png);
  if (auto* fault = std::get_if<std::string>(&decoded)) co_return Error(std::move(*fault));
  if (auto refused = observe(std::get<std::vector<std::uint8_t>>(decoded), read.capture); refused)
    co_return *refused;
  read.pictured = true;
  co_return read;
}

asio::awaitable<std::optional<Error>> Machine::input(std::vector<Input> events) {
  if (events.size() > kMaxInputEvents) co_return Error("expected at most 256 input events");
  Action wanted = action::Input{std::move(events), screen(), true};
  auto answer = co_await connection_->request(std::move(wanted));
  auto* failed = std::get_if<RequestError>(&answer);
  if (failed == nullptr) co_return std::nullopt;
  if (failed->remote)
    co_return Error("input failed; take a fresh screenshot before deciding whether to retry: " +
                    chain(failed->error));
  // Nobody knows whether the events went in: the machine can't be trusted until reconnected.
  end();
  co_return Error("input failed; outcome may be unknown; close and reconnect before observing: " +
                  chain(failed->error));
}

asio::awaitable<Result<json::Value>> Machine::accessibility(json::Value request) {
  Action wanted = action::Accessibility{std::move(request)};
  auto answer = co_await connection_->request(std::move(wanted));
  if (auto* failed = std::get_if<RequestError>(&answer)) co_return failed->error;
  const auto& bytes = std::get<Reply>(answer).bytes;
  auto parsed =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed.ok()) co_return Error(parsed.error().text());
  co_return std::move(parsed).value();
}

asio::awaitable<void> Host::close() {
  std::map<std::string, std::shared_ptr<Slot>> machines;
  {
    std::lock_guard lock(mutex_);
    machines = std::exchange(machines_, {});
  }
  for (auto& [id, slot] : machines) {
    std::shared_ptr<Machine> machine;
    {
      std::lock_guard lock(slot->mutex);
      machine = slot->machine;
    }
    if (machine) machine->end();
  }
  co_return;
}

}  // namespace vornalith::kest::repl
