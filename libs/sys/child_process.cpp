#include "sys/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace moltravine::sys {

namespace {

std::string system_text(int code) { return std::strerror(code); }

// Process groups of children that are not finished, for the signal handler. Slots hold 0 when
// free; a start that finds no free slot still runs, unremembered.
constexpr size_t kRememberedGroups = 64;
std::array<std::atomic<int>, kRememberedGroups> g_groups{};

void remember_group(int pgid) {
  for (auto& slot : g_groups) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

void forget_group(int pgid) {
  for (auto& slot : g_groups) {
    int expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Only async-signal-safe calls: kill, sigaction, raise.
void end_groups_and_die(int signal_number) {
  for (auto& slot : g_groups) {
    int pgid = slot.load();
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

void install_end_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction current{};
      if (::sigaction(signal_number, nullptr, &current) != 0) continue;
      // A signal the program was started with ignored stays ignored.
      if (current.sa_handler == SIG_IGN) continue;
      struct sigaction action{};
      action.sa_handler = end_groups_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

bool names_hidden(const char* entry, const std::vector<std::string>& hidden) {
  std::string_view text(entry);
  for (const std::string& name : hidden) {
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') return true;
  }
  return false;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

struct PipeEnds {
  int read = -1;
  int write = -1;
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

int status_code(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool PipeReader::read_some(std::string& out, std::chrono::milliseconds wait) {
  if (fd_ < 0) return false;
  pollfd entry{static_cast<int>(fd_), POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[65536];
  ssize_t got = ::read(static_cast<int>(fd_), buffer, sizeof buffer);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  out.append(buffer, static_cast<size_t>(got));
  return true;
}

std::expected<std::optional<int>, std::string> Child::try_wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(process_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(status_code(info));
}

void Child::terminate_group(std::chrono::milliseconds grace) {
  if (finished_) return;
  ::kill(-static_cast<pid_t>(group_), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    auto ended = try_wait();
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is not reaped yet, so the group id still belongs to this group.
  ::kill(-static_cast<pid_t>(group_), SIGKILL);
}

void Child::finish() {
  if (finished_ || process_ <= 0) return;
  finished_ = true;
  ::kill(-static_cast<pid_t>(group_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
  }
  forget_group(static_cast<int>(group_));
}

std::expected<Child, std::string> start_child(const ChildSpec& spec) {
  install_end_handlers();
  PipeEnds out, err;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  out.read = ends[0];
  out.write = ends[1];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  err.read = ends[0];
  err.write = ends[1];

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&files.actions, err.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  if (spec.working_directory) {
    posix_spawn_file_actions_addchdir_np(&files.actions, spec.working_directory->c_str());
  }

  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& argument : spec.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) {
    if (!names_hidden(*entry, spec.hidden_environment)) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  const bool bare = spec.program.find('/') == std::string::npos;
  pid_t pid = 0;
  int failed = bare ? ::posix_spawnp(&pid, spec.program.c_str(), &files.actions, &attributes.attributes,
                                     argv.data(), envp.data())
                    : ::posix_spawn(&pid, spec.program.c_str(), &files.actions, &attributes.attributes,
                                    argv.data(), envp.data());
  if (failed != 0) {
    if (bare && failed == ENOENT) return std::unexpected(std::string("program not found"));
    return std::unexpected(system_text(failed));
  }
  remember_group(pid);
  // The child holds the write ends now; ours must go, or the pipes never reach their end.
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  // The child leads its own process group: its group id is its process id.
  return Child(pid, pid, PipeReader(std::exchange(out.read, -1)), PipeReader(std::exchange(err.read, -1)));
}

std::expected<std::string, std::string> current_executable_path() {
  std::string path(4096, '\0');
  ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
  if (got < 0) return std::unexpected(system_text(errno));
  if (static_cast<size_t>(got) >= path.size()) return std::unexpected(std::string("executable path too long"));
  path.resize(static_cast<size_t>(got));
  return path;
}

}  // namespace moltravine::sys
