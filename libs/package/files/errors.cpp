/*
 * Renders every package error two ways: message() builds the lower-case sentence a user reads, and
 * debug_text() builds a diagnostic form that names the alternative and each field. Both dispatch
 * with std::visit over an Overloaded set of lambdas, one arm per alternative of the variant.
 * Nested errors render through each other: PackageError::Manifest hands off to
 * ManifestError::message, whose Path arm uses PathError::message, and Excluded combines
 * ExcludeReason::message with keep_hint. Names from the package go through quote_text, or
 * show_name in the Excluded text. The helpers in the anonymous namespace serve only the debug
 * form.
 */
#include "package/files/errors.hpp"

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/overloaded.hpp"
#include "base/windows_names.hpp"

namespace moltravine::package {

using base::display_name;
using base::Overloaded;
using base::quote_text;
using base::show_name;
using base::windows_name_problem_message;
using base::WindowsNameProblem;

// Each PathProblem enumerator has its own case. The four Windows-name problems reuse the base
// library's wording, so their texts match the ones the name checks there produce. The empty string
// after the switch is reached only by a value outside the enumeration, such as one made by a cast.
std::string_view path_problem_message(PathProblem problem) {
  switch (problem) {
    case PathProblem::Empty: return "the path is empty";
    case PathProblem::Absolute: return "absolute paths are refused";
    case PathProblem::Escapes: return "the path leaves the package";
    case PathProblem::Backslash: return "package paths separate with '/', not '\\'";
    case PathProblem::EmptySegment: return "the path has an empty segment";
    case PathProblem::DotSegment: return "the path is not normalized ('.' or '..' segment)";
    case PathProblem::ControlCharacter: return windows_name_problem_message(WindowsNameProblem::ControlCharacter);
    case PathProblem::ReservedCharacter: return windows_name_problem_message(WindowsNameProblem::ReservedCharacter);
    case PathProblem::TrailingDotOrSpace: return windows_name_problem_message(WindowsNameProblem::TrailingDotOrSpace);
    case PathProblem::DeviceName: return windows_name_problem_message(WindowsNameProblem::DeviceName);
    case PathProblem::TooLong: return "the path or one of its names is too long";
    case PathProblem::TooDeep: return "the path has too many directories";
  }
  return "";
}

// For PathError{"/a", Absolute} this gives the quoted "/a", then ": ", then "absolute paths are
// refused".
std::string PathError::message() const { return base::format("{}: {}", quote_text(path), path_problem_message(problem)); }
std::string to_display_text(const PathError& error) { return error.message(); }

// The arms that return a string literal declare -> std::string, because std::visit needs every arm
// to return one common type.
std::string ManifestError::message() const {
  // The Control arm shows only the line and the reason. Its key and rule code appear only in the
  // debug form.
  return std::visit(
      Overloaded{
          [](const TooLarge&) -> std::string { return "moltravine.txt exceeds 64 KiB"; },
          [](const NotUtf8&) -> std::string { return "moltravine.txt is not UTF-8 text"; },
          [](const Syntax& e) { return base::format("moltravine.txt line {} is not key=value", e.line); },
          [](const Missing& e) { return base::format("moltravine.txt has no {}=", e.key); },
          [](const Duplicate& e) { return base::format("moltravine.txt sets {} twice", e.key); },
          [](const Invalid& e) { return base::format("moltravine.txt {}: {}", e.key, e.reason); },
          [](const NewerApi& e) {
            // Only the major numbers appear here: NewerApi{2} against a runtime at major 1 reads
            // "needs host API 2; ... offers API 1".
            return base::format("this game needs host API {}; this Moltravine runtime offers API {} (update the runtime)",
                                e.api, kHostApiMajor);
          },
          [](const NewerMinor& e) {
            // The game's minor is printed after the runtime's own major. So NewerMinor{59} against
            // 1.58 reads "needs host API 1.59; ... offers API 1.58".
            return base::format(
                "this game needs host API {}.{}; this Moltravine runtime offers API {}.{} (update the runtime)",
                kHostApiMajor, e.minor, kHostApiMajor, kHostApiMinor);
          },
          [](const Path& e) { return base::format("moltravine.txt {}: {}", e.key, e.error.message()); },
          [](const Control& e) { return base::format("moltravine.txt line {}: {}", e.line, e.reason); },
      },
      value);
}
std::string to_display_text(const ManifestError& error) { return error.message(); }

std::string ExcludeReason::message() const {
  // Only a Line rule passes through display_name, because it is the trimmed text of
  // .moltravineignore; a Default rule is a built-in text and is printed as it is.
  return std::visit(Overloaded{
                        [](const Dot&) -> std::string { return "a dot-name"; },
                        [](const Default& r) { return base::format("default rule {}", r.rule); },
                        [](const Line& r) {
                          return base::format(".moltravineignore line {}: {}", r.line, display_name(r.rule));
                        },
                    },
                    value);
}
std::string to_display_text(const ExcludeReason& reason) { return reason.message(); }

// The hint matches the reason's alternative, so an Excluded message always ends with advice that
// fits why the path was left out.
std::string keep_hint(const ExcludeReason& reason) {
  return std::visit(Overloaded{
                        [](const ExcludeReason::Dot&) -> std::string { return "rename it to keep it"; },
                        [](const ExcludeReason::Default& r) {
                          // The built-in rule is repeated after '!': Default{"*.js.map"} gives "a
                          // line !*.js.map in .moltravineignore keeps it".
                          return base::format("a line !{} in .moltravineignore keeps it", r.rule);
                        },
                        [](const ExcludeReason::Line&) -> std::string { return "change .moltravineignore to keep it"; },
                    },
                    reason.value);
}

// Every arm quotes package names with quote_text, except Excluded, which uses show_name. Manifest
// passes the manifest text through with nothing in front, while Path puts "the package holds an
// unusable name" before the PathError text.
std::string PackageError::message() const {
  using E = PackageError;
  return std::visit(
      Overloaded{
          [](const E::Io& e) { return base::format("the package could not be read: {}", e.message); },
          [](const E::NotAPackage&) -> std::string { return "a package is a directory or a .zip archive"; },
          [](const E::NoManifest&) -> std::string { return "the package has no moltravine.txt at its root"; },
          [](const E::Manifest& e) { return e.error.message(); },
          [](const E::Path& e) { return base::format("the package holds an unusable name {}", e.error.message()); },
          [](const E::NotUtf8Name&) -> std::string { return "the package holds a name that is not UTF-8"; },
          [](const E::Link& e) {
            return base::format(
                "the package holds a symbolic link or reparse point ({}); packages hold plain files only",
                quote_text(e.path));
          },
          [](const E::HardLink& e) {
            return base::format("the package holds a hard link ({}); its bytes may belong to a file outside the package",
                                quote_text(e.path));
          },
          [](const E::Special& e) {
            return base::format("the package holds a device, pipe or socket ({})", quote_text(e.path));
          },
          [](const E::Collision& e) {
            return base::format("the package holds {} and {}, which some systems take for the same file",
                                quote_text(e.first), quote_text(e.second));
          },
          [](const E::FileAndDirectory& e) {
            return base::format("the package holds {} as a file and as a directory", quote_text(e.path));
          },
          [](const E::TooLarge&) -> std::string { return "the package exceeds its size limit"; },
          [](const E::TooManyFiles&) -> std::string { return "the package holds too many files"; },
          [](const E::Archive& e) { return e.message; },
          [](const E::MissingFile& e) {
            // key is a static manifest key, such as engine.entry, and is printed unquoted; only
            // the path is quoted.
            return base::format("moltravine.txt {} names {}, which is not in the package", e.key, quote_text(e.path));
          },
          [](const E::NotFound& e) { return base::format("{} is not in the package", quote_text(e.path)); },
          [](const E::FileTooLarge& e) {
            return base::format("{} exceeds the size limit for this read", quote_text(e.path));
          },
          [](const E::Corrupt& e) { return base::format("{} is damaged: {}", quote_text(e.path), e.reason); },
          [](const E::Changed& e) { return base::format("{} changed after the game started", quote_text(e.path)); },
          [](const E::Remote& e) { return base::format("remote files: {}", e.message); },
          [](const E::Excluded& e) {
            // With a manifest key, the sentence blames that manifest entry; without one, the path
            // was asked for by name.
            if (e.key) {
              // show_name shortens a long name: a name of 130 characters comes out as its first
              // 120 and an ellipsis.
              return base::format("moltravine.txt {} names {}, which the package leaves out ({}); {}", *e.key,
                                  show_name(e.path), e.why.message(), keep_hint(e.why));
            }
            return base::format("{} is left out of the package ({}); {}", show_name(e.path), e.why.message(),
                                keep_hint(e.why));
          },
          [](const E::Ignore& e) { return base::format("the package's .moltravineignore {}", e.message); },
      },
      value);
}
std::string to_display_text(const PackageError& error) { return error.message(); }

namespace {

// The debug form quotes strings exactly as the user messages do, so escaped code points look the
// same in both.
std::string debug_string(std::string_view s) { return quote_text(s); }

// Dot is a bare name and Default shows its rule in parentheses. Line names both fields, and
// doubled braces in the format text print a literal { and }.
std::string debug_reason(const ExcludeReason& r) {
  return std::visit(Overloaded{
                        [](const ExcludeReason::Dot&) -> std::string { return "ExcludeReason::Dot"; },
                        [](const ExcludeReason::Default& d) {
                          return base::format("ExcludeReason::Default({})", debug_string(d.rule));
                        },
                        [](const ExcludeReason::Line& l) {
                          return base::format("ExcludeReason::Line {{ line: {}, rule: {} }}", l.line,
                                              debug_string(l.rule));
                        },
                    },
                    r.value);
}

std::string_view path_problem_name(PathProblem p) {
  static constexpr std::string_view kNames[] = {"Empty",         "Absolute",          "Escapes",
                                                "Backslash",     "EmptySegment",      "DotSegment",
                                                "ControlCharacter", "ReservedCharacter", "TrailingDotOrSpace",
                                                "DeviceName",    "TooLong",           "TooDeep"};
  // The array is indexed by the enumerator's value, so its order must stay the declaration order
  // of PathProblem: Empty is 0 and TooDeep is 11.
  return kNames[static_cast<size_t>(p)];
}

// The path is quoted and the problem shows its enumerator name, not its user message, so two
// problems that share wording stay apart.
std::string debug_path_error(const PathError& e) {
  return base::format("PathError {{ path: {}, problem: {} }}", debug_string(e.path), path_problem_name(e.problem));
}

// Unlike the user message, the Control arm lists the line, key, rule and reason. Missing's static
// key is quoted just like an owned string.
std::string debug_manifest_error(const ManifestError& error) {
  using M = ManifestError;
  return std::visit(
      Overloaded{
          [](const M::TooLarge&) -> std::string { return "ManifestError::TooLarge"; },
          [](const M::NotUtf8&) -> std::string { return "ManifestError::NotUtf8"; },
          [](const M::Syntax& e) { return base::format("ManifestError::Syntax({})", e.line); },
          [](const M::Missing& e) { return base::format("ManifestError::Missing({})", debug_string(e.key)); },
          [](const M::Duplicate& e) { return base::format("ManifestError::Duplicate({})", debug_string(e.key)); },
          [](const M::Invalid& e) {
            return base::format("ManifestError::Invalid {{ key: {}, reason: {} }}", debug_string(e.key),
                                debug_string(e.reason));
          },
          [](const M::NewerApi& e) { return base::format("ManifestError::NewerApi({})", e.api); },
          [](const M::NewerMinor& e) { return base::format("ManifestError::NewerMinor({})", e.minor); },
          [](const M::Path& e) {
            // Nests the whole PathError debug form, for example ManifestError::Path { key:
            // "engine.entry", error: PathError { path: "/m.js", problem: Absolute } }.
            return base::format("ManifestError::Path {{ key: {}, error: {} }}", debug_string(e.key),
                                debug_path_error(e.error));
          },
          [](const M::Control& e) {
            return base::format("ManifestError::Control {{ line: {}, key: {}, rule: {}, reason: {} }}", e.line,
                                debug_string(e.key), debug_string(e.rule), debug_string(e.reason));
          },
      },
      error.value);
}

}  // namespace

// Alternatives with one string field share the helper one; only the arms that call it capture by
// reference, and the others capture nothing.
std::string PackageError::debug_text() const {
  using E = PackageError;
  // For Io{"access denied"} the helper gives PackageError::Io { message: "access denied" }, with
  // the field value quoted by debug_string.
  auto one = [](std::string_view name, std::string_view field, std::string_view text) {
    return base::format("PackageError::{} {{ {}: {} }}", name, field, debug_string(text));
  };
  return std::visit(
      Overloaded{
          [&](const E::Io& e) { return one("Io", "message", e.message); },
          [](const E::NotAPackage&) -> std::string { return "PackageError::NotAPackage"; },
          [](const E::NoManifest&) -> std::string { return "PackageError::NoManifest"; },
          [](const E::Manifest& e) { return base::format("PackageError::Manifest({})", debug_manifest_error(e.error)); },
          [](const E::Path& e) { return base::format("PackageError::Path({})", debug_path_error(e.error)); },
          [](const E::NotUtf8Name&) -> std::string { return "PackageError::NotUtf8Name"; },
          [&](const E::Link& e) { return one("Link", "path", e.path); },
          [&](const E::HardLink& e) { return one("HardLink", "path", e.path); },
          [&](const E::Special& e) { return one("Special", "path", e.path); },
          [](const E::Collision& e) {
            return base::format("PackageError::Collision {{ first: {}, second: {} }}", debug_string(e.first),
                                debug_string(e.second));
          },
          [&](const E::FileAndDirectory& e) { return one("FileAndDirectory", "path", e.path); },
          [](const E::TooLarge&) -> std::string { return "PackageError::TooLarge"; },
          [](const E::TooManyFiles&) -> std::string { return "PackageError::TooManyFiles"; },
          [&](const E::Archive& e) { return one("Archive", "message", e.message); },
          [](const E::MissingFile& e) {
            return base::format("PackageError::MissingFile {{ key: {}, path: {} }}", debug_string(e.key),
                                debug_string(e.path));
          },
          [&](const E::NotFound& e) { return one("NotFound", "path", e.path); },
          [&](const E::FileTooLarge& e) { return one("FileTooLarge", "path", e.path); },
          [](const E::Corrupt& e) {
            return base::format("PackageError::Corrupt {{ path: {}, reason: {} }}", debug_string(e.path),
                                debug_string(e.reason));
          },
          [&](const E::Changed& e) { return one("Changed", "path", e.path); },
          [&](const E::Remote& e) { return one("Remote", "message", e.message); },
          [](const E::Excluded& e) {
            // An absent key prints as the bare word None and a present one as a quoted string, so
            // no key can be mistaken for a key spelled None.
            return base::format("PackageError::Excluded {{ path: {}, why: {}, key: {} }}", debug_string(e.path),
                                debug_reason(e.why), e.key ? debug_string(*e.key) : std::string("None"));
          },
          [&](const E::Ignore& e) { return one("Ignore", "message", e.message); },
      },
      value);
}

}  // namespace moltravine::package
