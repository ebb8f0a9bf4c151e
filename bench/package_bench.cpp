// Opening a 20,000-file package, as a directory and as a ZIP archive, against a bare
// openat/getdents walk of the same tree (the cost of listing alone).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "package/access/package.hpp"
#include "support/peer.hpp"

namespace {

namespace fs = std::filesystem;
using moltravine::test::TempDir;

constexpr int kDirs = 200;
constexpr int kFilesPerDir = 100;

struct Tree {
  TempDir dir;
  std::string zip;
  Tree() {
    fs::path game = dir / "game";
    moltravine::test::write_file(game / "moltravine.txt", "name=Bench\nengine.api=1\nengine.entry=main.js\n");
    moltravine::test::write_file(game / "main.js", "");
    for (int d = 0; d < kDirs; ++d) {
      fs::path sub = game / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < kFilesPerDir - (d == 0 ? 2 : 0); ++f) {
        moltravine::test::write_file(sub / ("f" + std::to_string(f) + ".bin"), "x");
      }
    }
    zip = (dir / "game.zip").string();
    moltravine::test::run_peer("cd " + moltravine::test::shell_quote(game.string()) + " && zip -q -r -0 " +
                               moltravine::test::shell_quote(zip) + " .");
  }
  std::string game() const { return (dir / "game").string(); }
};

Tree& tree() {
  static Tree t;
  return t;
}

// Counts regular files below `dir_fd` the way a bare listing does: types from getdents only.
size_t bare_walk(int dir_fd) {
  size_t count = 0;
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = ::fdopendir(fd);
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(listing), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      count += bare_walk(sub);
      ::close(sub);
    } else if (e->d_type == DT_REG) {
      ++count;
    }
  }
  ::closedir(listing);
  return count;
}

double g_bare_seconds = 0;

void BM_BareWalk(benchmark::State& state) {
  int root = ::open(tree().game().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t files = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(files = bare_walk(root));
  g_bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  ::close(root);
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files) * state.iterations(),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

void BM_OpenDirectoryPackage(benchmark::State& state) {
  size_t files = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto p = moltravine::package::open_package(tree().game());
    if (!p) state.SkipWithError(p.error().message().c_str());
    files = p ? p->files.size() : 0;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files) * state.iterations(),
                                                          benchmark::Counter::kIsRate);
  if (g_bare_seconds > 0) state.counters["ratio_to_bare_walk"] = seconds / g_bare_seconds;
}
BENCHMARK(BM_OpenDirectoryPackage)->Unit(benchmark::kMillisecond);

void BM_OpenZipPackage(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) {
    auto p = moltravine::package::open_package(tree().zip);
    if (!p) state.SkipWithError(p.error().message().c_str());
    files = p ? p->files.size() : 0;
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files) * state.iterations(),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenZipPackage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
