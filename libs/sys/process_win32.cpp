#include "sys/process.hpp"

#include <cstring>

#include "sys/internal/process_fault.hpp"
#include "sys/internal/win32.hpp"
#include "sys/internal/memory.hpp"

namespace moltravine::sys {

// Writes straight to the standard error handle: the handler may run on an overflowed stack or
// with the heap in any state, so nothing here allocates.
void detail::write_fault_text(const char* text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

namespace {

// Bytes of stack the system keeps back for the handler of a stack overflow on the main thread.
constexpr ULONG kStackGuaranteeBytes = 20480;

[[noreturn]] void end_now(int status) { TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status)); __builtin_unreachable(); }

const char* fault_text(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "internal fault: access violation\n";
    case EXCEPTION_IN_PAGE_ERROR: return "internal fault: in-page error\n";
    case EXCEPTION_STACK_OVERFLOW: return "internal fault: stack overflow\n";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: return "internal fault: illegal instruction\n";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW: return "internal fault: arithmetic exception\n";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "internal fault: misaligned data\n";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "internal fault: array bounds exceeded\n";
    case STATUS_HEAP_CORRUPTION: return "internal fault: heap corruption\n";
    case STATUS_STACK_BUFFER_OVERRUN: return "internal fault: stack buffer overrun\n";
    default: return nullptr;
  }
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const char* text = fault_text(info->ExceptionRecord->ExceptionCode);
  // Everything else (a C++ exception on its way to its catch, a debugger's notice) is handled
  // further on.
  if (text == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  detail::write_fault_text(text);
  end_now(kInternalFaultStatus);
}

}  // namespace

void start_process() {
  tune_allocator();
  detail::set_current_thread_name("main");
  ULONG guarantee = kStackGuaranteeBytes;
  SetThreadStackGuarantee(&guarantee);
  std::set_terminate(detail::on_terminate);
  // No error dialogs: a program in a console or a build server reports and ends.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  AddVectoredExceptionHandler(1, on_exception);
}

std::optional<std::u16string> native_command_line() {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) return std::u16string();
  std::wstring_view view(line);
  return std::u16string(view.begin(), view.end());
}

void exit_process(int status) { end_now(status); }

}  // namespace moltravine::sys
