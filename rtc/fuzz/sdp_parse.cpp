// Session descriptions come from the peer through signalling: parse anything, and what parses must
// write and parse again to the same description. Every media line is answered, and an answer the
// engine writes must be one it accepts itself.
#include <cstdlib>
#include <string_view>

#include "rtc/media_negotiation.hpp"
#include "rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vornalith::rtc::parse_sdp(text);
  if (auto* d = std::get_if<vornalith::rtc::SessionDescription>(&parsed)) {
    std::string written = vornalith::rtc::write_sdp(*d);
    auto again = vornalith::rtc::parse_sdp(written);
    auto* d2 = std::get_if<vornalith::rtc::SessionDescription>(&again);
    if (written.size() <= vornalith::rtc::kMaxSdpSize && (!d2 || !(*d2 == *d))) std::abort();
    using namespace vornalith::rtc;
    const std::vector<Codec> codecs = {Codec::kAv1, Codec::kH265, Codec::kH264, Codec::kOpus};
    for (const SdpMedia& offered : d->media) {
      SdpMedia answer;
      auto media = answer_media(offered, codecs, LocalSource{1, 2, "c", "s", "t"}, answer);
      if (media && !accept_media_answer(offered, answer)) std::abort();
    }
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto c = vornalith::rtc::Candidate::from_sdp(line)) {
      if (!vornalith::rtc::Candidate::from_sdp(c->to_sdp())) std::abort();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
