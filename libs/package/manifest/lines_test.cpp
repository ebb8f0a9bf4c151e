/*
 * Table tests for the line-level manifest helpers. Each case passes text to the function, along
 * with the optional name and description for set_manifest_values, and compares the whole result.
 * The input text is printed when a case fails.
 */
#include "package/manifest/lines.hpp"

#include <gtest/gtest.h>

namespace moltravine::package {
namespace {

TEST(SetManifestValues, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> name, description;
    std::string result;
  };
  // The cases cover CRLF input rewritten to LF, description.file replaced by description, and line
  // feeds and backslashes escaped. They also cover a last line without a line feed, a later
  // repeated name dropped, a commented-out name kept with the new name added first, and empty
  // input.
  const Case cases[] = {
      {"name = Old\r\ndescription.file=d.txt\r\nkey=v\r\n", "New", "About", "name=New\ndescription=About\nkey=v\n"},
      {"a=1\n", std::nullopt, "one\ntwo \\ three", "a=1\ndescription=one\\ntwo \\\\ three\n"},
      {"a=1\nlast", "N", std::nullopt, "name=N\na=1\nlast\n"},
      {"name=A\nx=1\nname=B\n", "C", std::nullopt, "name=C\nx=1\n"},
      {"#name=A\n", "C", std::nullopt, "name=C\n#name=A\n"},
      {"description=a\ndescription.file=b\n", std::nullopt, "c", "description=c\n"},
      {"a=1\r\nb=2", std::nullopt, std::nullopt, "a=1\nb=2\n"},
      {"", std::nullopt, "only", "description=only\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_manifest_values(c.text, c.name, c.description), c.result) << c.text;
}

TEST(ManifestValue, Table) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  // The value is trimmed, taken from the first setting and split at the first '='. A commented
  // line and a line without '=' both give no value, and the carriage return is not part of the
  // value.
  const Case cases[] = {
      {"engine.remote.urls = platform \n", "engine.remote.urls", "platform"},
      {"engine.remote.urls=a\nengine.remote.urls=b\n", "engine.remote.urls", "a"},
      {"   # engine.remote.urls=x\n", "engine.remote.urls", std::nullopt},
      {"engine.remote.urls\n", "engine.remote.urls", std::nullopt},
      {"k=a=b\r\n", "k", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_value(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace moltravine::package
