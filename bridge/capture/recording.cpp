#include "bridge/capture/recording.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "proto/json/utf8.hpp"

namespace vornalith::capture::recording {

namespace {

constexpr std::string_view kRecordingVar = "VORNALITH_TEST_RECORDING";
constexpr std::string_view kPauseVar = "VORNALITH_TEST_PAUSE_MS";
constexpr std::uint32_t kDefaultRateNum = 30;
constexpr std::uint32_t kDefaultRateDen = 1;
constexpr std::uint32_t kBlock = 16;

// An unsigned decimal with at most one leading "+".
template <class T>
Result<T> recording_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  T value{};
  if (digits.empty()) return Error("cannot parse integer from empty string");
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Error("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error("invalid digit found in string");
  }
  return value;
}

std::uint64_t recording_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

struct RecordingCache {
  std::mutex mutex;
  bool loaded = false;
  std::shared_ptr<const Recording> recording;
};

RecordingCache& recording_cache() {
  static RecordingCache cache;
  return cache;
}

}  // namespace

float blocks(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t width,
             std::uint32_t height, std::size_t stride_a, std::size_t stride_b) {
  std::uint32_t cols = (width + kBlock - 1) / kBlock;
  std::uint32_t rows = (height + kBlock - 1) / kBlock;
  if (cols == 0 || rows == 0) return 0.0f;
  std::vector<bool> changed(static_cast<std::size_t>(cols) * rows, false);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* ra = a + y * stride_a;
    const std::uint8_t* rb = b + y * stride_b;
    if (std::memcmp(ra, rb, width) == 0) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      if (ra[x] != rb[x]) changed[(y / kBlock) * cols + x / kBlock] = true;
    }
  }
  auto count = std::count(changed.begin(), changed.end(), true);
  return static_cast<float>(static_cast<double>(count) / (static_cast<double>(cols) * rows));
}

std::uint64_t stamp_value(std::uint64_t unix_ms, std::uint16_t number) {
  // A sum, not a bitwise combination: with a large clock the fields overlap, as the viewers that
  // read the stamp expect.
  return kStampMark + 256u * unix_ms + (std::uint64_t{1} << 40) * number;
}

void stamp(AVFrame& picture, std::uint16_t number) {
  std::uint64_t v = stamp_value(recording_unix_ms(), number);
  for (std::uint32_t k = 0; k < kStampBits; ++k) {
    std::uint8_t luma = (v >> k) & 1 ? kWhite : kBlack;
    for (std::uint32_t y = 0; y < kStampSquare; ++y) {
      std::memset(picture.data[0] + y * picture.linesize[0] + k * kStampSquare, luma, kStampSquare);
    }
  }
  // Neutral chroma under the strip, so the squares are pure black and white.
  for (std::uint32_t y = 0; y < kStampSquare / 2; ++y) {
    std::memset(picture.data[1] + y * picture.linesize[1], 128, kStampWidth);
  }
}

Result<std::shared_ptr<const Recording>> parse(std::string_view bytes) {
  std::size_t eol = bytes.find('\n');
  if (eol == std::string_view::npos) return Error("no YUV4MPEG2 header");
  std::string_view header = bytes.substr(0, eol);
  if (!utf8::valid(header)) return Error("invalid utf-8 sequence in the header");

  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    std::size_t sp = header.find(' ', at);
    fields.push_back(header.substr(at, sp == std::string_view::npos ? sp : sp - at));
    if (sp == std::string_view::npos) break;
    at = sp + 1;
  }
  if (fields.front() != "YUV4MPEG2") return Error("not a YUV4MPEG2 file");
  if (fields.size() < 2) return Error("unsupported size");

  std::uint32_t width = 0, height = 0;
  std::uint32_t num = kDefaultRateNum, den = kDefaultRateDen;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.empty()) continue;
    std::string_view value = f.substr(1);
    switch (f.front()) {
      case 'W': {
        auto n = recording_number<std::uint32_t>(value);
        if (!n) return n.error();
        width = n.value();
        break;
      }
      case 'H': {
        auto n = recording_number<std::uint32_t>(value);
        if (!n) return n.error();
        height = n.value();
        break;
      }
      case 'F': {
        std::size_t colon = value.find(':');
        if (colon == std::string_view::npos) return Error("frame rate");
        auto n = recording_number<std::uint32_t>(value.substr(0, colon));
        if (!n) return n.error();
        auto d = recording_number<std::uint32_t>(value.substr(colon + 1));
        if (!d) return d.error();
        num = n.value();
        den = d.value();
        break;
      }
      case 'C':
        if (!value.starts_with("420")) {
          return Error("only 8-bit 4:2:0 recordings play, not C" + std::string(value));
        }
        break;
      default:
        break;
    }
  }
  if (width % 2 != 0 || width < kStampWidth || height % 2 != 0 || height < kMinHeight) {
    return Error("unsupported size");
  }
  // A zero numerator or denominator leaves no usable frame interval.
  if (num == 0 || den == 0)
    return Error("unsupported frame rate F" + std::to_string(num) + ":" + std::to_string(den));

  auto rec = std::make_shared<Recording>();
  rec->width = width;
  rec->height = height;
  rec->interval = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::llround(1e9 * static_cast<double>(den) / static_cast<double>(num))));

  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const std::size_t chroma = luma / 4;
  const std::size_t payload = luma + 2 * chroma;
  std::vector<std::string_view> payloads;  // raw payload of each entry, for the change shares
  std::string_view previous;
  std::uint32_t records = 0;
  std::size_t at = eol + 1;
  while (at < bytes.size()) {
    std::size_t line_end = bytes.find('\n', at);
    if (line_end == std::string_view::npos) return Error("truncated frame header");
    if (!bytes.substr(at, line_end - at).starts_with("FRAME")) return Error("expected a frame");
    std::size_t data = line_end + 1;
    if (bytes.size() - data < payload) return Error("truncated frame");
    if (records == kMaxFrames) return Error("too many frames");
    std::uint16_t index = static_cast<std::uint16_t>(records);
    ++records;
    std::string_view body = bytes.substr(data, payload);
    if (!rec->frames.empty() && body == previous) {
      ++rec->frames.back().repeat;
    } else {
      auto pic = new_picture(AV_PIX_FMT_NV12, static_cast<int>(width), static_cast<int>(height));
      if (!pic) return pic.error();
      AVFrame& f = *pic.value();
      const auto* y_plane = reinterpret_cast<const std::uint8_t*>(body.data());
      const std::uint8_t* u_plane = y_plane + luma;
      const std::uint8_t* v_plane = u_plane + chroma;
      for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(f.data[0] + row * f.linesize[0], y_plane + row * width, width);
      }
      for (std::uint32_t row = 0; row < height / 2; ++row) {
        std::uint8_t* out = f.data[1] + row * f.linesize[1];
        for (std::uint32_t col = 0; col < width / 2; ++col) {
          out[2 * col] = u_plane[row * (width / 2) + col];
          out[2 * col + 1] = v_plane[row * (width / 2) + col];
        }
      }
      rec->frames.push_back(Entry{std::move(pic).value(), index, 1});
      payloads.push_back(body);
    }
    previous = body;
    at = data + payload;
  }
  if (rec->frames.empty()) return Error("no frames");

  const std::size_t n = rec->frames.size();
  const float stamp_share = static_cast<float>(static_cast<double>(kStampWidth) * kStampSquare /
                                               static_cast<double>(luma));
  rec->changes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto* before = reinterpret_cast<const std::uint8_t*>(payloads[(i + n - 1) % n].data());
    const auto* now = reinterpret_cast<const std::uint8_t*>(payloads[i].data());
    rec->changes[i] = blocks(before, now, width, height, width, width) + stamp_share;
  }
  return std::shared_ptr<const Recording>(std::move(rec));
}

Result<std::shared_ptr<const Recording>> get() {
  auto& cache = recording_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.loaded) return cache.recording;
  const char* path = std::getenv(std::string(kRecordingVar).c_str());
  if (!path) {
    cache.loaded = true;
    cache.recording = nullptr;
    return cache.recording;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    int code = errno;
    return base::os_error(code).context("read " + std::string(path));
  }
  auto parsed = parse(bytes);
  if (!parsed) return parsed.error();
  cache.loaded = true;
  cache.recording = parsed.value();
  return cache.recording;
}

namespace detail {
void forget_recording() {
  auto& cache = recording_cache();
  std::lock_guard lock(cache.mutex);
  cache.loaded = false;
  cache.recording = nullptr;
}
}  // namespace detail

namespace {

Result<std::uint64_t> recording_pause_ms() {
  const char* raw = std::getenv(std::string(kPauseVar).c_str());
  if (!raw) return std::uint64_t{0};
  std::string_view text(raw);
  if (!utf8::valid(text)) return std::uint64_t{0};
  return recording_number<std::uint64_t>(text);
}

void recording_send(const Recording& rec, std::size_t entry, FrameSender& sender,
                    PicturePool& pool) {
  auto copy = copy_picture(*rec.frames[entry].picture, pool);
  if (!copy) return;
  stamp(*copy.value(), rec.frames[entry].number);
  sender.try_send(VideoFrame{std::chrono::steady_clock::now(), std::move(copy).value(),
                             std::min(rec.changes[entry], 1.0f), false});
}

}  // namespace

Result<Schedule> schedule(const Recording& rec) {
  auto pause = recording_pause_ms();
  if (!pause) return pause.error();
  Schedule out;
  for (std::size_t i = 0; i < rec.frames.size(); ++i) {
    out.base.insert(out.base.end(), rec.frames[i].repeat, i);
  }
  double extra = std::round(static_cast<double>(pause.value()) * 1e6 /
                            static_cast<double>(rec.interval.count()));
  out.pause_slots = static_cast<std::uint64_t>(
      std::clamp(extra, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  return out;
}

Result<Stop> play(std::shared_ptr<const Recording> rec, FrameSender sender) {
  auto plan = schedule(*rec);
  if (!plan) return plan.error();
  return spawn_capture([rec = std::move(rec), plan = std::move(plan).value(),
                        sender = std::move(sender)](Running running) mutable {
    PicturePool pool(AV_PIX_FMT_NV12, static_cast<int>(rec->width), static_cast<int>(rec->height));
    auto start = std::chrono::steady_clock::now();
    if (!running.running()) return;
    std::size_t last = plan.at(0);
    recording_send(*rec, last, sender, pool);
    // Absolute deadlines keep the replay free of drift.
    for (std::uint64_t k = 1;; ++k) {
      if (!running.sleep_until(start + static_cast<std::int64_t>(k) * rec->interval)) return;
      std::size_t entry = plan.at(k);
      if (entry != last) recording_send(*rec, entry, sender, pool);
      last = entry;
    }
  });
}

}  // namespace vornalith::capture::recording
