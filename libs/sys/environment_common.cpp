#include "sys/environment.hpp"

#include "base/utf8.hpp"

namespace moltravine::sys {

std::optional<std::string> environment_text(const std::string& name) {
  auto value = environment_variable(name);
  if (!value || !base::is_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace moltravine::sys
