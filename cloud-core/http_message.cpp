#include "cloud-core/http_message.hpp"

namespace vornalith::cloud {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const Header& h : fields_)
    if (equal_ignoring_case(h.name, name)) return &h.value;
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : fields_)
    if (equal_ignoring_case(h.name, name)) out.push_back(h.value);
  return out;
}

std::string_view Request::path() const {
  std::string_view p = target;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (p.empty()) return "/";
  return p;
}

}  // namespace vornalith::cloud
