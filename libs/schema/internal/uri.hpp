#pragma once
// URI references (RFC 3986): splitting into components and resolving against a base.
//
// Works on texts only: nothing is fetched, percent-decoded or normalised, and no input is
// refused. Departure from the RFC: dot segments that climb to or above the start of a relative
// path leave it relative ("a/.." gives "", "a/../../g" gives "g").

#include <optional>
#include <string>
#include <string_view>

namespace moltravine::schema {

// Absent and present-but-empty differ for every optional component.
struct UriReference {
  std::string path;
  std::optional<std::string> scheme;  // lower-cased, without ":"
  std::optional<std::string> authority;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  friend bool operator==(const UriReference&, const UriReference&) = default;
};

UriReference parse_uri(std::string_view text);

// The target of `reference` against `base` (RFC 3986 section 5.2), recomposed as text. A scheme in
// the reference always makes it absolute; the base's fragment never survives.
std::string resolve_uri(std::string_view base, std::string_view reference);

std::string remove_dot_segments(std::string_view path);

// `text` up to, not including, its first "#".
std::string_view uri_without_fragment(std::string_view text);

}  // namespace moltravine::schema
