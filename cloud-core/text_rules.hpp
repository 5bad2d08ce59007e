// Small text rules shared by the store and the API: names typed by people.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornalith::cloud::text_rules {

// Whether the name, with leading and trailing Unicode white space removed, is not empty, and the
// whole untrimmed name has at most `limit` Unicode scalar values. The name is UTF-8; a byte that
// starts no valid sequence counts as one character.
bool valid_name(std::string_view name, std::size_t limit);

}  // namespace vornalith::cloud::text_rules
