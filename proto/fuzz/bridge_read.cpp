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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  read_all<Request>(input);
  read_all<Event>(input);
  return 0;
}
