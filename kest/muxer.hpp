// The Matroska muxer behind a recording, and the library that holds it.
//
// FFmpeg's libraries (and the dozens they pull in) load only when kest records: the muxer lives in
// a small shared library, kest-recorder.so, installed beside the kest executable and opened the
// first time a recording needs it. kest itself links no media library. The recorder keeps every
// decision about packets and timestamps; a muxer only writes what it is given.
//
// The library's one entry, `kKestMuxerEntry`, has C linkage and returns the `MuxerLibrary` below;
// both sides are built from this header by one build, so the C++ types cross the boundary as they
// are. A library of another build is refused by `kMuxerAbi`.
//
// Thread-safety: `load_muxer_library` may be called from any thread; a `Muxer` is used by one
// thread at a time. The library is never unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "kest/recorder.hpp"

namespace vornalith::kest {

inline constexpr char kMuxerLibraryName[] = "kest-recorder.so";
inline constexpr char kKestMuxerEntry[] = "vornalith_kest_muxer_library";
// Raised whenever `MuxerLibrary` or `Muxer` change.
inline constexpr std::uint32_t kMuxerAbi = 1;

enum class MuxerStream : std::uint8_t { kVideo, kAudio };

// What the output holds: one video stream and one Opus stream.
struct MuxerLayout {
  MediaCodec video = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> video_extradata;
  std::uint32_t video_clock_rate = 0;
  std::vector<std::uint8_t> audio_extradata;  // the OpusHead
  std::uint32_t audio_clock_rate = 0;
};

// A failure's text and, when the muxer names one, what it was doing.
struct MuxerFailure {
  std::string text;
  std::string context;
};

class Muxer {
 public:
  // Closes an output that was not finished, without its trailer.
  virtual ~Muxer() = default;
  // `ticks` of 1/`clock_rate` s in the stream's own time base.
  virtual std::int64_t rescale(MuxerStream stream, std::int64_t ticks,
                               std::uint32_t clock_rate) const = 0;
  virtual std::optional<MuxerFailure> write(MuxerStream stream, std::int64_t dts, bool key,
                                            std::span<const std::uint8_t> payload) = 0;
  // Writes the trailer and closes the file.
  virtual std::optional<MuxerFailure> finish() = 0;
};

struct MuxerOpened {
  std::unique_ptr<Muxer> muxer;
  MuxerFailure failure;  // when `muxer` is null
};

struct MuxerLibrary {
  std::uint32_t abi = kMuxerAbi;
  // Creates `path` (replacing a file there) and writes the header.
  MuxerOpened (*open)(const std::string& path, const MuxerLayout& layout) = nullptr;
};

// Opens kest-recorder.so beside the running executable; once it has loaded, later calls return the
// same library (a failure is tried again next time). The error names the file looked for. Blocks
// while the library loads.
Result<const MuxerLibrary*> load_muxer_library();

}  // namespace vornalith::kest
