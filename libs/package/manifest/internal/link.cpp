#include "package/manifest/internal/link.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/hex.hpp"
#include "package/manifest/internal/host.hpp"
#include "package/manifest/internal/split.hpp"

namespace moltravine::package {

using base::is_ascii_digit;
using base::is_ascii_lower;
using base::to_lower_ascii;

namespace {

constexpr std::string_view kUnsafeChars = "\"<>`{}|^";

// One or two dots, each written as `.` or `%2e`, and nothing else.
bool is_dot_segment(std::string_view piece) {
  int dots = 0;
  size_t i = 0;
  while (i < piece.size()) {
    if (piece[i] == '.') {
      ++i;
    } else if (piece.size() - i >= 3 && piece[i] == '%' && piece[i + 1] == '2' && (piece[i + 2] == 'e' || piece[i + 2] == 'E')) {
      i += 3;
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

}  // namespace

std::string_view link_problem_code(LinkProblem problem) {
  static constexpr std::array<std::string_view, 20> kCodes = {
      "too_long",    "bad_byte",      "backslash",      "unsafe_char",  "bad_escape",
      "scheme",      "slashes",       "userinfo",       "port",         "empty_host",
      "host_chars",  "host_too_long", "empty_label",    "label_too_long", "label_hyphen",
      "numeric_host", "reserved_host", "single_label", "encoded_slash", "dot_segment",
  };
  return kCodes[static_cast<size_t>(problem)];
}

std::string link_problem_text(LinkProblem problem) {
  switch (problem) {
    case LinkProblem::TooLong: return base::format("is longer than {} bytes", kMaxLinkBytes);
    case LinkProblem::BadByte: return "holds whitespace, a control or a non-ASCII character";
    case LinkProblem::Backslash: return "holds a backslash";
    case LinkProblem::UnsafeChar: {
      std::string text = "holds one of";
      for (char c : kUnsafeChars) {
        text.push_back(' ');
        text.push_back(c);
      }
      return text;
    }
    case LinkProblem::BadEscape: return "has a % that does not start two hexadecimal digits";
    case LinkProblem::Scheme: return "is not an https link";
    case LinkProblem::Slashes: return "does not have // after https:";
    case LinkProblem::Userinfo: return "names a user (@ before the host)";
    case LinkProblem::Port: return "names a port (links use https's own)";
    case LinkProblem::EmptyHost: return "has no host";
    case LinkProblem::HostChars: return "has a host that is not a-z, 0-9, dots and hyphens (write IDN as punycode)";
    case LinkProblem::HostTooLong: return base::format("has a host longer than {} bytes", kMaxHostBytes);
    case LinkProblem::EmptyLabel: return "has an empty label in its host";
    case LinkProblem::LabelTooLong: return base::format("has a host label longer than {} bytes", kMaxLabelBytes);
    case LinkProblem::LabelHyphen: return "has a host label that starts or ends with a hyphen";
    case LinkProblem::NumericHost: return "has an IP address or a numeric host";
    case LinkProblem::ReservedHost: return "names a local or internal host";
    case LinkProblem::SingleLabel: return "has a host without a dot";
    case LinkProblem::EncodedSlash: return "holds an encoded slash or backslash (%2f, %5c)";
    case LinkProblem::DotSegment: return "holds a . or .. segment";
  }
  return {};
}

std::expected<std::string, LinkProblem> check_link_url(std::string_view url) {
  using P = LinkProblem;
  if (url.size() > kMaxLinkBytes) return std::unexpected(P::TooLong);
  if (std::any_of(url.begin(), url.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 33 || b > 126;
      })) {
    return std::unexpected(P::BadByte);
  }
  if (url.find('\\') != std::string_view::npos) return std::unexpected(P::Backslash);
  if (url.find_first_of(kUnsafeChars) != std::string_view::npos) return std::unexpected(P::UnsafeChar);
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (url.size() - i < 3 || !base::is_hex_digit(url[i + 1]) || !base::is_hex_digit(url[i + 2]))) {
      return std::unexpected(P::BadEscape);
    }
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || to_lower_ascii(url.substr(0, colon)) != "https") return std::unexpected(P::Scheme);
  if (url.substr(colon + 1, 2) != "//") return std::unexpected(P::Slashes);
  std::string_view after = url.substr(colon + 3);
  size_t authority_end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, authority_end);
  std::string_view remainder = authority_end == std::string_view::npos ? std::string_view() : after.substr(authority_end);
  if (authority.empty()) return std::unexpected(P::EmptyHost);
  if (authority.find('@') != std::string_view::npos) return std::unexpected(P::Userinfo);
  if (authority.find(':') != std::string_view::npos) return std::unexpected(P::Port);
  std::string host = to_lower_ascii(authority);
  if (!std::all_of(host.begin(), host.end(), [](char c) { return is_ascii_lower(c) || is_ascii_digit(c) || c == '.' || c == '-'; })) {
    return std::unexpected(P::HostChars);
  }
  if (host.ends_with('.')) host.pop_back();
  if (host.empty()) return std::unexpected(P::EmptyHost);
  if (host.size() > kMaxHostBytes) return std::unexpected(P::HostTooLong);
  const HostLabelFaults faults = host_label_faults(host);
  if (faults.empty) return std::unexpected(P::EmptyLabel);
  if (faults.too_long) return std::unexpected(P::LabelTooLong);
  if (faults.edge_hyphen) return std::unexpected(P::LabelHyphen);
  const std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);  // npos + 1 == 0
  if (is_numeric_label(last)) return std::unexpected(P::NumericHost);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal")) {
    return std::unexpected(P::ReservedHost);
  }
  if (host.find('.') == std::string::npos) return std::unexpected(P::SingleLabel);
  std::string lowered_rest = to_lower_ascii(remainder);
  if (lowered_rest.find("%2f") != std::string::npos || lowered_rest.find("%5c") != std::string::npos) {
    return std::unexpected(P::EncodedSlash);
  }
  std::string_view before_fragment = remainder.substr(0, remainder.find('#'));
  size_t question = before_fragment.find('?');
  std::string_view path = before_fragment.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : before_fragment.substr(question + 1);
  for (auto piece : split_any(path, "/")) {
    if (is_dot_segment(piece)) return std::unexpected(P::DotSegment);
  }
  for (auto piece : split_any(query, "/&=")) {
    if (is_dot_segment(piece)) return std::unexpected(P::DotSegment);
  }
  return base::format("https://{}{}{}", host, path.empty() ? "/" : "", remainder);
}

ManifestError link_error(std::string_view key, LinkProblem problem) {
  return ManifestError{ManifestError::Invalid{
      std::string(key), base::format("the link {} ({})", link_problem_text(problem), link_problem_code(problem))}};
}

}  // namespace moltravine::package
