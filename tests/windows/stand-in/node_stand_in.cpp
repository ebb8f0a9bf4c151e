// Stands in for `node SCRIPT` under wine, for a build that runs until it is cancelled: it starts a
// grandchild (itself, with "--grandchild SCRIPT" as its arguments, inheriting the output handles as
// a real build's tools do), prints "started", writes SCRIPT.started once the grandchild runs, and
// sleeps; the grandchild sleeps too. Neither ends by itself: only the cancellation of the build
// (the job object that holds the child and everything it starts) ends them. The script's path
// is in both command lines, so a test finds both processes by it.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--grandchild") {
    for (;;) Sleep(1000);
  }
  if (argc != 2) return 2;
  const std::string script = argv[1];
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 3;
  std::string command = "\"" + std::string(self) + "\" --grandchild \"" + script + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION grandchild{};
  if (!CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &grandchild))
    return 4;
  std::printf("started\n");
  std::fflush(stdout);
  // Written whole, then renamed: a reader never sees a part.
  const std::string marker = script + ".started";
  if (FILE* f = std::fopen((marker + ".tmp").c_str(), "w")) {
    std::fprintf(f, "%lu %lu\n", GetCurrentProcessId(), grandchild.dwProcessId);
    std::fclose(f);
    MoveFileExA((marker + ".tmp").c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  for (;;) Sleep(1000);
}
