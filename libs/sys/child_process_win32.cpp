#include "sys/child_process.hpp"

#include "sys/internal/win32.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "sys/internal/windows_command_line.hpp"
#include "sys/internal/windows_text.hpp"

namespace moltravine::sys {

namespace {

using internal::from_wide;
using internal::last_error_text;
using internal::to_wide;

// Null when the call that made it failed; calls that signal failure with INVALID_HANDLE_VALUE
// are mapped to null where they are made.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&&) = delete;
  OwnedHandle(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }
intptr_t as_value(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// A directory the system reports through a call of the GetSystemDirectoryW kind.
template <typename Query>
std::wstring system_folder(Query query) {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = query(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0) return {};
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length);
  }
}

std::wstring module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring join_path(std::wstring folder, std::wstring_view name) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  folder.append(name);
  return folder;
}

// The folders a bare program name is looked for in, in order.
std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> folders;
  std::wstring self = module_path();
  if (size_t slash = self.find_last_of(L"\\/"); slash != std::wstring::npos) folders.push_back(self.substr(0, slash));
  folders.push_back(system_folder(GetSystemDirectoryW));
  folders.push_back(system_folder(GetWindowsDirectoryW));
  const std::wstring path = internal::wide_environment_variable(L"PATH").value_or(std::wstring());
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(start, end - start);
    std::erase(entry, L'"');
    folders.push_back(std::move(entry));
    start = end + 1;
  }
  std::erase_if(folders, [](const std::wstring& folder) { return folder.empty(); });
  return folders;
}

// `path` without the \\?\ prefix when it names a drive or share path short enough to do without:
// the command interpreter cannot run a batch file or stand in a folder written with it.
std::wstring without_verbatim_prefix(std::wstring path) {
  constexpr std::wstring_view kVerbatim = L"\\\\?\\", kVerbatimShare = L"\\\\?\\UNC\\";
  std::wstring plain;
  if (path.starts_with(kVerbatimShare)) {
    plain = L"\\\\" + path.substr(kVerbatimShare.size());
  } else if (path.starts_with(kVerbatim) && path.size() >= 7 && path[5] == L':' && path[6] == L'\\') {
    plain = path.substr(kVerbatim.size());
  } else {
    return path;
  }
  return plain.size() < MAX_PATH ? plain : path;
}

// The program to start: a name with a directory as it is, a bare name searched for.
std::expected<std::wstring, std::string> resolve_program(const std::string& program) {
  auto wide = to_wide(program);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return std::unexpected(std::string("program name is not valid UTF-8"));
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) return without_verbatim_prefix(std::move(*wide));
  if (wide->find(L'.') == std::wstring::npos) wide->append(L".exe");
  for (const std::wstring& folder : search_folders()) {
    std::wstring candidate = join_path(folder, *wide);
    if (is_file(candidate)) return candidate;
  }
  return std::unexpected(std::string("program not found"));
}

struct CommandLine {
  std::wstring application;
  std::wstring line;
};

std::expected<CommandLine, std::string> build_command_line(const std::wstring& program,
                                                           const std::vector<std::string>& arguments) {
  const std::string program_text = *from_wide(program);
  std::optional<std::string> line;
  std::wstring application = program;
  if (internal::is_batch_file(program_text)) {
    application = join_path(system_folder(GetSystemDirectoryW), L"cmd.exe");
    line = internal::batch_command_line(*from_wide(application), program_text, arguments);
    if (!line) return std::unexpected(std::string("batch file arguments are invalid"));
  } else {
    line = internal::program_command_line(program_text, arguments);
    if (!line) return std::unexpected(std::string("an argument holds a NUL character"));
  }
  auto wide = to_wide(*line);
  if (!wide) return std::unexpected(std::string("an argument is not valid UTF-8"));
  return CommandLine{std::move(application), std::move(*wide)};
}

bool names_hidden(std::wstring_view entry, const std::vector<std::string>& hidden) {
  // An entry of a drive's current directory ("=C:=C:\games") starts with its "=".
  const size_t equals = entry.find(L'=', 1);
  if (equals == std::wstring_view::npos) return false;
  const std::wstring_view name = entry.substr(0, equals);
  for (const std::string& hidden_name : hidden) {
    if (hidden_name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = name[i] < 0x80 && base::to_lower_ascii(static_cast<char>(name[i])) == base::to_lower_ascii(hidden_name[i]);
    if (same) return true;
  }
  return false;
}

// The program's environment block without the hidden names: entries each ending in NUL, and
// one more NUL.
std::wstring environment_block(const std::vector<std::string>& hidden) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings) {
    for (const wchar_t* entry = strings; *entry;) {
      const std::wstring_view text(entry);
      if (!names_hidden(text, hidden)) {
        block.append(text);
        block.push_back(L'\0');
      }
      entry += text.size() + 1;
    }
    FreeEnvironmentStringsW(strings);
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class AttributeList {
 public:
  // A list with room for one attribute; `ok` false when the system refuses it.
  AttributeList() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) list_ = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pipe whose write end the child inherits; the read end stays the program's own.
std::expected<std::pair<OwnedHandle, OwnedHandle>, std::string> output_pipe() {
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_error_text());
  std::pair<OwnedHandle, OwnedHandle> ends{OwnedHandle(read), OwnedHandle(write)};
  if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return std::unexpected(last_error_text());
  return ends;
}

// A job that ends every process in it when its last handle is closed, so nothing the child
// started outlives the program.
std::expected<OwnedHandle, std::string> create_job() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return std::unexpected(last_error_text());
  return job;
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(as_handle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (fd_ != -1) CloseHandle(as_handle(fd_));
}

// Anonymous pipes have no overlapped reads, so the wait asks how much the pipe holds and sleeps
// in short steps; a read is only made for bytes already there, so it never blocks.
bool PipeReader::read_some(std::string& out, std::chrono::milliseconds wait) {
  if (fd_ == -1) return false;
  const HANDLE pipe = as_handle(fd_);
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(std::max<int64_t>(wait.count(), 0));
  for (;;) {
    DWORD available = 0;
    // A pipe whose writers are all gone reports ERROR_BROKEN_PIPE once its bytes are read.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available > 0) {
      char buffer[65536];
      DWORD got = 0;
      if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) return false;
      out.append(buffer, got);
      return true;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return true;
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(until - now, 5)));
  }
}

std::expected<std::optional<int>, std::string> Child::try_wait() {
  switch (WaitForSingleObject(as_handle(process_), 0)) {
    case WAIT_TIMEOUT: return std::optional<int>();
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      if (!GetExitCodeProcess(as_handle(process_), &code)) return std::unexpected(last_error_text());
      return std::optional<int>(static_cast<int>(code));
    }
    default: return std::unexpected(last_error_text());
  }
}

void Child::terminate_group(std::chrono::milliseconds) {
  if (finished_) return;
  // The job holds the child and everything it started; should the job refuse, the child at least
  // is ended. A child that ended meanwhile refuses with access denied, which changes nothing.
  if (!TerminateJobObject(as_handle(group_), 1)) TerminateProcess(as_handle(process_), 1);
  WaitForSingleObject(as_handle(process_), INFINITE);
}

void Child::finish() {
  if (finished_ || process_ == -1) return;
  finished_ = true;
  TerminateJobObject(as_handle(group_), 1);
  WaitForSingleObject(as_handle(process_), INFINITE);
  CloseHandle(as_handle(process_));
  CloseHandle(as_handle(group_));
}

std::expected<Child, std::string> start_child(const ChildSpec& spec) {
  auto program = resolve_program(spec.program);
  if (!program) return std::unexpected(program.error());
  auto command = build_command_line(*program, spec.arguments);
  if (!command) return std::unexpected(command.error());
  std::optional<std::wstring> directory;
  if (spec.working_directory) {
    directory = to_wide(*spec.working_directory);
    if (!directory) return std::unexpected(std::string("working directory is not valid UTF-8"));
    directory = without_verbatim_prefix(std::move(*directory));
  }
  std::wstring environment = environment_block(spec.hidden_environment);

  auto out = output_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = output_pipe();
  if (!err) return std::unexpected(err.error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
  if (!null_device) return std::unexpected(last_error_text());

  // Only these three handles reach the child, whatever else of the program is inheritable.
  HANDLE inherited[3] = {null_device.get(), out->second.get(), err->second.get()};
  AttributeList attributes;
  if (!attributes.get() || !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                      sizeof inherited, nullptr, nullptr))
    return std::unexpected(last_error_text());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.get();

  auto job = create_job();
  if (!job) return std::unexpected(job.error());
  PROCESS_INFORMATION created{};
  // Suspended until it is in the job, so not even its first child can start outside it.
  if (!CreateProcessW(command->application.c_str(), command->line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      environment.data(), directory ? directory->c_str() : nullptr, &startup.StartupInfo, &created))
    return std::unexpected(last_error_text());
  OwnedHandle process(created.hProcess);
  OwnedHandle thread(created.hThread);
  if (!AssignProcessToJobObject(job->get(), process.get())) {
    std::string text = last_error_text();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(text);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    std::string text = last_error_text();
    TerminateJobObject(job->get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(text);
  }
  // The write ends and the null device close here: the child holds its own copies, and the
  // pipes reach their end only when no writer is left.
  return Child(as_value(process.release()), as_value(job->release()), PipeReader(as_value(out->first.release())),
               PipeReader(as_value(err->first.release())));
}

std::expected<std::string, std::string> current_executable_path() {
  const std::wstring path = module_path();
  if (path.empty()) return std::unexpected(last_error_text());
  auto text = from_wide(path);
  if (!text) return std::unexpected(std::string("executable path is not valid UTF-16"));
  return *text;
}

}  // namespace moltravine::sys
