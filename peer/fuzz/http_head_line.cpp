// What an HTTP server controls in the head of its answer, line by line as libcurl's header
// callback hands it over, and the checks on a field before it is sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/http_fields.hpp"

using namespace vornalith::peer::http_fields;

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool trimmed(std::string_view s) {
  return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' &&
                       s.back() != '\t' && s.back() != '\r' && s.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    text.remove_prefix(line.size());
    const HeadLine read = read_head_line(line);
    if (read.kind == HeadLine::Kind::kStatus && read.status > 999) std::abort();
    if (!inside(read.name, line) || !inside(read.value, line)) std::abort();
    if (!trimmed(read.name) || !trimmed(read.value)) std::abort();
    if (is_header_value(line) && line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (is_header_name(read.name) && read.name.find(':') != std::string_view::npos) std::abort();
  }
  return 0;
}
