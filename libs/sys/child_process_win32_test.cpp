// Child processes on Windows. The test program is its own child: started with
// MOLTRAVINE_TEST_CHILD_ROLE set, it plays that part before the tests would run, so every check
// sees what a real child received (its arguments through the C runtime's own splitter).
#include "sys/child_process.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <thread>

#include "sys/internal/windows_text.hpp"

extern "C" {
// Layout handed to `__wgetmainargs` as its last argument; `play_child_role` passes it with
// `new_mode` set to 0.
struct MoltravineStartupInfo {
  int new_mode;
};
// The C runtime's reading of the command line into arguments, as main's arguments are made.
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, MoltravineStartupInfo* info);
}

namespace moltravine::sys {
namespace {

using namespace std::chrono_literals;

// Writes the raw bytes straight to the standard output handle, with no stream buffering in
// between, so the parent reads exactly these bytes through its pipe; the written count is not
// checked.
void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Gives "(none)" when the variable is absent or its value needs 256 or more wide characters
// (GetEnvironmentVariableW then returns the size it needs), and "?" when the value does not
// convert from wide text.
std::string variable(const wchar_t* name) {
  wchar_t value[256];
  const DWORD n = GetEnvironmentVariableW(name, value, 256);
  if (n == 0 || n >= 256) return "(none)";
  return internal::from_wide(std::wstring_view(value, n)).value_or("?");
}

// Full path of this program's own file, used to start it again as child or grandchild.
std::wstring self_path() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, n);
}

// Starts this program again with `role`, inheriting the standard handles, and gives its id.
DWORD start_grandchild() {
  // The role is always "sleep", whatever the caller wants. It is set in this process's
  // environment, and CreateProcessW gets a null environment, so the grandchild inherits it and
  // blocks forever.
  SetEnvironmentVariableW(L"MOLTRAVINE_TEST_CHILD_ROLE", L"sleep");
  // Quoted so that a path with spaces stays one argument.
  std::wstring line = L"\"" + self_path() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // With inheritance on, the grandchild writes into the same pipes the child got, so the parent's
  // pipe reaches its end only once both processes are gone.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION created{};
  // A failed start gives id 0, which the tree test rejects.
  if (!CreateProcessW(self_path().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created))
    return 0;
  // Only the id is kept; the test reopens the process by id with OpenProcess.
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return created.dwProcessId;
}

// The part this program plays when it is the child; returns only when it is not.
void play_child_role() {
  // Unset in an ordinary test run, so control returns and the tests go on.
  const std::string role = variable(L"MOLTRAVINE_TEST_CHILD_ROLE");
  if (role == "(none)") return;
  int status = 0;
  if (role == "args") {
    int argc = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    MoltravineStartupInfo info{0};
    // Wildcard expansion is off (0), so the split matches main's own arguments. `argv[0]` is
    // skipped, and each argument ends with "|" so that empty and space-only arguments still show.
    __wgetmainargs(&argc, &argv, &env, 0, &info);
    for (int i = 1; i < argc; ++i) write_out(internal::from_wide(argv[i]).value_or("?") + "|\n");
  } else if (role == "environment") {
    for (const wchar_t* name : {L"MOLTRAVINE_ACCESS_TOKEN", L"MOLTRAVINE_PUBLIC_KEY", L"MOLTRAVINE_PRIVATE_KEY",
                                L"MOLTRAVINE_TEST_VISIBLE"})
      write_out(variable(name) + "\n");
  } else if (role == "input") {
    char buffer[64];
    DWORD got = 0, total = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    write_out("read " + std::to_string(total) + "\n");
    // Exactly 10 bytes, CR LF included. Status 7 lets the test tell this role's exit apart from a
    // plain 0.
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to error\r\n", 10, &got, nullptr);
    status = 7;
  } else if (role == "handle") {
    // The handle's value arrives as decimal text. GetHandleInformation succeeds only if that value
    // names an open handle in this process, which is the case when it was inherited.
    const auto value = static_cast<uintptr_t>(std::stoull(variable(L"MOLTRAVINE_TEST_HANDLE")));
    DWORD flags = 0;
    write_out(GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "inherited\n" : "not inherited\n");
  } else if (role == "directory") {
    wchar_t path[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, path);
    write_out(internal::from_wide(std::wstring_view(path, n)).value_or("?") + "\n");
  } else if (role == "tree") {
    // Prints its own and the grandchild's ids, then sleeps forever, so only ending the whole group
    // stops both.
    const DWORD grandchild = start_grandchild();
    write_out("pids " + std::to_string(GetCurrentProcessId()) + " " + std::to_string(grandchild) + "\n");
    Sleep(INFINITE);
  } else if (role == "sleep") {
    Sleep(INFINITE);
  } else {
    // An unknown role exits with 99.
    status = 99;
  }
  // Exits here, so a process acting as the child never reaches the tests.
  ExitProcess(static_cast<UINT>(status));
}

// Initializing this constant calls `play_child_role` while this file's globals are set up, before
// any test runs.
const bool kPlayedChild = (play_child_role(), true);

struct Ended {
  // Stays -1 if no exit status was ever read.
  int status = -1;
  std::string output;
  std::string error;
};

// Drains both pipes to their end, then gives the exit status.
Ended run(Child& child) {
  // Reads both pipes in turn with 10 ms waits, so neither fills and blocks the child. A false
  // `read_some` marks that pipe's end. Only then is `try_wait` polled every 5 ms, and a wait error
  // fails the test with status left at -1.
  Ended ended;
  bool output_open = true, error_open = true;
  while (output_open || error_open) {
    if (output_open) output_open = child.output.read_some(ended.output, 10ms);
    if (error_open) error_open = child.error.read_some(ended.error, 10ms);
  }
  for (;;) {
    auto status = child.try_wait();
    EXPECT_TRUE(status) << status.error();
    if (!status) break;
    if (*status) {
      ended.status = **status;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  child.finish();
  return ended;
}

// The handles this process holds, found by asking about every value a handle can take in a
// small table (GetProcessHandleCount is not answered everywhere the tests run).
size_t open_handles() {
  size_t count = 0;
  DWORD flags = 0;
  // Handle values are multiples of 4 from 4 up, so only values below 65536 are counted.
  for (uintptr_t value = 4; value < 65536; value += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  return count;
}

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any role a previous test set, then counts handles for TearDown to compare against.
    SetEnvironmentVariableW(L"MOLTRAVINE_TEST_CHILD_ROLE", nullptr);
    handles_ = open_handles();
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"MOLTRAVINE_TEST_CHILD_ROLE", nullptr);
    // Any handle that `start_child` or `run` left open shows up as a difference in the count.
    EXPECT_EQ(open_handles(), handles_) << "a handle was left open";
  }

  // Starts this program in `role`.
  std::expected<Child, std::string> start(const wchar_t* role, std::vector<std::string> arguments = {},
                                          std::optional<std::string> directory = std::nullopt) {
    // Set in this process, so the child inherits it; TearDown clears it again.
    SetEnvironmentVariableW(L"MOLTRAVINE_TEST_CHILD_ROLE", role);
    auto self = current_executable_path();
    EXPECT_TRUE(self);
    return start_child({*self, std::move(arguments), std::move(directory), {}});
  }

 private:
  size_t handles_ = 0;
};

TEST_F(ChildProcess, ArgumentsReadBackByTheChildsRuntime) {
  // Spaces, an empty argument, quotes, trailing backslashes, a tab, backslashes before a quote,
  // non-ASCII UTF-8 and a lone space must each come back unchanged through the runtime's splitter.
  const std::vector<std::string> arguments = {"plain", "a b", "", "say \"hi\"", "C:\\dir\\", "C:\\My Games\\",
                                              "tab\there", "back\\\\\"slash", "\xC3\xA9\xE2\x80\xA6", " "};
  auto child = start(L"args", arguments);
  ASSERT_TRUE(child) << child.error();
  Ended ended = run(*child);
  EXPECT_EQ(ended.status, 0);
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + "|\n";
  EXPECT_EQ(ended.output, expected);
}

TEST_F(ChildProcess, InputIsTheNullDeviceAndBothOutputsArrive) {
  auto child = start(L"input");
  ASSERT_TRUE(child) << child.error();
  Ended ended = run(*child);
  EXPECT_EQ(ended.status, 7);
  EXPECT_EQ(ended.output, "read 0\n");
  EXPECT_EQ(ended.error, "to error\r\n");
}

TEST_F(ChildProcess, HiddenVariablesStayHiddenWhateverTheirCase) {
  SetEnvironmentVariableW(L"MOLTRAVINE_ACCESS_TOKEN", L"secret-token");
  // Mixed-case names: Windows matches variable names without regard to case, so hiding by the
  // upper-case name must still catch these.
  SetEnvironmentVariableW(L"moltravine_public_key", L"public");
  SetEnvironmentVariableW(L"Moltravine_Private_Key", L"secret-key");
  SetEnvironmentVariableW(L"MOLTRAVINE_TEST_VISIBLE", L"visible");
  SetEnvironmentVariableW(L"MOLTRAVINE_TEST_CHILD_ROLE", L"environment");
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  auto child = start_child(
      {*self, {}, std::nullopt, {"MOLTRAVINE_ACCESS_TOKEN", "MOLTRAVINE_PUBLIC_KEY", "MOLTRAVINE_PRIVATE_KEY"}});
  // Cleared before the ASSERT, so they are gone even when the start fails.
  for (const wchar_t* name :
       {L"MOLTRAVINE_ACCESS_TOKEN", L"MOLTRAVINE_PUBLIC_KEY", L"MOLTRAVINE_PRIVATE_KEY", L"MOLTRAVINE_TEST_VISIBLE"})
    SetEnvironmentVariableW(name, nullptr);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(run(*child).output, "(none)\n(none)\n(none)\nvisible\n");
}

TEST_F(ChildProcess, OnlyTheStandardHandlesAreInherited) {
  // The event is made inheritable, so only `start_child`'s own choice can keep it from the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its value in the child, so the child tests this exact value.
  SetEnvironmentVariableW(L"MOLTRAVINE_TEST_HANDLE", std::to_wstring(reinterpret_cast<uintptr_t>(event)).c_str());
  auto child = start(L"handle");
  SetEnvironmentVariableW(L"MOLTRAVINE_TEST_HANDLE", nullptr);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(run(*child).output, "not inherited\n");
  CloseHandle(event);
}

TEST_F(ChildProcess, WorkingDirectory) {
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  std::string directory = *internal::from_wide(std::wstring_view(temp, n));
  while (directory.size() > 3 && directory.back() == '\\') directory.pop_back();
  auto child = start(L"directory", {}, directory);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(run(*child).output, directory + "\n");
  // A directory that does not exist must make the start fail.
  auto missing = start(L"directory", {}, directory + "\\moltravine-no-such-folder");
  EXPECT_FALSE(missing);
}

bool process_ended(DWORD id, std::chrono::milliseconds within) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  // If the process cannot be opened, it is taken as ended. A wait of 0 ms only polls.
  if (!process) return true;
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST_F(ChildProcess, TerminatingEndsTheChildAndWhatItStarted) {
  auto child = start(L"tree");
  ASSERT_TRUE(child) << child.error();
  std::string output;
  while (output.find('\n') == std::string::npos) ASSERT_TRUE(child->output.read_some(output, 100ms)) << output;
  std::istringstream words(output);
  std::string word;
  DWORD own = 0, grandchild = 0;
  words >> word >> own >> grandchild;
  ASSERT_EQ(word, "pids");
  ASSERT_NE(grandchild, 0u);
  EXPECT_FALSE(process_ended(grandchild, 0ms));
  // Gives a 50 ms grace period; afterwards the child's status reads 1.
  child->terminate_group(50ms);
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, 1);
  EXPECT_TRUE(process_ended(own, 10s));
  EXPECT_TRUE(process_ended(grandchild, 10s));
  // With every writer gone the pipe reaches its end.
  std::string rest;
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool open = true;
  while (open && std::chrono::steady_clock::now() < until) open = child->output.read_some(rest, 50ms);
  EXPECT_FALSE(open);
  child->finish();
}

TEST_F(ChildProcess, ProgramsThatCannotStart) {
  // A bare name that is not found gives a fixed message, while a full path into a missing folder
  // carries an OS error code.
  auto bare = start_child({"moltravine-no-such-program", {}, std::nullopt, {}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "program not found");
  auto missing = start_child({"C:\\moltravine-no-such-folder\\tool.exe", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error "), std::string::npos) << missing.error();
}

TEST_F(ChildProcess, BatchFilesRunThroughTheInterpreter) {
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  // The name holds a space and this process's id, so the path needs quoting and separate runs do
  // not share the file.
  const std::wstring batch = std::wstring(temp, n) + L"moltravine test " + std::to_wstring(GetCurrentProcessId()) + L".bat";
  HANDLE file = CreateFileW(batch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::string_view script = "@echo [%1] [%2] [%3] [%4]\r\n@exit /b 3\r\n";
  DWORD written = 0;
  WriteFile(file, script.data(), static_cast<DWORD>(script.size()), &written, nullptr);
  CloseHandle(file);
  const std::string path = *internal::from_wide(batch);
  auto child = start_child({path, {"a b", "x&y|z", "plain", "(1)"}, std::nullopt, {}});
  if (child) {
    Ended ended = run(*child);
    EXPECT_EQ(ended.status, 3);
    // Arguments with spaces or interpreter characters arrive quoted; "plain" arrives as it is.
    EXPECT_EQ(ended.output, "[\"a b\"] [\"x&y|z\"] [plain] [\"(1)\"]\r\n");
  } else {
    ADD_FAILURE() << child.error();
  }
  // An argument holding "%" is refused with the message below instead of being run.
  auto refused = start_child({path, {"50%"}, std::nullopt, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "batch file arguments are invalid");
  DeleteFileW(batch.c_str());
}

}  // namespace
}  // namespace moltravine::sys
