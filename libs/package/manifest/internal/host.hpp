#pragma once
// DNS host names in manifest values: at most 253 bytes, dot-separated labels of 1 to 63 bytes.

#include <cstddef>
#include <string_view>

namespace moltravine::package {

inline constexpr size_t kMaxHostBytes = 253;
inline constexpr size_t kMaxLabelBytes = 63;

// What is wrong with the labels of a host name, each fault over all of its labels, so that a caller
// can report them in an order of its own.
struct HostLabelFaults {
  bool empty = false;        // an empty label: an empty host, two dots in a row, a dot at either end
  bool too_long = false;     // a label past kMaxLabelBytes
  bool bad_char = false;     // a byte other than an ASCII letter, digit or "-"
  bool edge_hyphen = false;  // a label that starts or ends with "-"
};
HostLabelFaults host_label_faults(std::string_view host);

// True for a label that a browser reads as a number: all decimal digits (at least one), or "0x" or
// "0X" followed by hexadecimal digits (none too).
bool is_numeric_label(std::string_view label);

}  // namespace moltravine::package
