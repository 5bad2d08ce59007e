// Reads arbitrary bytes as a stream of bridge frames, once as requests and once as events: never
// crashes, never allocates past the part limit, and every message read writes out as a frame that
// reads back to the same message and payload.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/bridge/event.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/bridge/request.hpp"

namespace {

using namespace vornalith::bridge;

template <class M>
void read_all(std::span<const std::uint8_t> input) {
  MemorySource in(input);
  for (;;) {
    auto frame = read<M>(in);
    if (!frame || !*frame) return;
    Bytes out;
    MemorySink sink(out);
    if (!write(sink, (*frame)->message, (*frame)->payload)) std::abort();
    MemorySource again(out);
    auto back = read<M>(again);
    if (!back || !*back) std::abort();
    if (!((*back)->message == (*frame)->message) || (*back)->payload != (*frame)->payload) {
      std::abort();
    }
  }
}

// A length that the part limit allows but the input cannot satisfy makes the reader allocate up to
// 32 MiB only to hit the end of the input; under a sanitizer that dominates every run. Such a
// length is shortened to one byte more than the input holds, which takes the same path cheaply.
// (The full sizes are exercised by the framing and pipe tests.)
Bytes shorten_lengths(std::span<const std::uint8_t> input) {
  Bytes out(input.begin(), input.end());
  std::size_t at = 0;
  while (at + kLengthField <= out.size()) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < kLengthField; ++i)
      length |= std::uint32_t{out[at + i]} << (8 * i);
    const std::size_t left = out.size() - at - kLengthField;
    if (length > kPartLimit) break;
    if (length > left) {
      length = static_cast<std::uint32_t>(left + 1);
      for (std::size_t i = 0; i < kLengthField; ++i)
        out[at + i] = std::uint8_t(length >> (8 * i));
      break;
    }
    at += kLengthField + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input = shorten_lengths({data, size});
  read_all<Request>(input);
  read_all<Event>(input);
  return 0;
}
