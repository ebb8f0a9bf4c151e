// The internal-fault path, the same on every system; the system's start-up and its way to write
// and to end are in process.cpp and process_win32.cpp.
#include <exception>
#include <string>

#include "sys/console.hpp"
#include "sys/internal/process_fault.hpp"
#include "sys/process.hpp"

namespace moltravine::sys {

void detail::on_terminate() {
  const char* what = "terminate called";
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  write_fault_text("internal fault: ");
  write_fault_text(what);
  write_fault_text("\n");
  exit_process(kInternalFaultStatus);
}

void internal_fault(std::string_view message) {
  std::string text = "internal fault: ";
  text.append(message);
  text.push_back('\n');
  (void)write_stream(Stream::Error, text);
  exit_process(kInternalFaultStatus);
}

}  // namespace moltravine::sys
