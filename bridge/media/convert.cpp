#include "bridge/media/convert.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace vornalith::bridge::encode {

namespace {

constexpr int kOutputAlignment = 32;
// 16.16 fixed point.
constexpr int kUnity = 1 << 16;

bool is_rgb(AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

}  // namespace

AVPixelFormat software_format(const AVFrame& frame) {
  if (frame.hw_frames_ctx) {
    auto* ctx = reinterpret_cast<const AVHWFramesContext*>(frame.hw_frames_ctx->data);
    return ctx->sw_format;
  }
  return static_cast<AVPixelFormat>(frame.format);
}

Result<Convert> Convert::create(const AVFrame& sample, AVPixelFormat target, int width,
                                int height) {
  const AVPixelFormat source = software_format(sample);
  Convert c;
  c.target_ = target;
  c.scaler_.reset(sws_getContext(sample.width, sample.height, source, width, height, target,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!c.scaler_) return av::error(AVERROR(EINVAL));
  if (!(is_rgb(source) && is_rgb(target))) {
    // Screens are sRGB in full range; encoders and viewers expect BT.709 in limited range.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    const int source_full = is_rgb(source) ? 1 : 0;
    const int target_full = is_rgb(target) ? 1 : 0;
    if (sws_setColorspaceDetails(c.scaler_.get(), coefficients, source_full, coefficients,
                                 target_full, 0, kUnity, kUnity) < 0) {
      return Error("configure screen color conversion");
    }
  }
  c.output_ = av::make_frame();
  c.output_->format = target;
  c.output_->width = width;
  c.output_->height = height;
  if (int rc = av_frame_get_buffer(c.output_.get(), kOutputAlignment); rc < 0) {
    return av::error(rc);
  }
  if (sample.hw_frames_ctx) c.mapped_ = av::make_frame();
  return c;
}

void Convert::set_upload(av::Buffer frames) {
  upload_frames_ = std::move(frames);
  surface_ = av::make_frame();
}

Result<AVFrame*> Convert::run(const AVFrame& frame) {
  const AVFrame* source = &frame;
  if (mapped_) {
    av_frame_unref(mapped_.get());
    if (av_hwframe_map(mapped_.get(), &frame, AV_HWFRAME_MAP_READ) < 0) {
      return Error("cannot read the frame from the GPU");
    }
    source = mapped_.get();
  }
  // The encoder may still hold a reference to the last output: scale into fresh buffers then,
  // without copying the old picture over first.
  if (!av_frame_is_writable(output_.get())) {
    const int width = output_->width, height = output_->height;
    av_frame_unref(output_.get());
    output_->format = target_;
    output_->width = width;
    output_->height = height;
    if (int rc = av_frame_get_buffer(output_.get(), kOutputAlignment); rc < 0) {
      return av::error(rc);
    }
  }
  int rc = sws_scale(scaler_.get(), source->data, source->linesize, 0, source->height,
                     output_->data, output_->linesize);
  if (mapped_) av_frame_unref(mapped_.get());
  if (rc < 0) return av::error(rc);
  if (!upload_frames_) return output_.get();

  av_frame_unref(surface_.get());
  if (av_hwframe_get_buffer(upload_frames_.get(), surface_.get(), 0) < 0 ||
      av_hwframe_transfer_data(surface_.get(), output_.get(), 0) < 0) {
    return Error("cannot upload the frame to the GPU");
  }
  return surface_.get();
}

}  // namespace vornalith::bridge::encode
