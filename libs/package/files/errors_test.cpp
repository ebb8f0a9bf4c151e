// Every message of the package errors, path problems, exclusion reasons and manifest errors.
#include "package/files/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moltravine::package {
namespace {

using E = PackageError;
using M = ManifestError;
using R = ExcludeReason;

// One expectation: the text an error renders, computed as message_cases builds its list, checked
// against the exact string it must equal.
struct MessageCase {
  std::string message;  // what the error renders
  std::string expected;
};

// Builds every case in one list, so a single test covers each of the 22 PackageError alternatives,
// each of the 12 PathProblem values, each ExcludeReason with its hint, and each of the 10
// ManifestError alternatives. The expected strings are C++ literals, so a doubled backslash in
// them stands for one backslash of output.
std::vector<MessageCase> message_cases() {
  const std::string zwsp_path = "x\u200by";
  // 130 characters, more than the 120 that show_name keeps. The Excluded case expects the first
  // 120 and an ellipsis, and the case with exactly 120 'b' expects the whole name, which pins the
  // boundary from both sides.
  const std::string long_path(130, 'a');
  return {
      // Package errors.
      {E{E::Io{"access denied"}}.message(), "the package could not be read: access denied"},
      {E{E::NotAPackage{}}.message(), "a package is a directory or a .zip archive"},
      {E{E::NoManifest{}}.message(), "the package has no moltravine.txt at its root"},
      {E{E::Manifest{M{M::Syntax{7}}}}.message(), "moltravine.txt line 7 is not key=value"},
      {E{E::Path{PathError{"a\\b", PathProblem::Backslash}}}.message(),
       "the package holds an unusable name \"a\\\\b\": package paths separate with '/', not '\\'"},
      {E{E::NotUtf8Name{}}.message(), "the package holds a name that is not UTF-8"},
      {E{E::Link{"models/a.glb"}}.message(),
       "the package holds a symbolic link or reparse point (\"models/a.glb\"); packages hold plain files only"},
      {E{E::HardLink{"a.png"}}.message(),
       "the package holds a hard link (\"a.png\"); its bytes may belong to a file outside the package"},
      {E{E::Special{"pipe"}}.message(), "the package holds a device, pipe or socket (\"pipe\")"},
      {E{E::Collision{"README.md", "Readme.md"}}.message(),
       "the package holds \"README.md\" and \"Readme.md\", which some systems take for the same file"},
      {E{E::FileAndDirectory{"a"}}.message(), "the package holds \"a\" as a file and as a directory"},
      {E{E::TooLarge{}}.message(), "the package exceeds its size limit"},
      {E{E::TooManyFiles{}}.message(), "the package holds too many files"},
      {E{E::Archive{"malformed ZIP archive: truncated record"}}.message(), "malformed ZIP archive: truncated record"},
      {E{E::MissingFile{"engine.entry", "main.js"}}.message(),
       "moltravine.txt engine.entry names \"main.js\", which is not in the package"},
      {E{E::NotFound{zwsp_path}}.message(), "\"x\\u{200b}y\" is not in the package"},
      {E{E::FileTooLarge{"big.bin"}}.message(), "\"big.bin\" exceeds the size limit for this read"},
      {E{E::Corrupt{"a.png", "CRC-32 mismatch"}}.message(), "\"a.png\" is damaged: CRC-32 mismatch"},
      {E{E::Changed{"a.png"}}.message(), "\"a.png\" changed after the game started"},
      {E{E::Remote{"the manifest changed while the package was opened"}}.message(),
       "remote files: the manifest changed while the package was opened"},
      {E{E::Excluded{".env", R{R::Dot{}}, std::nullopt}}.message(),
       "\".env\" is left out of the package (a dot-name); rename it to keep it"},
      {E{E::Excluded{"src/main.js", R{R::Line{3, "src/"}}, "engine.entry"}}.message(),
       "moltravine.txt engine.entry names \"src/main.js\", which the package leaves out (.moltravineignore line 3: "
       "src/); change .moltravineignore to keep it"},
      {E{E::Excluded{"node_modules/a.js", R{R::Default{"node_modules/"}}, std::nullopt}}.message(),
       "\"node_modules/a.js\" is left out of the package (default rule node_modules/); a line !node_modules/ in "
       ".moltravineignore keeps it"},
      {E{E::Excluded{zwsp_path, R{R::Dot{}}, std::nullopt}}.message(),
       "\"x\\\\u{200b}y\" is left out of the package (a dot-name); rename it to keep it"},
      {E{E::Excluded{long_path, R{R::Dot{}}, std::nullopt}}.message(),
       "\"" + std::string(120, 'a') + "\u2026\" is left out of the package (a dot-name); rename it to keep it"},
      {E{E::Excluded{std::string(120, 'b'), R{R::Dot{}}, std::nullopt}}.message(),
       "\"" + std::string(120, 'b') + "\" is left out of the package (a dot-name); rename it to keep it"},
      {E{E::Ignore{"exceeds 64 KiB"}}.message(), "the package's .moltravineignore exceeds 64 KiB"},
      // Exclusion reasons and their hints.
      {R{R::Line{2, "a\u202eb"}}.message(), ".moltravineignore line 2: a\\u{202e}b"},
      {keep_hint(R{R::Dot{}}), "rename it to keep it"},
      {keep_hint(R{R::Default{"*.js.map"}}), "a line !*.js.map in .moltravineignore keeps it"},
      {keep_hint(R{R::Line{1, "x"}}), "change .moltravineignore to keep it"},
      // Path problems, through a PathError.
      {PathError{"", PathProblem::Empty}.message(), "\"\": the path is empty"},
      {PathError{"/a", PathProblem::Absolute}.message(), "\"/a\": absolute paths are refused"},
      {PathError{"../a", PathProblem::Escapes}.message(), "\"../a\": the path leaves the package"},
      {PathError{"a//b", PathProblem::EmptySegment}.message(), "\"a//b\": the path has an empty segment"},
      {PathError{"a/./b", PathProblem::DotSegment}.message(),
       "\"a/./b\": the path is not normalized ('.' or '..' segment)"},
      {PathError{"a\\u{1}", PathProblem::ControlCharacter}.message(),
       "\"a\\\\u{1}\": the path has a control character"},
      {PathError{"a?", PathProblem::ReservedCharacter}.message(), "\"a?\": the path has one of < > : \" | ? *"},
      {PathError{"a.", PathProblem::TrailingDotOrSpace}.message(), "\"a.\": a name ends with a dot or a space"},
      {PathError{"nul.txt", PathProblem::DeviceName}.message(), "\"nul.txt\": a name is a Windows device name"},
      {PathError{"x", PathProblem::TooLong}.message(), "\"x\": the path or one of its names is too long"},
      {PathError{"x", PathProblem::TooDeep}.message(), "\"x\": the path has too many directories"},
      // Manifest errors, shown through the package error with nothing in front.
      {E{E::Manifest{M{M::TooLarge{}}}}.message(), "moltravine.txt exceeds 64 KiB"},
      {M{M::NotUtf8{}}.message(), "moltravine.txt is not UTF-8 text"},
      {M{M::Missing{"name"}}.message(), "moltravine.txt has no name="},
      {M{M::Duplicate{"engine.api"}}.message(), "moltravine.txt sets engine.api twice"},
      {M{M::Invalid{"engine.api", "takes a number"}}.message(), "moltravine.txt engine.api: takes a number"},
      {M{M::NewerApi{2}}.message(), "this game needs host API 2; this Moltravine runtime offers API 1 (update the runtime)"},
      {M{M::NewerMinor{59}}.message(),
       "this game needs host API 1.59; this Moltravine runtime offers API 1.58 (update the runtime)"},
      {M{M::Path{"engine.entry", PathError{"/m.js", PathProblem::Absolute}}}.message(),
       "moltravine.txt engine.entry: \"/m.js\": absolute paths are refused"},
      {M{M::Control{4, "control.jump", "shared_key", "key Space is bound twice"}}.message(),
       "moltravine.txt line 4: key Space is bound twice"},
  };
}

// Uses EXPECT_EQ rather than ASSERT_EQ, so one mismatch does not stop the loop, and every failing
// case is reported in one run.
TEST(PackageMessages, EveryAlternativeRendersItsMessage) {
  for (const auto& c : message_cases()) EXPECT_EQ(c.message, c.expected);
}

// Pins the lengths of two fixed texts at 33 and 40 characters; in the Backslash text the escaped
// '\' counts as one character.
TEST(PackageMessages, FixedTextsHaveTheirDocumentedLengths) {
  EXPECT_EQ(path_problem_message(PathProblem::ReservedCharacter).size(), 33u);
  EXPECT_EQ(path_problem_message(PathProblem::Backslash).size(), 40u);
}

// Covers the two debug shapes: an alternative with several fields, shown as named, quoted fields
// in braces, and a nested manifest error in parentheses, where Syntax's line number stays
// unquoted.
TEST(PackageMessages, DebugFormNamesAlternativeAndFields) {
  E corrupt{E::Corrupt{"a", "b"}};
  EXPECT_EQ(corrupt.debug_text(), "PackageError::Corrupt { path: \"a\", reason: \"b\" }");
  E manifest{E::Manifest{M{M::Syntax{7}}}};
  EXPECT_EQ(manifest.debug_text(), "PackageError::Manifest(ManifestError::Syntax(7))");
}

}  // namespace
}  // namespace moltravine::package
