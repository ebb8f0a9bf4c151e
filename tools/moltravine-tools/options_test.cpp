// The one option reader under each command's rules: which refusal comes first, what a value may
// look like, and what repeats keep.
#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace moltravine::tools {
namespace {

struct Refusal {
  const OptionRules* rules;
  std::vector<std::string> args;
  std::string message;
};

TEST(ReadOptions, FirstRefusalByEachCommandsRules) {
  const std::string web = "; " + std::string(kPackageWebRules.usage);
  const std::string native = "; " + std::string(kPackageNativeRules.usage);
  const Refusal cases[] = {
      {&kPackageWebRules, {"--web"}, "--web takes a value" + web},
      // The value is judged before the word: an unknown word before "--out" lacks a value.
      {&kPackageWebRules, {"--web", "g", "--bogus", "--out"}, "--bogus takes a value" + web},
      {&kPackageWebRules, {"--web", "g", "--bogus", "x"}, "unknown option '--bogus' for --web" + web},
      {&kPackageWebRules, {"--web", "g", "--engine-version", "1.0"},
       "--engine-version takes major.minor.patch, such as 1.0.0, not \"1.0\""},
      {&kPackageNativeRules, {"--native", "g", "--offline"}, "--offline takes a value" + native},
      {&kPackageNativeRules, {"--native", "g", "--offline", "x"}, "unknown option '--offline' for --native" + native},
      // Publish judges the word first, and a value may begin with "--".
      {&kPublishRules, {"--bogus"}, "unknown publish option '--bogus'"},
      {&kPublishRules, {"--game-id=g1"}, "unknown publish option '--game-id=g1'"},
      {&kPublishRules, {"--new", "--bundle"}, "missing option value"},
      {&kPublishRules, {"--mode", "merge", "--mode", "patch", "--bogus"}, "--mode is replace or merge"},
      {&kPublishRules, {"--target", "server", "--bogus"},
       "publishing server builds uses the publisher/catalog pipeline, which needs a binary-publish grant and is not "
       "supported yet; publish --target web or --server"},
      {&kPublishRules, {"--wait-seconds", "-1"}, "--wait-seconds takes a number"},
      // Mcp reads pairs: the pairs come before the count, the value before the word.
      {&kMcpRules, {"--package"}, "mcp options take a path"},
      {&kMcpRules, {"--package", "a", "--bogus"}, "mcp options take a path"},
      {&kMcpRules, {"--package", "--runtime"}, "--package takes a path"},
      {&kMcpRules, {"--pkg", "a", "x"}, "unknown or repeated mcp option --pkg"},
      {&kMcpRules, {"--package", "a", "--package", "b"}, "unknown or repeated mcp option --package"},
  };
  for (const Refusal& c : cases) {
    auto read = read_options(*c.rules, c.args);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error(), c.message);
  }
}

TEST(ReadOptions, WhatRepeatsAndOddValuesKeep) {
  const std::vector<std::string> web = {"--web", "g", "--out", "a", "--offline", "--out-dir", "b", "--offline",
                                        "--remote-out", "-", "--game-id", ""};
  auto read = read_options(kPackageWebRules, web);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value("game"), "g");
  EXPECT_EQ(read->value("out"), "b");  // --out and --out-dir are one option, the last one wins
  EXPECT_TRUE(read->has("offline"));
  EXPECT_EQ(read->value("remote-out"), "-");
  EXPECT_TRUE(read->has("game-id"));
  EXPECT_EQ(read->value("game-id"), "");
  EXPECT_FALSE(read->has("manifest"));
  EXPECT_EQ(read->value("manifest"), std::nullopt);

  const std::vector<std::string> publish = {"--features", "a, b,,c", "--game-id", "--new", "--features", "d",
                                            "--mode", "merge", "--mode", "replace", "--server", "--server"};
  auto published = read_options(kPublishRules, publish);
  ASSERT_TRUE(published) << published.error();
  const std::vector<std::string> features(published->values("features").begin(), published->values("features").end());
  EXPECT_EQ(features, (std::vector<std::string>{"a, b,,c", "d"}));
  EXPECT_EQ(published->value("game-id"), "--new");
  EXPECT_FALSE(published->has("new"));
  EXPECT_EQ(published->value("mode"), "replace");
  EXPECT_TRUE(published->has("server"));

  auto mcp = read_options(kMcpRules, std::vector<std::string>{"--package", "", "--build-script", "-"});
  ASSERT_TRUE(mcp) << mcp.error();
  EXPECT_EQ(mcp->value("package"), "");
  EXPECT_EQ(mcp->value("build-script"), "-");
  EXPECT_FALSE(mcp->has("runtime"));
}

}  // namespace
}  // namespace moltravine::tools
