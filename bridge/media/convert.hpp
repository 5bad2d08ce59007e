// Pixel conversion for the video encoders: scales a captured picture to the stream's size and
// converts it to a pixel format the encoder accepts, with BT.709 colour on the YUV side, and for
// VAAPI encoders uploads the result into a GPU surface.
//
// One Convert belongs to one encoder on one stream thread; it is never shared. It reuses one
// output frame, one mapping frame (for hardware sources) and one surface frame for every run.
#pragma once

#include "base/error.hpp"
#include "bridge/media/av.hpp"

namespace vornalith::bridge::encode {

class Convert {
 public:
  // A converter from frames like `sample` (its format, or its hardware context's software format,
  // and its size) to `target` at width × height.
  static Result<Convert> create(const AVFrame& sample, AVPixelFormat target, int width, int height);

  Convert(Convert&&) = default;
  Convert& operator=(Convert&&) = default;

  // From now on run() also uploads into a surface of `frames` (a hardware frames context whose
  // software format is this conversion's target).
  void set_upload(av::Buffer frames);

  // The converted frame: the output frame, or the uploaded surface. Valid until the next run.
  // `frame` must have the sample's format and size.
  Result<AVFrame*> run(const AVFrame& frame);

  AVPixelFormat target() const { return target_; }

 private:
  Convert() = default;

  av::Scaler scaler_;
  AVPixelFormat target_ = AV_PIX_FMT_NONE;
  av::Frame output_;
  av::Frame mapped_;  // hardware sources only
  av::Buffer upload_frames_;
  av::Frame surface_;
};

// The software format behind `frame`: its hardware frames context's, or its own.
AVPixelFormat software_format(const AVFrame& frame);

}  // namespace vornalith::bridge::encode
