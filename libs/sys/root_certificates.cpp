#include "sys/root_certificates.hpp"

#include "sys/files.hpp"

namespace moltravine::sys {

namespace {
constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

std::expected<SystemRoots, std::string> system_root_certificates() {
  auto file = open_file_for_reading(kBundle);
  // Read whole: a root certificate may come after any amount of other text.
  auto text = file ? file->read_to_end(UINT64_MAX, 1 << 20) : std::unexpected(file.error());
  if (!text) return std::unexpected(std::string("cannot read ") + kBundle + ": " + to_display_text(text.error()));
  return SystemRoots{std::move(*text), {}};
}

}  // namespace moltravine::sys
