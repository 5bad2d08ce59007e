#include "proto/bridge/request.hpp"

namespace vornalith {

using bridge::request::Size;

bool json::Codec<Size>::read(json::Source& s, Size& v) {
  json::Compound kind{};
  if (!s.begin(kind, kExpecting, json::Accept::array)) return false;
  bool more = false;
  if (!s.next_element(more)) return false;
  if (!more) return s.fail(json::invalid_length(0, kExpecting));
  if (!json::Codec<std::uint32_t>::read(s, v.width)) return false;
  if (!s.next_element(more)) return false;
  if (!more) return s.fail(json::invalid_length(1, kExpecting));
  if (!json::Codec<std::uint32_t>::read(s, v.height)) return false;
  return s.end_array_form(2);
}

void json::Codec<Size>::write(json::Writer& w, const Size& v) {
  w.begin_array();
  w.u64(v.width);
  w.u64(v.height);
  w.end_array();
}

}  // namespace vornalith
