// The ignore-file reader on fuzzed text, then the compiled rules on fuzzed paths: rules or a
// clear refusal, at most the rule cap, and a decision for every path. A path excluded as a
// directory stays excluded for every path beneath it.
#include "fuzz_support.hpp"
#include "package/access/exclusion.hpp"

using namespace moltravine;

namespace {

// A relative path of non-empty names other than "." and "..", as package paths are.
bool plain_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const auto text = in.text_chunk();
  auto rules = package::read_ignore_file(text);
  if (!rules) return 0;
  FUZZ_CHECK(text.size() <= package::kMaxIgnoreFileBytes);
  for (int i = 0; i < 8; ++i) {
    const auto path = in.text_chunk();
    const bool is_directory = in.byte() & 1;
    const auto reason = package::match_exclusion(*rules, path, is_directory);
    (void)package::is_excluded(*rules, path);
    if (reason && is_directory && plain_path(path)) {
      const std::string below = std::string(path) + "/x";
      FUZZ_CHECK(package::is_excluded(*rules, below).has_value());
    }
    if (path.empty()) break;
  }
  const auto glob = in.text_chunk();
  (void)package::glob_match_name(glob, in.rest_text());
  return 0;
}
