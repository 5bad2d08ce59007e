// The "libsvtav1" encoder: software AV1 through SVT-AV1's own interface, with the settings the
// FFmpeg family table gives "libsvtav1" (preset, rate and buffer, "svtav1-params") applied to the
// library's configuration as FFmpeg's wrapper applies them. The library is asked for packets
// after every frame, so a packet leaves as soon as the library has encoded its frame.
//
// SVT-AV1 keeps the latest frame it was handed until the next one comes (even in its low-delay
// prediction structure): encode() returns the packet of the frame before, and holds_frame() says
// when a picture that stands still has to be handed in again to bring its packet out.
//
// It takes no keyframe request per picture in the low-delay structure (1.4 refuses forced key
// frames outside random access) nor a new rate while it runs: a keyframe is the first frame of a
// new library stream, started while the old one finishes what it still held.
//
// One encoder belongs to one stream thread; the library runs threads of its own inside. encode()
// may block for up to kPacketWait; closing blocks until the library has finished every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/media/av.hpp"
#include "bridge/media/encoded.hpp"
#include "proto/bridge/records.hpp"

namespace vornalith::bridge::svt_av1 {

inline constexpr std::string_view kName = "libsvtav1";
// Frames the library keeps after it was handed one: the latest.
inline constexpr std::size_t kFramesHeld = 1;
// How long encode() waits for the packets that handing in a frame releases; what is not out by
// then is returned by a later call.
inline constexpr std::chrono::milliseconds kPacketWait{200};
// How often the library is asked for a packet while encode() waits.
inline constexpr std::chrono::milliseconds kPollInterval{1};

class Encoder {
 public:
  // Opens the library for frames like `sample`, handed over directly when they are 8-bit planar
  // 4:2:0 of the stream's size, else through a conversion. Fails with the options' error, or
  // with FFmpeg's text for the library's refusal, as the encoder always reported it.
  static Result<Encoder> open(const bridge::VideoSettings& settings, const AVFrame& sample);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  // Hands the library a blank frame when it never had one and then the end of the stream, and
  // waits until it has finished: SVT-AV1 never returns from closing otherwise.
  ~Encoder();

  // Hands `frame` in (a keyframe: as the first frame of a new library stream, whose packets follow
  // those the old one still held) and returns the packets that are ready, each with its frame's
  // capture instant. Blocks while the library starts a new stream (about 0.1 s at 1080p).
  Result<std::vector<encode::Encoded>> encode(const AVFrame& frame, std::int64_t pts,
                                              std::chrono::steady_clock::time_point captured,
                                              bool keyframe);

  // Whether a frame handed in has not come out as a packet yet.
  bool holds_frame() const;
  bool converts() const;

  struct State;

 private:
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vornalith::bridge::svt_av1
