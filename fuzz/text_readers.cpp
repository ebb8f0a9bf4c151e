// The program's smaller readers of outside text, chosen by the first byte: versions, the engine
// keys, path patterns, package paths, remote origins and URLs, links, input controls, digests,
// language tags, the file index and the text helpers. Each gives a value or a refusal; readers
// with a writer give back the same text or value.
#include "fuzz_support.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "input-bindings/input_bindings.hpp"
#include "locale/locale.hpp"
#include "package/web/engine_release.hpp"
#include "package/web/remote_index.hpp"
#include "package/access/files_index.hpp"
#include "package/manifest/internal/link.hpp"
#include "package/manifest/manifest.hpp"
#include "package/files/paths.hpp"
#include "package/files/source.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t which = in.byte();
  const uint8_t option = in.byte();
  const std::string_view text = in.rest_text();
  switch (which % 14) {
    case 0:
      // Versions have one spelling each.
      if (auto v = package::parse_version(text)) FUZZ_CHECK(package::to_display_text(*v) == text);
      break;
    case 1:
      (void)package::parse_engine_minor(text);
      break;
    case 2:
      if (auto v = package::parse_engine_version(text, option)) FUZZ_CHECK(v->major == option);
      break;
    case 3:
      (void)package::parse_path_pattern(text);
      break;
    case 4:
      if (auto p = package::check_package_path(text)) {
        FUZZ_CHECK(!package::package_path_error(*p).has_value());
        (void)package::split_path_names(*p);
        (void)package::ancestor_dirs(*p);
      }
      break;
    case 5:
      (void)package::parse_remote_origin(text);
      (void)package::parse_remote_base_url(text);
      (void)package::parse_redirect_origin(text);
      break;
    case 6:
      if (auto url = package::check_link_url(text)) FUZZ_CHECK(url->size() <= package::kMaxLinkBytes);
      break;
    case 7:
      (void)input_bindings::parse_gamepad_control(text);
      (void)input_bindings::parse_keyboard_code(text);
      break;
    case 8:
      // Digests have one spelling: lower-case hexadecimal.
      if (auto d = package::parse_sha256_hex(text)) FUZZ_CHECK(base::hex_lower(*d) == text);
      break;
    case 9:
      if (auto tag = locale::normalize_language_tag(text)) {
        FUZZ_CHECK(tag->size() <= locale::kMaxTagBytes);
        auto again = locale::normalize_language_tag(*tag);
        FUZZ_CHECK(again.has_value() && *again == *tag);
      }
      break;
    case 10:
      if (auto index = package::read_files_index(text)) {
        const std::string written = package::write_files_index(*index);
        auto back = package::read_files_index(written);
        FUZZ_CHECK(back.has_value() && *back == *index);
      }
      break;
    case 11:
      (void)package::check_engine_base(text);
      break;
    case 12:
      (void)package::is_sha384_sri(text);
      break;
    case 13:
      if (base::is_utf8(text)) {
        const auto trimmed = base::trim_unicode_white_space(text);
        FUZZ_CHECK(base::count_utf8_chars(trimmed) <= base::count_utf8_chars(text));
      }
      break;
  }
  return 0;
}
