#pragma once
// Links a game may open (`engine.link.<id>=URL`): only plain https links to a public DNS host,
// rebuilt with the host in lower case and without its trailing dot.
//
// `check_link_url` refuses, trying the reasons in the order of `LinkProblem` and reporting the
// first that applies: more than 2048 bytes; a byte that is not printable ASCII; a backslash; one
// of " < > ` { } | ^; a % without two hex digits; a scheme other than https; no // after it;
// user information; a port; an empty host; host characters other than a-z, 0-9, dot and hyphen;
// a host of 254 bytes or more; an empty label; a label over 63 bytes; a label that starts or ends
// with a hyphen; a numeric last label (an IP address); localhost and *.localhost, *.local,
// *.internal; a host of one label; %2f or %5c after the host; a . or .. path segment or query
// piece (dots written plainly or as %2e).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "package/files/errors.hpp"

namespace moltravine::package {

enum class LinkProblem : uint8_t {
  TooLong,
  BadByte,
  Backslash,
  UnsafeChar,
  BadEscape,
  Scheme,
  Slashes,
  Userinfo,
  Port,
  EmptyHost,
  HostChars,
  HostTooLong,
  EmptyLabel,
  LabelTooLong,
  LabelHyphen,
  NumericHost,
  ReservedHost,
  SingleLabel,
  EncodedSlash,
  DotSegment,
};

inline constexpr size_t kMaxLinkBytes = 2048;

// The problem's code ("too_long") and its text ("is longer than 2048 bytes").
std::string_view link_problem_code(LinkProblem problem);
std::string link_problem_text(LinkProblem problem);

// The rebuilt URL, or why it is refused.
std::expected<std::string, LinkProblem> check_link_url(std::string_view url);

// `Invalid` for the whole manifest key with the reason "the link {text} ({code})".
ManifestError link_error(std::string_view key, LinkProblem problem);

}  // namespace moltravine::package
