// Redaction of free text in log records: secrets and personal data are replaced by markers and
// the text is cut to a number of characters.
//
// Pure computation, safe from any thread. The compiled patterns are built once per process on
// first use; the time taken is linear in the length of the text whatever it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornalith::client_log::record {

// The backend-error pass, the redaction rules in order, then the cut to `limit` characters.
// Ill-formed UTF-8 in `text` is first replaced by U+FFFD.
std::string redact(std::string_view text, std::size_t limit);

// `text` (valid UTF-8) cut to `limit` Unicode characters: a longer text keeps its first characters
// and ends in " [+N chars]", N being by how many characters it was too long.
std::string cut(std::string text, std::size_t limit);

}  // namespace vornalith::client_log::record

namespace vornalith::client_log::detail {

// The first two passes of `record::redact`, exposed for tests.
std::string drop_backend_noise(std::string_view text);
std::string apply_redactions(std::string text);

}  // namespace vornalith::client_log::detail
