// One viewer's audio stream: a thread that cuts the shared desktop sound into 20 ms frames,
// encodes them as Opus with FFmpeg's "libopus" and hands every packet to the event channel,
// dropping packets when the channel is full (audio has no recovery step).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "bridge/media/stream_link.hpp"

namespace vornalith::bridge::audio {

inline constexpr int kSampleRate = 48'000;
inline constexpr int kChannels = 2;
// Samples per channel in one 20 ms frame.
inline constexpr int kFrameSamples = 960;
inline constexpr std::int64_t kBitRate = 128'000;
// How long one wait for sound lasts, which bounds how late a stopped stream notices.
inline constexpr std::chrono::milliseconds kReceiveWait{100};

// Runs the stream until the server stops it or the event channel goes (nothing), or an error ends
// it (the failure, never a capture failure).
std::optional<stream::Failure> run(stream::SoundSource& source, stream::StreamLink& link);

// Runs `run` on a detached thread: an error or a panic goes to StreamLink::end.
void spawn(std::unique_ptr<stream::SoundSource> source, std::unique_ptr<stream::StreamLink> link);

}  // namespace vornalith::bridge::audio
