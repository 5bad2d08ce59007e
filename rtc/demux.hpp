// RFC 7983 demultiplexing of the datagrams that share one ICE transport: the first byte tells
// STUN, DTLS and SRTP/SRTCP apart (ZRTP, TURN channels and anything else are not ours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vornalith::rtc {

// A DTLS record header: content type, version, epoch, sequence number and length.
inline constexpr size_t kDtlsRecordHeaderSize = 13;

enum class PacketClass : uint8_t { kUnknown, kStun, kDtls, kRtp, kRtcp };

// Classifies one datagram by RFC 7983 section 7: STUN 0-3, DTLS 20-63, RTP/RTCP 128-191 (RTCP
// when the second byte's payload type is 192-223, RFC 5761 section 4). A STUN datagram must
// also carry the magic cookie and be long enough for its header.
PacketClass classify(std::span<const uint8_t> datagram);

}  // namespace vornalith::rtc
