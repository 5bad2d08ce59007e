#include "bridge/media/openh264_encoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <variant>

namespace vornalith::bridge::openh264 {

namespace {

// The library's records, as its published C interface lays them out. Only what this encoder
// touches is named; the layouts are checked against the release's header sizes below.
struct EncParamBase {
  int usage_type;
  int picture_width;
  int picture_height;
  int target_bitrate;
  int rc_mode;
  float max_frame_rate;
};

struct SourcePicture {
  int color_format;
  int stride[4];
  unsigned char* data[4];
  int width;
  int height;
  long long timestamp;
};

struct LayerV23 {
  unsigned char temporal_id;
  unsigned char spatial_id;
  unsigned char quality_id;
  int frame_type;
  unsigned char layer_type;
  int sub_seq_id;
  int nal_count;
  int* nal_lengths;
  unsigned char* bitstream;
};

struct LayerV26 {
  unsigned char temporal_id;
  unsigned char spatial_id;
  unsigned char quality_id;
  int frame_type;
  unsigned char layer_type;
  int sub_seq_id;
  int nal_count;
  int* nal_lengths;
  unsigned char* bitstream;
  float psnr[3];
};

template <class Layer>
struct FrameInfo {
  int layer_count;
  Layer layers[kMaxLayers];
  int frame_type;
  int frame_size;
  long long timestamp;
};

static_assert(sizeof(EncParamBase) == 24);
static_assert(sizeof(SourcePicture) == 72);
static_assert(sizeof(LayerV23) == 40);
static_assert(sizeof(FrameInfo<LayerV23>) == 5144);
static_assert(offsetof(FrameInfo<LayerV23>, frame_type) == 5128);
static_assert(sizeof(LayerV26) == 56);
static_assert(offsetof(FrameInfo<LayerV26>, frame_type) == 7176);

struct Vtable;
using Object = const Vtable*;
struct Vtable {
  int (*initialize)(Object*, const EncParamBase*);
  int (*initialize_ext)(Object*, const void*);
  int (*get_default_params)(Object*, void*);
  int (*uninitialize)(Object*);
  int (*encode_frame)(Object*, const SourcePicture*, void*);
  int (*encode_parameter_sets)(Object*, void*);
  int (*force_intra_frame)(Object*, bool);
  int (*set_option)(Object*, int, void*);
  int (*get_option)(Object*, int, void*);
};

using CreateFn = int (*)(Object**);
using DestroyFn = void (*)(Object*);

constexpr int kUsageScreenContentRealTime = 1;
constexpr int kRateControlBitrate = 1;
constexpr int kOptionBitrate = 5;
constexpr int kOptionTraceLevel = 25;
constexpr int kAllSpatialLayers = 4;

// The library's record for kOptionBitrate.
struct BitrateInfo {
  int layer;
  int bitrate;
};
constexpr int kTraceQuiet = 0;
constexpr int kColorI420 = 23;
constexpr int kFrameTypeIdr = 1;
constexpr int kFrameTypeSkip = 4;

template <class Layer>
std::vector<std::uint8_t> gather(const FrameInfo<Layer>& out) {
  std::vector<std::uint8_t> bytes;
  if (out.frame_size > 0) bytes.reserve(static_cast<std::size_t>(out.frame_size));
  const int layers = std::clamp(out.layer_count, 0, kMaxLayers);
  for (int i = 0; i < layers; ++i) {
    const Layer& layer = out.layers[i];
    if (layer.nal_count < 1 || !layer.nal_lengths || !layer.bitstream) continue;
    std::size_t size = 0;
    for (int n = 0; n < layer.nal_count; ++n) {
      if (layer.nal_lengths[n] > 0) size += static_cast<std::size_t>(layer.nal_lengths[n]);
    }
    bytes.insert(bytes.end(), layer.bitstream, layer.bitstream + size);
  }
  return bytes;
}

template <class Layer>
struct OutputFree {
  void operator()(FrameInfo<Layer>* f) const { std::free(f); }
};
template <class Layer>
using Output = std::unique_ptr<FrameInfo<Layer>, OutputFree<Layer>>;

template <class Layer>
Output<Layer> make_output() {
  // Zero-filled, as the library expects the record it is handed.
  return Output<Layer>(static_cast<FrameInfo<Layer>*>(std::calloc(1, sizeof(FrameInfo<Layer>))));
}

}  // namespace

struct Encoder::State {
  Object* object = nullptr;
  DestroyFn destroy = nullptr;
  bool initialized = false;
  Layout layout = Layout::kV2_3;
  std::variant<Output<LayerV23>, Output<LayerV26>> output;
  std::optional<encode::Convert> convert;

  ~State() {
    if (object) {
      if (initialized) (*object)->uninitialize(object);
      destroy(object);
    }
  }
};

int target_bitrate(std::uint64_t max_bitrate, std::uint32_t quality) {
  const std::uint64_t q = std::clamp<std::uint64_t>(quality, kMinQuality, 100);
  const auto target = static_cast<unsigned __int128>(max_bitrate) * q / 100;
  const auto cap = static_cast<unsigned __int128>(std::numeric_limits<int>::max());
  return static_cast<int>(std::min(target, cap));
}

float max_frame_rate(std::uint32_t fps) {
  return fps == 0 ? kUnlimitedFrameRate : static_cast<float>(fps);
}

long long timestamp_ms(std::int64_t pts) {
  return pts / 90;
}

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Result<Encoder> Encoder::open(const bridge::VideoSettings& s, const AVFrame& sample) {
  const Library* lib = library();
  if (!lib) return Error("OpenH264 is not downloaded");
  auto convert = encode::Convert::create(sample, AV_PIX_FMT_YUV420P, static_cast<int>(s.width),
                                         static_cast<int>(s.height));
  if (!convert) return convert.error();
  auto create = lib->symbol("WelsCreateSVCEncoder");
  if (!create) return create.error();
  auto destroy = lib->symbol("WelsDestroySVCEncoder");
  if (!destroy) return destroy.error();

  auto state = std::make_unique<State>();
  state->convert.emplace(std::move(convert).value());
  state->destroy = reinterpret_cast<DestroyFn>(destroy.value());
  Object* object = nullptr;
  if (reinterpret_cast<CreateFn>(create.value())(&object) != 0 || !object) {
    return Error("OpenH264 could not create an encoder");
  }
  state->object = object;
  state->layout = lib->layout();
  if (lib->layout() == Layout::kV2_3) {
    state->output = make_output<LayerV23>();
  } else {
    state->output = make_output<LayerV26>();
  }
  int level = kTraceQuiet;
  (void)(*object)->set_option(object, kOptionTraceLevel, &level);

  EncParamBase params{};
  params.usage_type = kUsageScreenContentRealTime;
  params.picture_width = static_cast<int>(s.width);
  params.picture_height = static_cast<int>(s.height);
  params.target_bitrate = target_bitrate(s.max_bitrate, s.quality);
  params.rc_mode = kRateControlBitrate;
  params.max_frame_rate = max_frame_rate(s.fps);
  // The library may have set its side of the object up partly before it refused: Uninitialize
  // then runs with the destroy function when `state` goes.
  state->initialized = true;
  if ((*object)->initialize(object, &params) != 0) return Error("OpenH264 rejected the settings");
  return Encoder(std::move(state));
}

bool Encoder::set_bitrate(int bitrate) {
  BitrateInfo info{kAllSpatialLayers, bitrate};
  Object* object = state_->object;
  return (*object)->set_option(object, kOptionBitrate, &info) == 0;
}

Result<std::vector<Packet>> Encoder::encode(const AVFrame& frame, std::int64_t pts, bool keyframe) {
  auto converted = state_->convert->run(frame);
  if (!converted) return converted.error();
  const AVFrame& yuv = *converted.value();
  SourcePicture picture{};
  picture.color_format = kColorI420;
  for (int i = 0; i < 3; ++i) {
    picture.stride[i] = yuv.linesize[i];
    picture.data[i] = yuv.data[i];
  }
  picture.width = yuv.width;
  picture.height = yuv.height;
  picture.timestamp = timestamp_ms(pts);

  Object* object = state_->object;
  if (keyframe) {
    if (state_->layout == Layout::kV2_6) {
      // From 2.6 on the call takes the layer too; -1 is every layer.
      using ForceIntra = int (*)(Object*, bool, int);
      (void)reinterpret_cast<ForceIntra>(
          reinterpret_cast<void (*)()>((*object)->force_intra_frame))(object, true, -1);
    } else {
      (void)(*object)->force_intra_frame(object, true);
    }
  }
  return std::visit(
      [&](auto& output) -> Result<std::vector<Packet>> {
        if ((*object)->encode_frame(object, &picture, output.get()) != 0) {
          return Error("OpenH264 failed to encode a frame");
        }
        std::vector<Packet> packets;
        if (output->frame_type == kFrameTypeSkip) return packets;
        packets.push_back(Packet{gather(*output), output->frame_type == kFrameTypeIdr});
        return packets;
      },
      state_->output);
}

}  // namespace vornalith::bridge::openh264
