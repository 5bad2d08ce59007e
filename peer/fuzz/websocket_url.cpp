// The cloud link's URL, which comes from the cloud's own answers and from the command line: what
// the parser accepts must be a host and port that can be dialled and a request target that starts
// with "/" and holds no fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peer/detail/signaling_cloud.hpp"

using namespace vornalith::peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& url :
       {std::string(text), "ws://" + std::string(text), "wss://" + std::string(text),
        signal::websocket_url(text, "/signal")}) {
    auto parsed = signal::parse_url(url);
    if (!parsed) continue;
    const signal::Target& t = parsed.value();
    if (t.host.empty() || t.port.empty() || t.port.size() > 5) std::abort();
    if (t.port.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (std::stoul(t.port) > 65535) std::abort();
    if (t.path.empty() || t.path.front() != '/' || t.path.find('#') != std::string::npos)
      std::abort();
  }
  return 0;
}
