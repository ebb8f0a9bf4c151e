#include "base/utf16.hpp"
#include "driver.hpp"
#include "sys/child_process.hpp"
#include "sys/process.hpp"

int main(int argc, char** argv) {
  moltravine::sys::start_process();
  // Where the system hands over one line of text, the program splits it itself, by its own
  // rules, rather than taking the runtime's split.
  if (auto line = moltravine::sys::native_command_line()) {
    std::u16string executable;
    if (line->empty()) {
      auto path = moltravine::sys::current_executable_path();
      if (path) executable = moltravine::base::utf8_to_utf16(*path).value_or(u"moltravine-tools");
    }
    return moltravine::tools::run_program(*line, executable);
  }
  return moltravine::tools::run_program(argc, argv);
}
