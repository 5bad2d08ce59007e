#include "kest/recorder.hpp"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "client-log/diagnostics.hpp"
#include "kest/muxer.hpp"

namespace vornalith::kest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kOpusPreSkip = 312;

Error muxer_error(MuxerFailure failure) {
  Error error(std::move(failure.text));
  if (failure.context.empty()) return error;
  return std::move(error).context(std::move(failure.context));
}

// The NAL units of an Annex-B byte stream: (offset, length) of each unit after its start code.
std::vector<std::pair<std::size_t, std::size_t>> nal_units(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i);
      i += 2;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t begin = starts[k] + 3;
    std::size_t end = data.size();
    if (k + 1 < starts.size()) {
      end = starts[k + 1];
      // A 4-byte start code: its leading zero is not part of this unit.
      if (end > begin && data[end - 1] == 0) --end;
    }
    units.emplace_back(begin, end > begin ? end - begin : 0);
  }
  return units;
}

int nal_type(std::uint8_t first, MediaCodec codec) {
  return codec == MediaCodec::kH264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

bool av1_keyframe(std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    std::uint8_t header = data[i];
    if (((header >> 3) & 0x0F) == 1) return true;
    if ((header & 0x02) == 0) return false;
    ++i;
    if (header & 0x04) ++i;
    std::uint64_t size = 0;
    for (int k = 0; k < 8; ++k) {
      if (i >= data.size()) return false;
      std::uint8_t b = data[i++];
      size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if ((b & 0x80) == 0 || k == 7) break;
    }
    if (size > data.size() - i) return false;
    i += static_cast<std::size_t>(size);
  }
  return false;
}

// The parameter sets of an H.264 or H.265 keyframe with start codes, or none when one is missing.
std::optional<std::vector<std::uint8_t>> parameter_sets(std::span<const std::uint8_t> data,
                                                        MediaCodec codec) {
  std::vector<int> wanted =
      codec == MediaCodec::kH264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
  std::vector<bool> seen(wanted.size(), false);
  std::vector<std::uint8_t> out;
  for (auto [offset, length] : nal_units(data)) {
    if (length == 0) continue;
    int type = nal_type(data[offset], codec);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      if (type != wanted[w]) continue;
      seen[w] = true;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
  }
  for (bool s : seen) {
    if (!s) return std::nullopt;
  }
  return out;
}

std::vector<std::uint8_t> opus_head() {
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
  head.push_back(kOpusPreSkip & 0xFF);
  head.push_back(kOpusPreSkip >> 8);
  std::uint32_t rate = kAudioClockRate;
  for (int i = 0; i < 4; ++i)
    head.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
  head.insert(head.end(), {0, 0, 0});
  return head;
}

}  // namespace

std::string_view stack_name(MediaCodec codec) {
  switch (codec) {
    case MediaCodec::kOpus:
      return "Opus";
    case MediaCodec::kH264:
      return "H264";
    case MediaCodec::kH265:
      return "H265";
    case MediaCodec::kAv1:
      return "Av1";
    default:
      return "Other";
  }
}

std::string_view lower_name(MediaCodec codec) {
  switch (codec) {
    case MediaCodec::kH264:
      return "h264";
    case MediaCodec::kH265:
      return "h265";
    case MediaCodec::kAv1:
      return "av1";
    default:
      return "other";
  }
}

bool is_video(MediaCodec codec) {
  return codec == MediaCodec::kH264 || codec == MediaCodec::kH265 || codec == MediaCodec::kAv1;
}

bool is_keyframe(std::span<const std::uint8_t> payload, MediaCodec codec) {
  if (codec == MediaCodec::kAv1) return av1_keyframe(payload);
  if (codec != MediaCodec::kH264 && codec != MediaCodec::kH265) return false;
  for (auto [offset, length] : nal_units(payload)) {
    if (length == 0) continue;
    int type = nal_type(payload[offset], codec);
    if (codec == MediaCodec::kH264 && type == 5) return true;
    if (codec == MediaCodec::kH265 && type >= 16 && type <= 21) return true;
  }
  return false;
}

struct Recorder::Track {
  std::optional<std::int64_t> last_dts;
  std::uint64_t first_ticks = 0;
  std::optional<Clock::time_point> first_arrival;
  MuxerStream stream = MuxerStream::kVideo;
};

struct Recorder::Output {
  std::unique_ptr<Muxer> muxer;
  Track video;
  Track audio;
};

Recorder::Recorder(std::string path) : path_(std::move(path)), opened_at_(Clock::now()) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;
Recorder::~Recorder() = default;

bool Recorder::is_open() const {
  return output_ != nullptr;
}

std::optional<Error> Recorder::open(const MediaPacket& packet, VideoSize size,
                                    std::vector<std::uint8_t> extradata) {
  auto library = load_muxer_library();
  if (!library.ok()) return library.error();
  MuxerLayout layout;
  layout.video = packet.codec;
  layout.width = size.width;
  layout.height = size.height;
  layout.video_extradata = std::move(extradata);
  layout.video_clock_rate = kVideoClockRate;
  layout.audio_extradata = opus_head();
  layout.audio_clock_rate = kAudioClockRate;
  MuxerOpened opened = library.value()->open(path_, layout);
  if (!opened.muxer) return muxer_error(std::move(opened.failure));
  auto output = std::make_unique<Output>();
  output->muxer = std::move(opened.muxer);
  output->video.stream = MuxerStream::kVideo;
  output->audio.stream = MuxerStream::kAudio;
  output_ = std::move(output);
  video_codec_ = packet.codec;
  opened_at_ = Clock::now();
  return std::nullopt;
}

std::optional<Error> Recorder::write(const MediaPacket& packet, std::optional<VideoSize> size) {
  if (error_) return std::nullopt;
  if (!is_video(packet.codec)) {
    if (!output_) return std::nullopt;
    return write_on(output_->audio, kAudioClockRate, packet, false);
  }
  if (video_codec_ && *video_codec_ != packet.codec) {
    return Error("the desktop switched from " + std::string(stack_name(*video_codec_)) + " to " +
                 std::string(stack_name(packet.codec)) + ", which one recording cannot hold");
  }
  bool key = is_keyframe(packet.payload, packet.codec);
  waiting_ = !key && (waiting_ || !packet.contiguous);
  if (output_) {
    if (waiting_) return std::nullopt;
    return write_on(output_->video, kVideoClockRate, packet, true);
  }
  if (!key || !size) return std::nullopt;
  std::vector<std::uint8_t> extradata;
  if (packet.codec == MediaCodec::kAv1) {
    extradata = packet.payload;
  } else {
    auto sets = parameter_sets(packet.payload, packet.codec);
    if (!sets) return std::nullopt;
    extradata = std::move(*sets);
  }
  if (auto failed = open(packet, *size, std::move(extradata))) return failed;
  if (waiting_) return std::nullopt;
  return write_on(output_->video, kVideoClockRate, packet, true);
}

std::optional<Error> Recorder::write_on(Track& track, std::uint32_t clock_rate,
                                        const MediaPacket& packet, bool video) {
  std::uint64_t t = packet.ticks;
  if (packet.frequency != 0 && packet.frequency != clock_rate) {
    t = static_cast<std::uint64_t>(static_cast<unsigned __int128>(packet.ticks) * clock_rate /
                                   packet.frequency);
  }
  std::uint64_t offset = 0;
  if (!track.first_arrival) {
    track.first_ticks = t;
    track.first_arrival = packet.arrival;
  } else if (t >= track.first_ticks) {
    offset = t - track.first_ticks;
  }
  double start = 0;
  if (*track.first_arrival > opened_at_) {
    start = std::chrono::duration<double>(*track.first_arrival - opened_at_).count();
  }
  double seconds = start + static_cast<double>(offset) / clock_rate;
  double scaled = seconds * clock_rate;
  std::int64_t ts = 0;
  if (!std::isnan(scaled)) {
    ts = scaled >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(scaled);
  }
  std::int64_t dts = output_->muxer->rescale(track.stream, ts, clock_rate);
  if (track.last_dts && dts <= *track.last_dts) {
    if (video) waiting_ = true;
    return std::nullopt;
  }
  if (packet.payload.empty()) return Error("empty packet").context("write recorded media");
  bool key = video && is_keyframe(packet.payload, packet.codec);
  if (auto failed = output_->muxer->write(track.stream, dts, key, packet.payload)) {
    return muxer_error(std::move(*failed));
  }
  track.last_dts = dts;
  if (seconds > seconds_) seconds_ = seconds;
  return std::nullopt;
}

Result<double> Recorder::finish() {
  if (output_) {
    auto failed = output_->muxer->finish();
    output_.reset();
    if (failed) return muxer_error(std::move(*failed));
  }
  if (error_) return Error("recording failed: " + *error_);
  return seconds_;
}

struct Recording::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<MediaPacket, std::optional<VideoSize>>> queue;
  bool closed = false;
  bool thread_gone = false;
  std::atomic<bool> needs_keyframe{true};
  std::atomic<bool> dropped{false};
  std::optional<Recorder> result;
};

namespace {

void record(std::shared_ptr<Recording::State> state, Recorder recorder) {
  for (;;) {
    std::optional<std::pair<MediaPacket, std::optional<VideoSize>>> item;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      if (state->queue.empty()) break;
      item.emplace(std::move(state->queue.front()));
      state->queue.pop_front();
    }
    if (state->dropped.exchange(false)) recorder.set_waiting();
    if (auto failed = recorder.write(item->first, item->second)) {
      diagnostics::failure("capture", "Recording failed.", *failed);
      std::string line = "record: " + failed->joined() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      recorder.set_error(failed->joined());
    }
    bool wants = !recorder.is_open() || recorder.waiting();
    if (recorder.error()) wants = false;
    state->needs_keyframe = wants;
  }
  std::lock_guard lock(state->mutex);
  state->thread_gone = true;
  state->result.emplace(std::move(recorder));
}

}  // namespace

Recording::Recording(Recorder recorder) : state_(std::make_shared<State>()) {
  try {
    thread_ = std::thread(record, state_, std::move(recorder));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;

Recording::~Recording() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  if (thread_.joinable()) thread_.detach();
}

bool Recording::offer(MediaPacket packet, std::optional<VideoSize> size) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed && !state_->thread_gone && state_->queue.size() < kRecordingQueueCapacity) {
      state_->queue.emplace_back(std::move(packet), size);
      state_->ready.notify_one();
      return true;
    }
  }
  state_->dropped = true;
  return false;
}

bool Recording::needs_keyframe() const {
  return state_->needs_keyframe;
}

Recorder Recording::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  if (thread_.joinable()) thread_.join();
  // The recording thread has ended: nothing else touches the state. It goes after the recorder
  // is taken out, never while its own mutex is held.
  Recorder recorder = std::move(*state_->result);
  state_.reset();
  return recorder;
}

}  // namespace vornalith::kest
