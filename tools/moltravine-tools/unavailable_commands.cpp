// Commands whose subsystems this build does not have yet. Each fails honestly rather than
// pretending to succeed; the file shrinks as the commands arrive.

#include "commands.hpp"

namespace moltravine::tools {

CommandOutcome publish_command_line(std::span<const std::string>) {
  return std::unexpected(std::string("publish is not available in this build"));
}

}  // namespace moltravine::tools
