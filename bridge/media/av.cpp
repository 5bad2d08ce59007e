#include "bridge/media/av.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace vornalith::bridge::av {

Frame make_frame() {
  Frame f(av_frame_alloc());
  if (!f) {
    std::fputs("out of memory for a video frame\n", stderr);
    std::abort();
  }
  return f;
}

Packet make_packet() {
  Packet p(av_packet_alloc());
  if (!p) {
    std::fputs("out of memory for a packet\n", stderr);
    std::abort();
  }
  return p;
}

void CodecContextFree::operator()(AVCodecContext* c) const {
  if (c && c->codec && avcodec_is_open(c) && std::strcmp(c->codec->name, "libsvtav1") == 0) {
    if (c->frame_number == 0) {
      Frame blank = make_frame();
      blank->format = c->pix_fmt;
      blank->width = c->width;
      blank->height = c->height;
      if (av_frame_get_buffer(blank.get(), 0) >= 0) {
        for (AVBufferRef* b : blank->buf) {
          if (b) std::memset(b->data, 0, b->size);
        }
        blank->pts = 0;
        (void)avcodec_send_frame(c, blank.get());
      }
    }
    if (c->frame_number > 0 && avcodec_send_frame(c, nullptr) >= 0) {
      Packet p = make_packet();
      while (avcodec_receive_packet(c, p.get()) >= 0)
        av_packet_unref(p.get());
    }
  }
  avcodec_free_context(&c);
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) {
    std::snprintf(text, sizeof text, "error %d", code);
  }
  return text;
}

}  // namespace vornalith::bridge::av
