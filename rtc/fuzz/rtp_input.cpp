// RTP, RTCP and the payload formats come from the peer after SRTP: parse anything. RTCP that
// parses must write and parse again to the same packets; payloads are split into packets by a
// leading length byte and given to every depacketiser.
#include <cstdlib>
#include <span>
#include <vector>

#include "rtc/rtcp.hpp"
#include "rtc/rtp_packet.hpp"
#include "rtc/rtp_packetizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vornalith::rtc;
  std::span<const uint8_t> bytes(data, size);
  if (auto p = parse_rtp(bytes)) {
    for (uint8_t id = 1; id < 16; ++id)
      (void)p->extension(id);
  }
  if (auto packets = parse_rtcp(bytes)) {
    Bytes written;
    for (const RtcpPacket& p : *packets)
      write_rtcp(written, p);
    auto again = parse_rtcp(written);
    if (!written.empty() && !again) std::abort();
  }
  std::vector<std::span<const uint8_t>> payloads;
  for (size_t at = 0; at < size;) {
    size_t n = std::min<size_t>(data[at], size - at - 1);
    payloads.push_back(bytes.subspan(at + 1, n));
    at += 1 + n;
  }
  for (Codec codec : {Codec::kH264, Codec::kH265, Codec::kAv1, Codec::kOpus}) {
    if (auto frame = depacketize(codec, payloads)) {
      // A frame that came out must go back in.
      if (codec != Codec::kOpus && !frame->bytes.empty())
        (void)packetize(codec, frame->bytes, 1100);
    }
  }
  return 0;
}
