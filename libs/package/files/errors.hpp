#pragma once
// Everything that can go wrong while a game package is opened or read, with the message the user
// reads for each case: `PackageError` and the types it carries (`ManifestError` for
// moltravine.txt, `PathError` with its `PathProblem`, `ExcludeReason`), plus `IndexedFile`, the
// entry of the file index.
//
// Messages are lower-case sentences without a final full stop. Names from the package are shown
// quoted (`quote_text`); in the `Excluded` message they also pass through `display_name` first.
// Every alternative owns its strings, except the few fields documented as static program texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace moltravine::package {

// Why a text is not a usable package path.
enum class PathProblem : uint8_t {
  Empty,
  Absolute,
  Escapes,
  Backslash,
  EmptySegment,
  DotSegment,
  ControlCharacter,
  ReservedCharacter,
  TrailingDotOrSpace,
  DeviceName,
  TooLong,
  TooDeep,
};

std::string_view path_problem_message(PathProblem problem);

// A refused package path: `path` is the refused text in its `display_name` form.
struct PathError {
  std::string path;
  PathProblem problem = PathProblem::Empty;

  // The quoted path, ": " and the problem's message.
  std::string message() const;
  friend bool operator==(const PathError&, const PathError&) = default;
};
std::string to_display_text(const PathError& error);

// Why moltravine.txt is refused. Built by the manifest reader.
struct ManifestError {
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct NotUtf8 {
    friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
  };
  struct Syntax {
    uint64_t line = 0;
    friend bool operator==(const Syntax&, const Syntax&) = default;
  };
  struct Missing {
    std::string_view key;  // static text of the program
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Duplicate {
    std::string key;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
  };
  struct Invalid {
    std::string key;
    std::string reason;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct NewerApi {
    uint32_t api = 0;
    friend bool operator==(const NewerApi&, const NewerApi&) = default;
  };
  struct NewerMinor {
    uint32_t minor = 0;
    friend bool operator==(const NewerMinor&, const NewerMinor&) = default;
  };
  struct Path {
    std::string key;
    PathError error;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct Control {
    uint64_t line = 0;
    std::string key;
    std::string_view rule;  // static problem code of the program
    std::string reason;
    friend bool operator==(const Control&, const Control&) = default;
  };
  using Variant = std::variant<TooLarge, NotUtf8, Syntax, Missing, Duplicate, Invalid, NewerApi, NewerMinor, Path, Control>;
  Variant value;

  std::string message() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};
std::string to_display_text(const ManifestError& error);

// The host API the runtime offers, against which manifests are compared.
inline constexpr uint32_t kHostApiMajor = 1;
inline constexpr uint32_t kHostApiMinor = 58;

// Which rule leaves a path out of a package.
struct ExcludeReason {
  struct Dot {
    friend bool operator==(const Dot&, const Dot&) = default;
  };
  struct Default {
    std::string_view rule;  // static text of a built-in rule
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Line {
    uint64_t line = 0;  // 1-based line of .moltravineignore
    std::string rule;   // the trimmed line
    friend bool operator==(const Line&, const Line&) = default;
  };
  using Variant = std::variant<Dot, Default, Line>;
  Variant value;

  // "a dot-name", "default rule {}", ".moltravineignore line {}: {}".
  std::string message() const;
  friend bool operator==(const ExcludeReason&, const ExcludeReason&) = default;
};
std::string to_display_text(const ExcludeReason& reason);

// The advice that ends an `Excluded` message.
std::string keep_hint(const ExcludeReason& reason);

// Why a package cannot be opened or one of its files read.
struct PackageError {
  struct Io {
    std::string message;
  };
  struct NotAPackage {};
  struct NoManifest {};
  struct Manifest {
    ManifestError error;
  };
  struct Path {
    PathError error;
  };
  struct NotUtf8Name {};
  struct Link {
    std::string path;
  };
  struct HardLink {
    std::string path;
  };
  struct Special {
    std::string path;
  };
  struct Collision {
    std::string first;
    std::string second;
  };
  struct FileAndDirectory {
    std::string path;
  };
  struct TooLarge {};
  struct TooManyFiles {};
  struct Archive {
    std::string message;
  };
  struct MissingFile {
    std::string_view key;  // static manifest key
    std::string path;
  };
  struct NotFound {
    std::string path;
  };
  struct FileTooLarge {
    std::string path;
  };
  struct Corrupt {
    std::string path;
    std::string reason;
  };
  struct Changed {
    std::string path;
  };
  struct Remote {
    std::string message;
  };
  struct Excluded {
    std::string path;
    ExcludeReason why;
    std::optional<std::string_view> key;  // static manifest key; absent when read by name
  };
  struct Ignore {
    std::string message;  // continues "the package's .moltravineignore "
  };
  using Variant = std::variant<Io, NotAPackage, NoManifest, Manifest, Path, NotUtf8Name, Link, HardLink, Special,
                               Collision, FileAndDirectory, TooLarge, TooManyFiles, Archive, MissingFile, NotFound,
                               FileTooLarge, Corrupt, Changed, Remote, Excluded, Ignore>;
  Variant value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  std::string message() const;
  // The diagnostic form: type, alternative and fields by name. Never shown to users.
  std::string debug_text() const;
};
std::string to_display_text(const PackageError& error);
inline std::string display_package_error(const PackageError& error) { return error.message(); }

// One indexed package file: its length and the SHA-256 digest of its bytes.
struct IndexedFile {
  uint64_t size = 0;
  std::array<uint8_t, 32> sha256{};
  friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

}  // namespace moltravine::package
