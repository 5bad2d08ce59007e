// Owning handles on FFmpeg's objects and the text of its error codes, shared by the encoders, the
// pixel conversion and the probe. Plain RAII; no state of its own.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/error.hpp"

namespace vornalith::bridge::av {

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// SVT-AV1 (1.4) waits for ever when it is closed before it was told the stream ended, and also
// when it is told so before it had any frame. An open SVT-AV1 context is therefore given one
// blank frame when it never had one, then the end of the stream, and drained before it is freed.
struct CodecContextFree {
  void operator()(AVCodecContext* c) const;
};
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;
using Scaler = std::unique_ptr<SwsContext, ScalerFree>;

// An option dictionary, freed with its owner.
class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;
  ~Dictionary() { av_dict_free(&dict_); }

  void set(const std::string& key, const std::string& value) {
    av_dict_set(&dict_, key.c_str(), value.c_str(), 0);
  }
  // The value under `key`, or null.
  const char* get(const std::string& key) const {
    const AVDictionaryEntry* e = av_dict_get(dict_, key.c_str(), nullptr, 0);
    return e ? e->value : nullptr;
  }
  AVDictionary** out() { return &dict_; }

 private:
  AVDictionary* dict_ = nullptr;
};

// A new empty frame; the process stops when FFmpeg cannot allocate one.
Frame make_frame();
Packet make_packet();

// FFmpeg's text for one of its negative error codes.
std::string error_text(int code);
inline Error error(int code) {
  return Error(error_text(code));
}

}  // namespace vornalith::bridge::av
