// The Windows program under wine against this build's program: `package --web` (offline, the
// sample engine release) and `package --native` must write byte-identical trees and `check` must
// give the same verdict, on the sample game and on every game of the hostile test data; links
// and command-line words must read as on the Linux side.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/release_copy.hpp"
#include "support/tool.hpp"

namespace moltravine::test {
namespace {

namespace fs = std::filesystem;

std::string source_dir() {
  const char* env = std::getenv("MOLTRAVINE_SOURCE_DIR");
  return env ? env : MOLTRAVINE_SOURCE_DIR;
}
std::string release_dir() { return source_dir() + "/examples/engine-release"; }

std::string windows_tool() {
  const char* env = std::getenv("MOLTRAVINE_WINDOWS_TOOL");
  return env ? env : source_dir() + "/build-windows/tools/moltravine-tools/moltravine-tools.exe";
}

// A Windows program of the Windows build under wine (scripts/wine-run: quiet, the prefix of the
// Windows build), by its path on this side.
ToolResult run_windows_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  TempDir tmp;
  std::string command;
  if (!cwd.empty()) command += "cd " + shell_quote(cwd) + " && ";
  command += shell_quote(source_dir() + "/scripts/wine-run") + " " + shell_quote(program);
  for (const auto& a : args) command += " " + shell_quote(a);
  const std::string err_path = (tmp / "stderr").string();
  command += " 2>" + shell_quote(err_path);
  auto peer = run_peer(command);
  return ToolResult{peer.status, std::move(peer.output), read_file(err_path)};
}

// The Windows program under wine.
ToolResult run_windows(const std::vector<std::string>& args, const std::string& cwd = {}) {
  return run_windows_program(windows_tool(), args, cwd);
}

void expect_same_tree(const fs::path& linux_root, const fs::path& windows_root, const std::string& what) {
  EXPECT_EQ(tree_differences(file_tree(linux_root), file_tree(windows_root)), "")
      << what << " (first: the Linux program's, second: the Windows program's)";
}

ToolResult run_linux(const std::vector<std::string>& args, const std::string& cwd = {}) {
  return run_tool(args, {}, {}, cwd);
}

// The games: the sample game and the hostile games that are folders (the archive and the
// scripts of that folder need a setup of their own).
std::vector<fs::path> games() {
  std::vector<fs::path> out = {fs::path(source_dir()) / "examples/sample-game"};
  for (const auto& entry : fs::directory_iterator(fs::path(shared_dir()) / "testdata/hostile")) {
    if (entry.is_directory() && fs::exists(entry.path() / "moltravine.txt")) out.push_back(entry.path());
  }
  std::sort(out.begin() + 1, out.end());
  return out;
}

// A copy of `game` for each program, at the same relative place, written by them in place.
struct Copies {
  TempDir dir;
  fs::path linux_game = dir / "linux/game";
  fs::path windows_game = dir / "windows/game";
  explicit Copies(const fs::path& game) {
    fs::create_directories(linux_game.parent_path());
    fs::create_directories(windows_game.parent_path());
    fs::copy(game, linux_game, fs::copy_options::recursive);
    fs::copy(game, windows_game, fs::copy_options::recursive);
  }
};

TEST(WindowsProgram, IsOneExecutableWithoutLibrariesBesideIt) {
  ASSERT_TRUE(fs::exists(windows_tool())) << windows_tool() << " (scripts/build-windows builds it)";
  for (const auto& entry : fs::directory_iterator(fs::path(windows_tool()).parent_path())) {
    EXPECT_NE(entry.path().extension(), ".dll") << entry.path();
  }
  auto version = run_windows({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, run_linux({"--version"}).out);
}

TEST(WindowsProgram, WritesTheSameWebAndNativeTreesAndVerdicts) {
  for (const auto& game : games()) {
    SCOPED_TRACE(game.string());
    Copies copies(game);
    auto linux_check = run_linux({"check", "game"}, copies.linux_game.parent_path().string());
    auto windows_check = run_windows({"check", "game"}, copies.windows_game.parent_path().string());
    EXPECT_EQ(windows_check.status, linux_check.status) << windows_check.err;
    EXPECT_EQ(windows_check.out, linux_check.out);
    EXPECT_EQ(windows_check.err, linux_check.err);

    const std::vector<std::string> web = {"package", "--web", "game", "--offline", "--manifest", release_dir(),
                                          "--out", "web"};
    auto linux_web = run_linux(web, copies.linux_game.parent_path().string());
    auto windows_web = run_windows(web, copies.windows_game.parent_path().string());
    EXPECT_EQ(windows_web.status, linux_web.status) << windows_web.err;
    if (fs::exists(copies.linux_game.parent_path() / "web")) {
      expect_same_tree(copies.linux_game.parent_path() / "web", copies.windows_game.parent_path() / "web",
                       "package --web");
    } else {
      EXPECT_FALSE(fs::exists(copies.windows_game.parent_path() / "web"));
    }

    const std::vector<std::string> native = {"package", "--native", "game", "--versions", release_dir()};
    auto linux_native = run_linux(native, copies.linux_game.parent_path().string());
    auto windows_native = run_windows(native, copies.windows_game.parent_path().string());
    EXPECT_EQ(windows_native.status, linux_native.status) << windows_native.err;
    expect_same_tree(copies.linux_game, copies.windows_game, "package --native");
  }
}

// The path as the Windows program sees it: wine shows the host's root as drive Z:.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// `path` between double quotes with its backslashes doubled, as messages quote a path the user
// typed.
std::string quoted_windows_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

// The sample game in `side`/game, with remote files: the package options that write folders
// (--out, --remote-out) all have something to write.
void copy_game_with_remote_files(const fs::path& side) {
  fs::create_directories(side);
  fs::copy(fs::path(source_dir()) / "examples/sample-game", side / "game", fs::copy_options::recursive);
  std::string manifest = read_file(side / "game/moltravine.txt");
  write_file(side / "game/moltravine.txt", manifest + "engine.remote.files=media/**\nengine.remote.urls=https://cdn.example.com/g/\n");
  write_file(side / "game/media/theme.bin", std::string(5000, 'm'));
}

// `args` followed by `more`.
std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

TEST(WindowsProgram, PathsWithNonAsciiNamesReachTheSystemAsTyped) {
  // Each program works in a folder of its own, holding a game with remote files and a copy of the
  // engine release; every path option names a folder with a letter beyond ASCII (two UTF-8 bytes,
  // and four: a character outside the Basic Multilingual Plane). The folders must match afterwards,
  // names and bytes.
  TempDir dir;
  const fs::path linux_side = dir / "linux";
  const fs::path windows_side = dir / "windows";
  for (const auto& side : {linux_side, windows_side}) copy_game_with_remote_files(side);
  struct Case {
    std::vector<std::string> args;
    std::string absolute;  // a path option made absolute on each side: its name below the side's folder
    bool same_output = true;  // false where the output shows a path in the system's own form
  };
  for (const std::string mark : {"\u00e9", "\U0001F3AE"}) {
    SCOPED_TRACE(mark);
    for (const auto& side : {linux_side, windows_side}) {
      fs::copy(release_dir(), side / ("rel-" + mark), fs::copy_options::recursive);
    }
    const std::vector<std::string> web = {"package", "--web", "game", "--offline", "--manifest", release_dir()};
    const Case cases[] = {
        {with(web, {"--out", "out-" + mark}), {}},
        {with(web, {"--out", "dir-" + mark + "/out"}), {}},
        {with(web, {"--out"}), "abs-" + mark, false},
        {with(web, {"--out", "remote-" + mark + "-upload", "--remote-out", "rem-" + mark}), {}},
        {{"package", "--web", "game", "--offline", "--manifest", "rel-" + mark, "--out", "released-" + mark}, {}},
        {{"package", "--native", "game", "--versions", "rel-" + mark}, {}, false},
    };
    for (const Case& c : cases) {
      auto linux_args = c.args;
      auto windows_args = c.args;
      if (!c.absolute.empty()) {
        linux_args.push_back((linux_side / c.absolute).string());
        windows_args.push_back(windows_path(windows_side / c.absolute));
      }
      std::string shown;
      for (const auto& a : linux_args) shown += " " + a;
      SCOPED_TRACE(shown);
      auto linux_run = run_linux(linux_args, linux_side.string());
      auto windows_run = run_windows(windows_args, windows_side.string());
      EXPECT_EQ(linux_run.status, 0) << linux_run.err;
      EXPECT_EQ(windows_run.status, linux_run.status) << windows_run.err;
      if (c.same_output) {
        EXPECT_EQ(windows_run.out, linux_run.out);
        EXPECT_EQ(windows_run.err, linux_run.err);
      }
    }
  }
  expect_same_tree(linux_side, windows_side, "paths beyond ASCII");
}

TEST(WindowsProgram, RefusesAGameHoldingADirectoryLink) {
  TempDir dir;
  fs::copy(fs::path(source_dir()) / "examples/sample-game", dir / "game", fs::copy_options::recursive);
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/secret.txt", "not part of the game");
  fs::create_directory_symlink(dir / "outside", dir / "game/linked");
  auto linux_check = run_linux({"check", "game"}, dir.path().string());
  auto windows_check = run_windows({"check", "game"}, dir.path().string());
  EXPECT_EQ(linux_check.status, 1);
  EXPECT_NE(linux_check.err.find("symbolic link or reparse point (\"linked\")"), std::string::npos) << linux_check.err;
  EXPECT_EQ(windows_check.status, linux_check.status) << windows_check.err;
  EXPECT_EQ(windows_check.out, linux_check.out);
  EXPECT_EQ(windows_check.err, linux_check.err);
}

// Every entry below `root` by its relative path (directories too), to show that nothing was made.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowsProgram, RefusesOutputNamesWindowsCannotHoldBeforeAnyWork) {
  struct Name {
    std::string path;
    std::string quoted;
    std::string problem;
  };
  const Name names[] = {
      {"nul", "\"nul\"", "a name is a Windows device name"},
      {"CON", "\"CON\"", "a name is a Windows device name"},
      {"aux.txt", "\"aux.txt\"", "a name is a Windows device name"},
      {"out.", "\"out.\"", "a name ends with a dot or a space"},
      {"out ", "\"out \"", "a name ends with a dot or a space"},
      {"o<x", "\"o<x\"", "the path has one of < > : \" | ? *"},
      {"o|x", "\"o|x\"", "the path has one of < > : \" | ? *"},
      {"o?x", "\"o?x\"", "the path has one of < > : \" | ? *"},
      {"o*x", "\"o*x\"", "the path has one of < > : \" | ? *"},
      {"dir/o\"x", "\"dir/o\\\"x\"", "the path has one of < > : \" | ? *"},
      {"nul/out", "\"nul/out\"", "a name is a Windows device name"},
      {"dist/2026-12-16T01:31:00+00:00", "\"dist/2026-12-16T01:31:00+00:00\"", "the path has one of < > : \" | ? *"},
      // The device namespace: nul is a device there too, not a volume to write below.
      {R"(\\.\nul)", R"("\\\\.\\nul")", "a name is a Windows device name"},
      {R"(\\.\CON\out)", R"("\\\\.\\CON\\out")", "a name is a Windows device name"},
      {R"(\\?\nul)", R"("\\\\?\\nul")", "a name is a Windows device name"},
  };
  TempDir dir;
  fs::copy(fs::path(source_dir()) / "examples/sample-game", dir / "game", fs::copy_options::recursive);
  const auto before = entries(dir.path());
  const std::vector<std::string> web = {"package", "--web", "game", "--offline", "--manifest", release_dir()};
  const std::vector<std::string> native = {"package", "--native", "game", "--versions", release_dir()};
  for (const auto& name : names) {
    struct Run {
      std::vector<std::string> args;
      std::string option;
    };
    const Run runs[] = {
        {web, "--out"},
        {web, "--remote-out"},
        {native, "--remote-out"},
    };
    for (const auto& run : runs) {
      std::vector<std::string> args = run.args;
      // With --remote-out the upload goes to a folder of its own, which must not be made either.
      if (run.option == "--remote-out" && args[1] == "--web") args.insert(args.end(), {"--out", "web"});
      args.insert(args.end(), {run.option, name.path});
      SCOPED_TRACE(args[1] + " " + run.option + " " + name.path);
      auto r = run_windows(args, dir.path().string());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "moltravine: " + run.option + " " + name.quoted + ": " + name.problem + "\n");
      EXPECT_EQ(entries(dir.path()), before);
    }
  }
}

// An --out whose last name is longer than the 255 UTF-16 units Windows holds is refused when the
// options are read, run after run, with nothing made (wine answers such a name "File not found.",
// so only the rule tells); a name of 255 is written as the Linux program writes it.
TEST(WindowsProgram, AnOutNameLongerThanWindowsHoldsIsRefusedBeforeAnyWork) {
  TempDir dir;
  fs::copy(fs::path(source_dir()) / "examples/sample-game", dir / "game", fs::copy_options::recursive);
  fs::create_directories(dir / "d2");
  const std::vector<std::string> web = {"package", "--web", "game", "--offline", "--manifest", release_dir()};
  const std::string too_long = windows_path(dir / "d2") + "\\" + std::string(300, 'a');
  const auto before = entries(dir.path());
  for (int run = 0; run < 2; ++run) {
    auto r = run_windows(with(web, {"--out", too_long}), dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "moltravine: --out " + quoted_windows_path(too_long) +
                         ": a name is longer than the 255 UTF-16 units Windows holds\n");
    EXPECT_EQ(entries(dir.path()), before);
  }
  // Once: wine looks up no final path longer than 260 characters, so it cannot read back the
  // index of an earlier upload there, and a second run is refused rather than replacing it.
  const std::string longest(255, 'a');
  ASSERT_EQ(run_linux(with(web, {"--out", "linux"}), dir.path().string()).status, 0);
  auto r = run_windows(with(web, {"--out", windows_path(dir / "d2" / longest)}), dir.path().string());
  EXPECT_EQ(r.status, 0) << r.err;
  expect_same_tree(dir / "linux", dir / "d2" / longest, "a last name of 255");
}

TEST(WindowsProgram, ReadsWordsWithBlanksAndQuotesAsTyped) {
  // The Windows program gets one command line from wine and splits it itself.
  for (const std::string word : {"two words", "say \"hi\"", "a\"b", "tail\\", "\\\"x\\\" y"}) {
    auto r = run_windows({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "moltravine: unknown command " + word + "; use --help\n") << word;
  }
  TempDir dir;
  fs::copy(fs::path(source_dir()) / "examples/sample-game", dir / "my game", fs::copy_options::recursive);
  auto spaced = run_windows({"check", "my game"}, dir.path().string());
  EXPECT_EQ(spaced.status, 0) << spaced.err;
  EXPECT_EQ(spaced.out, run_linux({"check", "my game"}, dir.path().string()).out);
}

// A trailing separator, backslash or slash, as completing a folder name adds, names the same
// folder as the Linux program's path with slashes, for every folder option; an --out with no last
// name is refused before anything is made.
TEST(WindowsProgram, TrailingSeparatorsNameTheSameFolders) {
  TempDir dir;
  const fs::path linux_side = dir / "linux";
  const fs::path windows_side = dir / "windows";
  for (const auto& side : {linux_side, windows_side}) {
    copy_game_with_remote_files(side);
    fs::copy(release_dir(), side / "rel", fs::copy_options::recursive);
  }
  struct Case {
    std::vector<std::string> linux_args, windows_args;
  };
  const std::vector<std::string> web = {"package", "--web", "game", "--offline"};
  const Case cases[] = {
      {with(web, {"--manifest", "rel", "--out", "out/"}), with(web, {"--manifest", "rel", "--out", "out\\"})},
      {with(web, {"--manifest", "rel", "--out", "./up/"}), with(web, {"--manifest", "rel", "--out", ".\\up\\"})},
      {with(web, {"--manifest", "rel", "--out", "sub/o3//"}), with(web, {"--manifest", "rel", "--out", "sub\\o3\\/"})},
      {with(web, {"--manifest", "rel/", "--out", "o4", "--remote-out", "rem/"}),
       with(web, {"--manifest", "rel\\", "--out", "o4", "--remote-out", "rem\\"})},
      {{"package", "--native", "game", "--versions", "rel/"}, {"package", "--native", "game", "--versions", "rel\\"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.windows_args) shown += " " + a;
    SCOPED_TRACE(shown);
    auto linux_run = run_linux(c.linux_args, linux_side.string());
    auto windows_run = run_windows(c.windows_args, windows_side.string());
    EXPECT_EQ(linux_run.status, 0) << linux_run.err;
    EXPECT_EQ(windows_run.status, 0) << windows_run.err;
  }
  expect_same_tree(linux_side, windows_side, "trailing separators");

  const auto before = entries(windows_side);
  // A share's root is a root, as Z:\ is, however it is written.
  for (const std::string out : {"a\\..", "a\\..\\", "sub2\\..\\\\", "..\\", "\\", "Z:\\", R"(\\server\share\)",
                                R"(\\server\share)", "//server/share/", R"(\\?\UNC\server\share\)",
                                R"(\\?\UNC\server\share)"}) {
    auto r = run_windows(with(web, {"--manifest", "rel", "--out", out}), windows_side.string());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "moltravine: --out names a directory\n") << out;
    EXPECT_EQ(entries(windows_side), before) << out;
  }
}

// Every spelling of one release folder gives one answer: the withdrawn release's folder is refused
// as revoked from wherever it is typed (the drive's current folder "Z:" and "Z:." among them, whose
// parent is "Z:.."), a link to it as a link however it is written, and a release that is not
// withdrawn gives the Linux program's upload, byte for byte, however its folder is spelt.
TEST(WindowsProgram, EverySpellingOfAReleaseFolderGivesOneAnswer) {
  TempDir dir;
  fs::copy(fs::path(source_dir()) / "examples/sample-game", dir / "game", fs::copy_options::recursive);
  copy_withdrawn_release(release_dir(), dir / "revoked");
  fs::copy(release_dir(), dir / "rel", fs::copy_options::recursive);
  for (const char* sub : {"revoked/1.58.0/sub", "revoked/sub", "rel/1.58.0/sub"}) fs::create_directories(dir / sub);
  fs::create_directory_symlink("revoked/1.58.0", dir / "L");
  fs::create_directory_symlink("rel", dir / "R");
  const std::string game = windows_path(dir / "game");
  int n = 0;
  auto web = [&](const std::string& cwd, const std::string& manifest) {
    const fs::path out = dir / ("out-" + std::to_string(n++));
    return std::pair{run_windows({"package", "--web", game, "--offline", "--manifest", manifest, "--out", windows_path(out)},
                                 (dir / cwd).string()),
                     out};
  };
  struct Spelling {
    std::string cwd;  // below `dir`
    std::string manifest;
    bool link = false;  // refused as a link, not as revoked
  };
  const std::string verbatim = "\\\\?\\" + windows_path(dir / "revoked/1.58.0");
  const Spelling revoked[] = {
      {"", "revoked\\1.58.0"},
      {"", "revoked\\1.58.0\\"},
      {"", "revoked\\1.58.0\\."},
      {"", ".\\revoked\\1.58.0\\.\\"},
      {"", "revoked\\1.58.0\\sub\\.."},
      {"", windows_path(dir / "revoked/1.58.0") + "\\."},
      {"", verbatim},
      {"", verbatim + "\\"},
      {"revoked/1.58.0", "."},
      {"revoked/1.58.0", ".\\"},
      {"revoked/1.58.0", "Z:"},
      {"revoked/1.58.0", "Z:."},
      {"revoked/1.58.0", "Z:.\\"},
      {"revoked/1.58.0/sub", ".."},
      {"revoked/1.58.0/sub", "..\\"},
      {"revoked/1.58.0/sub", "Z:.."},
      {"revoked", "Z:1.58.0"},
      // The hosting root, which holds the version folder and the index.
      {"", "revoked\\."},
      {"revoked", "Z:"},
      {"revoked/sub", "Z:..\\"},
      {"", "L", true},
      {"", "L\\", true},
      {"", "L/", true},
      {"", "L\\.", true},
      {"", ".\\L\\.\\", true},
      {"", "\\\\?\\" + windows_path(dir / "L") + "\\", true},
  };
  for (const Spelling& s : revoked) {
    SCOPED_TRACE(s.cwd + ": --manifest " + s.manifest);
    auto [r, out] = web(s.cwd, s.manifest);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withdrawn_release_refusal(s.manifest, s.link));
    EXPECT_FALSE(fs::exists(out));
  }

  auto plain = run_linux({"package", "--web", "game", "--offline", "--manifest", "rel/1.58.0", "--out", "plain"},
                         dir.path().string());
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Spelling released[] = {
      {"", "rel\\1.58.0\\"},  {"", "rel\\1.58.0\\."}, {"", "rel\\"},           {"", "rel\\."},
      {"", "R"},                {"", "R\\"},          {"", "R\\1.58.0\\"},  {"rel/1.58.0", "Z:"},
      {"rel/1.58.0", "Z:."},    {"rel", "Z:"},        {"R/1.58.0", "Z:."},  {"", "\\\\?\\" + windows_path(dir / "rel/1.58.0")},
  };
  for (const Spelling& s : released) {
    SCOPED_TRACE(s.cwd + ": --manifest " + s.manifest);
    auto [r, out] = web(s.cwd, s.manifest);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_same_tree(dir / "plain", out, s.manifest);
  }
}

// Another process holds a file of the earlier upload open without sharing its deletion: the
// earlier upload is left partly removed, and the complete new upload stays staged beside it, as
// the message says, byte for byte what the Linux program writes. What is left is still an
// earlier upload: the file freed, the next run replaces it, as the Linux program's does.
TEST(WindowsProgram, AFileOfTheEarlierUploadHeldOpenLeavesTheNewUploadStaged) {
  const std::string holder = source_dir() + "/build-windows/tests/windows/stand-in/hold_open.exe";
  ASSERT_TRUE(fs::exists(holder)) << holder << " (scripts/build-windows builds it)";
  TempDir dir;
  const fs::path linux_side = dir / "linux";
  const fs::path windows_side = dir / "windows";
  for (const auto& side : {linux_side, windows_side}) {
    fs::create_directories(side);
    fs::copy(fs::path(source_dir()) / "examples/sample-game", side / "game", fs::copy_options::recursive);
  }
  const std::vector<std::string> web = {"package", "--web", "game", "--offline", "--manifest", release_dir(), "--out", "out"};
  // The earlier upload holds a file the new one lacks.
  write_file(windows_side / "game/gone.txt", "only in the earlier upload");
  ASSERT_EQ(run_windows(web, windows_side.string()).status, 0);
  fs::remove(windows_side / "game/gone.txt");
  const auto earlier = file_tree(windows_side / "out");
  ASSERT_EQ(run_linux(web, linux_side.string()).status, 0);

  std::vector<std::string> held = {"out\\moltravine.txt", windows_path(windows_tool())};
  held.insert(held.end(), web.begin(), web.end());
  auto r = run_windows_program(holder, held, windows_side.string());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> stages;
  for (const auto& entry : fs::directory_iterator(windows_side)) {
    if (entry.path().filename().string().starts_with(".stage-web-")) stages.push_back(entry.path().filename());
  }
  ASSERT_EQ(stages.size(), 1u) << r.err;
  EXPECT_TRUE(r.err.starts_with("moltravine: --out \"out\": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("; the new upload is in .\\" + stages[0] + "\n")) << r.err;
  expect_same_tree(linux_side / "out", windows_side / stages[0], "the staged upload");
  // What is left of the earlier upload is a part of it, the held file included.
  EXPECT_TRUE(fs::exists(windows_side / "out/moltravine.txt"));
  for (const auto& [path, bytes] : file_tree(windows_side / "out")) {
    auto it = earlier.find(path);
    EXPECT_TRUE(it != earlier.end() && it->second == bytes) << path;
  }
  auto next = run_windows(web, windows_side.string());
  EXPECT_EQ(next.status, 0) << next.err;
  expect_same_tree(linux_side / "out", windows_side / "out", "the next run's upload");
}

}  // namespace
}  // namespace moltravine::test
