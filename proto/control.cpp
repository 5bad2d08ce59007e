#include "proto/control.hpp"

#include <utility>

namespace vornalith {

bool json::Codec<control::Request>::read(json::Source& s, control::Request& v) {
  // The request's own key is read at once; everything else is held for the `Action`, which is
  // read only once "id" is known to be there.
  json::Compound kind{};
  if (!s.begin(kind, kExpecting, json::Accept::object)) return false;
  json::Content::Object held;
  bool have_id = false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!s.next_key(key, more)) return false;
    if (!more) break;
    if (key == "id") {
      if (have_id) return s.fail(json::duplicate_field("id"));
      if (!json::Codec<std::uint64_t>::read(s, v.id)) return false;
      have_id = true;
      continue;
    }
    auto& [name, value] = held.emplace_back(std::string(key), json::Content{});
    if (!s.read_content(value)) return false;
  }
  if (!have_id) return s.fail(json::missing_field("id"));
  json::Content rest;
  rest.v = std::move(held);
  json::ContentSource action(rest, json::ContentSource::Consume{});
  if (!json::Codec<Action>::read(action, v.action)) return s.adopt(action.take_error());
  return true;
}

}  // namespace vornalith
