#include "schema/internal/uri.hpp"

#include <gtest/gtest.h>

namespace moltravine::schema {
namespace {

struct Resolution {
  std::string_view base;
  std::string_view reference;
  std::string_view target;
};

// RFC 3986 section 5.4.1 and 5.4.2, base "http://a/b/c/d;p?q".
constexpr Resolution kRfcExamples[] = {
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
    {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
    {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
    {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
    {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
    {"http://a/b/c/d;p?q", "..", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../", "http://a/b/"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../..", "http://a/"},
    {"http://a/b/c/d;p?q", "../../", "http://a/"},
    {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
    {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
    {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
    {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
    {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
    {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
    {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
    {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
    {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
    {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
    {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
    {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
    {"http://a/b/c/d;p?q", "http:g", "http:g"},
};

TEST(ResolveUri, Rfc3986Examples) {
  for (const auto& c : kRfcExamples) EXPECT_EQ(resolve_uri(c.base, c.reference), c.target) << c.reference;
}

TEST(ResolveUri, EdgeCases) {
  const Resolution cases[] = {
      {"urn:moltravine:schema", "#/$defs/a", "urn:moltravine:schema#/$defs/a"},
      {"urn:moltravine:schema", "", "urn:moltravine:schema"},
      {"urn:moltravine:schema", "other.json", "urn:other.json"},
      {"urn:moltravine:schema#frag", "", "urn:moltravine:schema"},
      {"http://a/b", "HTTPS://X.Y/Z", "https://X.Y/Z"},
      {"s:///a/b/c", "../d", "s:///a/d"},
      {"s://", "x", "s:///x"},
      {"http://a/b?q#f", "?r", "http://a/b?r"},
      {"http://a/b?q#f", "#g", "http://a/b?q#g"},
      {"a/b", "c", "a/c"},
      {"a", "b", "b"},
      {"http://a/b", "a#b?c#d", "http://a/a#b?c#d"},
      {"x:a/b", "..", "x:"},
      {"x:a/b", "../../g", "x:g"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_uri(c.base, c.reference), c.target) << c.base << " + " << c.reference;
}

TEST(ParseUri, Components) {
  const UriReference urn = parse_uri("urn:moltravine:schema");
  EXPECT_EQ(urn.scheme, "urn");
  EXPECT_EQ(urn.path, "moltravine:schema");
  EXPECT_FALSE(urn.authority);
  const UriReference full = parse_uri("HtTp://host:8/p/q?x=1?y#a#b?c");
  EXPECT_EQ(full.scheme, "http");
  EXPECT_EQ(full.authority, "host:8");
  EXPECT_EQ(full.path, "/p/q");
  EXPECT_EQ(full.query, "x=1?y");
  EXPECT_EQ(full.fragment, "a#b?c");
  const UriReference empty_parts = parse_uri("//?#");
  EXPECT_EQ(empty_parts.authority, "");
  EXPECT_EQ(empty_parts.query, "");
  EXPECT_EQ(empty_parts.fragment, "");
  EXPECT_FALSE(empty_parts.scheme);
  for (const char* relative : {":x", "a/b:c", "1a:b"}) {
    const UriReference r = parse_uri(relative);
    EXPECT_FALSE(r.scheme) << relative;
    EXPECT_EQ(r.path, relative);
  }
}

TEST(RemoveDotSegments, Paths) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"/../g", "/g"}, {"mid/content=5/../6", "mid/6"},
      {"/a/b/..", "/a/"},           {"a/..", ""},     {"a/../../g", "g"},
      {"a//b", "a//b"},             {"", ""},         {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remove_dot_segments(in), out) << in;
}

}  // namespace
}  // namespace moltravine::schema
