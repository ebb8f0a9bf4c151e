#include "package/manifest/internal/host.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace moltravine::package {

HostLabelFaults host_label_faults(std::string_view host) {
  HostLabelFaults faults;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) {
      faults.empty = true;
    } else {
      faults.too_long |= label.size() > kMaxLabelBytes;
      faults.edge_hyphen |= label.front() == '-' || label.back() == '-';
    }
    faults.bad_char |= !std::all_of(label.begin(), label.end(), [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
    if (dot == std::string_view::npos) return faults;
    start = dot + 1;
  }
}

bool is_numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), [](char c) { return base::is_hex_digit(c); });
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return base::is_ascii_digit(c); });
}

}  // namespace moltravine::package
