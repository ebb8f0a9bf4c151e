// Drives `package --web` and `package --native` end to end on games made in temporary folders,
// with the sample engine release from examples/, and checks the outputs with outside tools.

#include <gtest/gtest.h>

#include <random>

#include "support/http_server.hpp"
#include "support/release_copy.hpp"
#include "support/tool.hpp"

namespace moltravine::test {
namespace {

std::string source_dir() {
  const char* env = std::getenv("MOLTRAVINE_SOURCE_DIR");
  return env ? env : MOLTRAVINE_SOURCE_DIR;
}
std::string release_dir() { return source_dir() + "/examples/engine-release"; }

const std::string kWebUsage =
    "usage: forge moltravine package --web GAME [--engine-base URL] [--loader-base URL] [--offline] [--engine-version "
    "X.Y.Z] [--manifest RELEASE] [--out DIR] [--remote-out DIR] [--max-upload-mib N] [--max-upload-paths N] [--game-id ID]";

struct Refusal {
  std::vector<std::string> args;
  std::string message;
};

TEST(PackageCommand, OptionRefusals) {
  const Refusal cases[] = {
      {{"package", "--web"}, "--web takes a value; " + kWebUsage},
      {{"package", "--web", "g", "--out"}, "--out takes a value; " + kWebUsage},
      {{"package", "--web", "g", "--bogus", "--out"}, "--bogus takes a value; " + kWebUsage},
      {{"package", "--web", "g", "--bogus", "x"}, "unknown option '--bogus' for --web; " + kWebUsage},
      {{"package", "--web", "g", "--engine-version", "1.0"}, "--engine-version takes major.minor.patch, such as 1.0.0, not \"1.0\""},
      {{"package", "--web", "g", "--offline"}, "--offline reads the release locally: pass --manifest RELEASE"},
      {{"package", "--web", "g", "--max-upload-mib", "513"}, "the upload limit takes MiB from 1 to 512 (got \"513\")"},
      {{"package", "--web", "g", "--max-upload-mib", "0"}, "the upload limit takes MiB from 1 to 512 (got \"0\")"},
      {{"package", "--web", "g", "--max-upload-mib", "x", "--max-upload-paths", "0"}, "the upload limit takes MiB from 1 to 512 (got \"x\")"},
      {{"package", "--native", "g", "--max-upload-paths", " 65537"}, "the upload path limit takes 1 to 65536 (got \" 65537\")"},
      {{"package", "--native", "g", "--manifest", "m"},
       "unknown option '--manifest' for --native; usage: forge moltravine package --native GAME [--engine-base URL] "
       "[--versions AREA] [--remote-out DIR] [--max-upload-mib N] [--max-upload-paths N] [--game-id ID]"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "moltravine: " + c.message + "\n");
  }
  auto env = run_tool({"package", "--web", "/nonexistent-game", "--offline"}, "", {"MOLTRAVINE_MAX_UPLOAD_MIB=   "});
  EXPECT_EQ(env.err, "moltravine: the upload limit takes MiB from 1 to 512 (got \"   \")\n");
}

namespace fs = std::filesystem;

void make_game(const fs::path& dir, const std::string& extra_lines = "") {
  write_file(dir / "game/moltravine.txt", "name=Test Game\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\n"
                                          "engine.entry=main.js\nlaunch=index.html\n" + extra_lines);
  write_file(dir / "game/main.js", "export function start() {}\n");
  write_file(dir / "game/data/level one.txt", "hello");
}

void make_game(const TempDir& dir, const std::string& extra_lines = "") { make_game(dir.path(), extra_lines); }

std::string sha256_of_file(const std::filesystem::path& p) {
  return run_peer("sha256sum " + shell_quote(p.string()) + " | cut -c1-64").output.substr(0, 64);
}

TEST(PackageCommand, WebOutputsAndRunsAgain) {
  TempDir dir;
  make_game(dir);
  std::vector<std::string> args = {"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(),
                                   "--out", (dir / "out").string()};
  auto first = run_tool(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Web package: " + (dir / "out").string() + " (5 files, "));
  EXPECT_NE(first.out.find("the platform takes at most 150 MiB)\nEngine 1.58.0 from https://engine.moltravine.dev/engine (manifest sha384-"),
            std::string::npos)
      << first.out;
  // The index lists every file with the size and digest sha256sum gives, and not itself.
  std::string index = read_file(dir / "out/moltravine-files.json");
  for (const char* name : {"index.html", "main.js", "moltravine.txt", "data/level one.txt"}) {
    auto path = dir / "out" / name;
    EXPECT_NE(index.find("\"" + std::string(name) + "\": {\"sha256\": \"" + sha256_of_file(path) + "\", \"size\": " +
                         std::to_string(std::filesystem::file_size(path)) + "}"),
              std::string::npos)
        << name << "\n" << index;
  }
  EXPECT_EQ(index.find("moltravine-files.json"), std::string::npos);
  auto again = run_tool(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  // A directory that is not an earlier upload is never replaced.
  write_file(dir / "other/keep.txt", "x");
  args.back() = (dir / "other").string();
  auto refused = run_tool(args);
  EXPECT_EQ(refused.err, "moltravine: refusing to replace " + (dir / "other").string() + ", which holds files but no moltravine-files.json\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "other/keep.txt"));
  // In place: the game's own pages and indexes are recognised on the next run.
  std::vector<std::string> in_place = {"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir()};
  ASSERT_EQ(run_tool(in_place).status, 0);
  auto twice = run_tool(in_place);
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_TRUE(read_file(dir / "game/index.html").starts_with("<!doctype html>\n<!-- Moltravine web loader, written by moltravine package --web:"));
  write_file(dir / "game/index.html", "<html>mine</html>");
  auto own_page = run_tool(in_place);
  EXPECT_EQ(own_page.err, "moltravine: the game has its own index.html; the web loader takes that name (rename the game's page)\n");
}

TEST(PackageCommand, AFailedOutputLeavesNothingStagedAndNamesTheOption) {
  TempDir dir;
  make_game(dir);
  // A file where the output's folder would be made.
  write_file(dir / "a-file", "x");
  const std::string below_file = (dir / "a-file" / "out").string();
  auto r = run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(), "--out", below_file});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("moltravine: --out \"" + below_file + "\": ")) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a-file", "game"}));
}

// The staging folders in `dir`, by name.
std::vector<std::string> stages_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".stage-web-")) out.push_back(entry.path().filename());
  }
  return out;
}

// A staged run ends with the earlier upload untouched and no stage (writing the stage failed),
// with the complete new upload staged beside a target that is gone or partly removed (removing
// the earlier upload or the last rename failed: the stage is then the only whole copy, and the
// message says where it is), or with the target holding exactly the new upload. What a removal
// that stopped half way leaves is still an earlier upload: the next run, with the file freed,
// replaces it.
TEST(PackageCommand, AFailedReplacementKeepsTheEarlierOrTheNewUploadWhole) {
  TempDir dir;
  make_game(dir);
  auto web_to = [&](const fs::path& out) {
    return std::vector<std::string>{"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(),
                                    "--out", out.string()};
  };
  // The new upload as an undisturbed run writes it, and an earlier one that differs from it.
  ASSERT_EQ(run_tool(web_to(dir / "new")).status, 0);
  const auto new_upload = file_tree(dir / "new");
  write_file(dir / "game/data/gone.txt", "only in the earlier upload");
  ASSERT_EQ(run_tool(web_to(dir / "earlier")).status, 0);
  fs::remove(dir / "game/data/gone.txt");
  const auto earlier_upload = file_tree(dir / "earlier");
  ASSERT_NE(earlier_upload, new_upload);

  enum class End { Earlier, Staged, New };
  struct Case {
    std::string what;
    std::string name;        // the target, below a folder of its own
    bool earlier;            // the target holds the earlier upload
    std::string fault;       // a system call that fails, in strace's form
    std::string pinned;      // a file of the earlier upload that cannot be removed
    End end;
    std::string error;       // the system's text, where the case pins it
  };
  const Case cases[] = {
      {"nothing fails", "out", true, "", "", End::New, ""},
      {"writing the stage fails", "out", true, "fsync:error=EIO:when=3", "", End::Earlier, "Input/output error"},
      // Each file of the earlier upload in turn, the index itself included, whatever the order
      // in which the system lists them.
      {"main.js cannot be removed", "out", true, "", "main.js", End::Staged, "Operation not permitted"},
      {"index.html cannot be removed", "out", true, "", "index.html", End::Staged, "Operation not permitted"},
      {"moltravine.txt cannot be removed", "out", true, "", "moltravine.txt", End::Staged, "Operation not permitted"},
      {"a file in a folder cannot be removed", "out", true, "", "data/level one.txt", End::Staged,
       "Operation not permitted"},
      {"the index cannot be removed", "out", true, "", "moltravine-files.json", End::Staged, "Operation not permitted"},
      {"the last rename fails", "out", true, "renameat:error=EIO", "", End::Staged, "Input/output error"},
      {"the last rename fails, no earlier upload", "out", false, "renameat:error=EIO", "", End::Staged,
       "Input/output error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path outputs = dir / ("outputs-" + std::to_string(n++));
    const fs::path target = outputs / c.name;
    fs::create_directories(outputs);
    if (c.earlier) fs::copy(dir / "earlier", target, fs::copy_options::recursive);
    const std::string pinned = shell_quote((target / c.pinned).string());
    if (!c.pinned.empty()) {
      ASSERT_EQ(run_peer("chattr +i " + pinned).status, 0) << "chattr +i needs a file system that has it";
    }
    auto r = c.fault.empty() ? run_tool(web_to(target)) : run_tool_with_fault(c.fault, web_to(target));
    if (!c.pinned.empty()) {
      ASSERT_EQ(run_peer("chattr -i " + pinned).status, 0);
    }
    const auto stages = stages_in(outputs);
    const std::string failed = "moltravine: --out \"" + target.string() + "\": " + c.error;
    switch (c.end) {
      case End::New:
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(tree_differences(file_tree(target), new_upload), "");
        break;
      case End::Earlier:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failed + "\n");
        EXPECT_TRUE(stages.empty());
        EXPECT_EQ(tree_differences(file_tree(target), earlier_upload), "");
        break;
      case End::Staged: {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stages.size(), 1u) << r.err;
        if (stages.size() != 1) break;
        EXPECT_TRUE(r.err.starts_with(failed)) << r.err;
        EXPECT_TRUE(r.err.ends_with("; the new upload is in " + (outputs / stages[0]).string() + "\n")) << r.err;
        EXPECT_EQ(tree_differences(file_tree(outputs / stages[0]), new_upload), "");
        // What is left of the earlier upload is a part of it, the file that could not go included.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename());
        std::error_code too_long;
        const bool target_left = fs::exists(target, too_long);
        EXPECT_EQ(names.size(), target_left ? 2u : 1u);
        if (target_left) {
          EXPECT_TRUE(c.earlier);
          for (const auto& [path, bytes] : file_tree(target)) {
            auto it = earlier_upload.find(path);
            EXPECT_TRUE(it != earlier_upload.end() && it->second == bytes) << path;
          }
        }
        if (!c.pinned.empty()) {
          EXPECT_TRUE(fs::exists(target / c.pinned));
          // The file freed, the next run replaces what is left with exactly the new upload.
          auto next = run_tool(web_to(target));
          EXPECT_EQ(next.status, 0) << next.err;
          EXPECT_EQ(tree_differences(file_tree(target), new_upload), "");
          EXPECT_EQ(stages_in(outputs), stages);
        }
        break;
      }
    }
  }
}

// An --out whose last name is longer than the system holds is refused before any work: nothing
// is staged, no remote object written, the folder that would hold it left as it was, run after
// run. A name of 255 bytes is written.
TEST(PackageCommand, AnOutNameLongerThanTheSystemHoldsIsRefusedBeforeAnyWork) {
  TempDir dir;
  make_game(dir, "engine.remote.files=data/**\nengine.remote.urls=https://cdn.example.com/g/\n");
  fs::create_directories(dir / "dist");
  auto web_to = [&](const std::string& name) {
    return std::vector<std::string>{"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(),
                                    "--out", (dir / "dist" / name).string(), "--remote-out", (dir / "remote").string()};
  };
  auto letters = [](std::string_view letter, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += letter;
    return out;
  };
  for (const std::string& name : {letters("a", 256), letters("a", 300), letters("\u00e9", 128)}) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    for (int run = 0; run < 2; ++run) {
      auto r = run_tool(web_to(name));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "moltravine: --out \"" + (dir / "dist" / name).string() + "\": File name too long\n");
      EXPECT_TRUE(fs::is_empty(dir / "dist"));
      EXPECT_FALSE(fs::exists(dir / "remote"));
    }
  }
  // A folder on the way that is not there yet hides the name from the system until it is made:
  // the name is then refused before the stage is written.
  const std::string below_new = (dir / "dist/new" / letters("a", 256)).string();
  auto r = run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(), "--out", below_new});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "moltravine: --out \"" + below_new + "\": File name too long\n");
  EXPECT_TRUE(fs::is_empty(dir / "dist/new"));
  fs::remove(dir / "dist/new");
  for (const std::string& name : {letters("a", 255), letters("\u00e9", 127) + "a"}) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    for (int run = 0; run < 2; ++run) {
      auto r = run_tool(web_to(name));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(dir / "dist" / name / "moltravine-files.json"));
      EXPECT_TRUE(stages_in(dir / "dist").empty());
    }
  }
}

// A copy of the sample release at `dir`/revoked whose index says 1.58.0 was withdrawn.
void copy_revoked_release(const fs::path& dir) { copy_withdrawn_release(release_dir(), dir / "revoked"); }

// A trailing separator, as completing a folder name adds, names the same folder as the path
// without it, for every folder option; an --out with no last name is refused before anything is
// made.
TEST(PackageCommand, TrailingSeparatorsNameTheSameFolder) {
  TempDir dir;
  const fs::path plain = dir / "plain";
  const fs::path trailing = dir / "trailing";
  for (const auto& side : {plain, trailing}) {
    make_game(side, "engine.remote.files=media/**\nengine.remote.urls=https://cdn.example.com/g/\n");
    write_file(side / "game/media/theme.bin", std::string(5000, 'm'));
    fs::copy(release_dir(), side / "rel", fs::copy_options::recursive);
    // A copy whose index says the release was withdrawn: read only when the folder is the one meant.
    copy_revoked_release(side);
  }
  struct Case {
    std::vector<std::string> plain, trailing;
    int status;
  };
  const std::vector<std::string> web = {"package", "--web", "game", "--offline"};
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  const Case cases[] = {
      {with(web, {"--manifest", "rel", "--out", "out"}), with(web, {"--manifest", "rel", "--out", "out/"}), 0},
      {with(web, {"--manifest", "rel", "--out", "./o2"}), with(web, {"--manifest", "rel", "--out", "./o2/"}), 0},
      {with(web, {"--manifest", "rel", "--out", "sub/o3"}), with(web, {"--manifest", "rel", "--out", "sub/o3//"}), 0},
      {with(web, {"--manifest", "rel", "--out", "o4", "--remote-out", "rem"}),
       with(web, {"--manifest", "rel/", "--out", "o4", "--remote-out", "rem/"}), 0},
      {with(web, {"--manifest", "revoked/1.58.0", "--out", "o5"}), with(web, {"--manifest", "revoked/1.58.0/", "--out", "o5"}), 1},
      {{"package", "--native", "game", "--versions", "rel"}, {"package", "--native", "game", "--versions", "rel/"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.trailing) shown += " " + a;
    SCOPED_TRACE(shown);
    auto plain_run = run_tool(c.plain, {}, {}, plain.string());
    auto trailing_run = run_tool(c.trailing, {}, {}, trailing.string());
    EXPECT_EQ(plain_run.status, c.status) << plain_run.err;
    EXPECT_EQ(trailing_run.status, c.status) << trailing_run.err;
    if (c.status != 0) {
      EXPECT_EQ(trailing_run.err, plain_run.err);
    }
  }
  EXPECT_EQ(tree_differences(file_tree(trailing), file_tree(plain)), "");

  const auto before = file_tree(plain);
  for (const std::string out : {"a/..", "a/../", "sub2/..//", "..", "../", "/", "//"}) {
    auto r = run_tool(with(web, {"--manifest", "rel", "--out", out}), {}, {}, plain.string());
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "moltravine: --out names a directory\n") << out;
    EXPECT_EQ(tree_differences(file_tree(plain), before), "") << out;
  }
}

// Every spelling of the withdrawn release's folder, from wherever it is typed, finds the index in
// the folder above it: "." and ".." name no entry of the text before them, so that text is not
// where the index is. A link to the version folder is refused as a link however it is written,
// though the system follows it when a separator or "." comes after it.
TEST(PackageCommand, EverySpellingOfARevokedReleaseFolderIsRefused) {
  TempDir dir;
  make_game(dir);
  copy_revoked_release(dir.path());
  fs::create_directories(dir / "revoked/1.58.0/sub");
  fs::create_directories(dir / "revoked/sub");
  fs::create_directory_symlink("revoked/1.58.0", dir / "L");
  struct Spelling {
    std::string cwd;  // below `dir`
    std::string manifest;
    bool link = false;  // refused as a link, not as revoked
  };
  const std::string absolute = (dir / "revoked/1.58.0").string();
  const std::string link = (dir / "L").string();
  const Spelling spellings[] = {
      {"", "revoked/1.58.0"},
      {"", "revoked/1.58.0/."},
      {"", "revoked/1.58.0/./"},
      {"", "./revoked/1.58.0/./."},
      {"", "revoked/1.58.0/sub/.."},
      {"", "revoked/1.58.0/sub/../"},
      {"", absolute + "/."},
      {"", absolute + "/sub/.."},
      {"revoked/1.58.0", "."},
      {"revoked/1.58.0", "./"},
      {"revoked/1.58.0", absolute},
      {"revoked/1.58.0/sub", ".."},
      {"revoked/1.58.0/sub", "../"},
      {"revoked/1.58.0/sub", "../."},
      {"revoked/1.58.0/sub", "../sub/.."},
      // The hosting root, which holds the version folder and the index.
      {"", "revoked/."},
      {"revoked", "."},
      {"revoked/sub", ".."},
      // A link to the version folder, as Tab completion writes it and otherwise.
      {"", "L", true},
      {"", "L/", true},
      {"", "L//", true},
      {"", "L/.", true},
      {"", "./L/./", true},
      {"", link + "/", true},
      {"", link + "/./.", true},
      // Through the link, ".." is the system's, above the folder the link names.
      {"", "L/sub/.."},
      {"", "L/../1.58.0"},
  };
  const auto before = file_tree(dir.path());
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.cwd + ": --manifest " + s.manifest);
    auto r = run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", s.manifest, "--out",
                       (dir / "out").string()},
                      {}, {}, (dir / s.cwd).string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withdrawn_release_refusal(s.manifest, s.link));
    EXPECT_EQ(tree_differences(file_tree(dir.path()), before), "");
  }
}

// A release that is not withdrawn, however its folder is spelt and from wherever, gives the
// upload its plain spelling gives, byte for byte: trailing separators and "." names, the hosting
// root, and a hosting root reached through a link.
TEST(PackageCommand, EverySpellingOfAReleaseFolderGivesTheSameUpload) {
  TempDir dir;
  make_game(dir);
  fs::copy(release_dir(), dir / "rel", fs::copy_options::recursive);
  fs::create_directories(dir / "rel/1.58.0/sub");
  fs::create_directory_symlink("rel", dir / "R");
  auto web = [&](const std::string& manifest, const fs::path& out, const std::string& cwd) {
    return run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", manifest, "--out", out.string()},
                    {}, {}, (dir / cwd).string());
  };
  auto plain = web("rel/1.58.0", dir / "plain", "");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto expected = file_tree(dir / "plain");
  struct Spelling {
    std::string cwd, manifest;
  };
  const Spelling spellings[] = {
      {"", "rel/1.58.0/"},      {"", "rel/1.58.0/."},    {"", "./rel/1.58.0/./"}, {"", "rel/1.58.0/sub/.."},
      {"", "rel"},             {"", "rel/"},            {"", "rel/."},           {"", "R"},
      {"", "R/"},              {"", "R/."},             {"", "R/1.58.0"},        {"", "R/1.58.0/"},
      {"", "./R/1.58.0/."},    {"rel/1.58.0", "."},     {"rel/1.58.0", "./"},    {"rel/1.58.0/sub", ".."},
      {"rel", "."},            {"R", "."},              {"R/1.58.0", "."},       {"R/1.58.0/sub", "../"},
  };
  int n = 0;
  for (const Spelling& s : spellings) {
    SCOPED_TRACE(s.cwd + ": --manifest " + s.manifest);
    const fs::path out = dir / ("out-" + std::to_string(n++));
    auto r = web(s.manifest, out, s.cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(tree_differences(file_tree(out), expected), "");
  }
}

// The output's own last name is the user's, not a package path: any name this system can hold
// is an output here, the names Windows refuses and those with a colon or a backslash (a time
// stamp, as build servers name their outputs) among them. Run twice, so that the second run
// replaces the first one's upload by that name; each run leaves the upload and no stage.
TEST(PackageCommand, NamesWindowsCannotHoldAreOutputsHere) {
  TempDir dir;
  make_game(dir, "engine.remote.files=data/**\nengine.remote.urls=https://cdn.example.com/g/\n");
  auto web_to = [&](const std::string& name) {
    return std::vector<std::string>{"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(),
                                    "--out", (dir / "dist" / name).string(), "--remote-out",
                                    (dir / "remote" / name).string()};
  };
  auto reference = run_tool(web_to("plain"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const auto upload = file_tree(dir / "dist/plain");
  const auto remote = file_tree(dir / "remote/plain");
  ASSERT_TRUE(upload.contains("moltravine-remote.json"));
  for (const std::string name : {"nul", "CON", "aux.txt", "out.", "out ", "o<x", "o|x", "o?x", "o*x", "o\"x",
                                 "2026-12-16T01:31:00+00:00", "a:b", ":", "c:", "a\\b", "\\", "tail\\", "\\\\x"}) {
    SCOPED_TRACE(name);
    for (int run = 0; run < 2; ++run) {
      auto r = run_tool(web_to(name));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(stages_in(dir / "dist"), std::vector<std::string>{});
      if (r.status != 0) break;
      EXPECT_EQ(tree_differences(file_tree(dir / "dist" / name), upload), "");
      EXPECT_EQ(tree_differences(file_tree(dir / "remote" / name), remote), "");
    }
  }
}

TEST(PackageCommand, NativeIndexAndRefusals) {
  TempDir dir;
  make_game(dir);
  auto r = run_tool({"package", "--native", (dir / "game").string(), "--versions", release_dir()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Native upload: " + (dir / "game").string() + " (4 files, " +
                       std::to_string(std::filesystem::file_size(dir / "game/main.js") + std::filesystem::file_size(dir / "game/moltravine.txt") +
                                      std::filesystem::file_size(dir / "game/data/level one.txt") +
                                      std::filesystem::file_size(dir / "game/moltravine-files.json")) +
                       " bytes to upload; the platform takes at most 150 MiB)\nWrote " + (dir / "game").string() +
                       "/moltravine-files.json for engine 1.58.0 (listed in " + release_dir() +
                       "): the Moltravine client installs the game by it\n");
  EXPECT_EQ(run_tool({"package", "--native", (dir / "game").string(), "--versions", release_dir()}).status, 0);
  auto missing = run_tool({"package", "--native", (dir / "game").string(), "--versions", (dir / "nowhere").string()});
  EXPECT_EQ(missing.err, "moltravine: " + (dir / "nowhere").string() +
                             ": No such file or directory (name a copy of the engine area or its versions.json)\n");
  write_file(dir / "game/moltravine-files.json", "{}");
  auto foreign = run_tool({"package", "--native", (dir / "game").string(), "--versions", release_dir()});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_TRUE(foreign.err.starts_with(
      "moltravine: the game holds a moltravine-files.json that is not a Moltravine file index: moltravine-files.json: "))
      << foreign.err;
}

TEST(PackageCommand, RemoteObjectsCheckedWithPythonAndSplit) {
  TempDir dir;
  make_game(dir, "engine.remote.files=media/**\nengine.remote.urls=https://cdn.example.com/g/\n");
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 300000) text += "the same words again and again " + std::to_string(rng() % 10) + "\n";
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string ogg = "OggS" + std::string(600000, 'o');
  for (size_t i = 4; i < ogg.size(); i += 97) ogg[i] = static_cast<char>(rng());
  write_file(dir / "game/media/words.txt", text);
  write_file(dir / "game/media/noise.bin", noise);
  write_file(dir / "game/media/theme.ogg", ogg);
  write_file(dir / "game/media/tiny.bin", "abc");
  auto objects = dir / "objects";
  auto r = run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(), "--out",
                     (dir / "out").string(), "--remote-out", objects.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("moltravine: 4 remote files ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("their objects are in " + objects.string() + " (4 new): copy that directory's contents to https://cdn.example.com/g/"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out/media"));
  // Python reads the index, inflates every .z object, and checks names, sizes and piece digests.
  const std::string script = R"PY(
import hashlib, json, os, sys, zlib
game, objects, index = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
for path, e in sorted(index["files"].items()):
    data = open(os.path.join(game, path), "rb").read()
    assert e["size"] == len(data), path
    assert e["sha256"] == hashlib.sha256(data).hexdigest(), path
    h = e["sha256"]
    if "stored" in e:
        z = open(os.path.join(objects, h[:2], h + ".z"), "rb").read()
        assert len(z) == e["stored"] and z[:2] == b"\x78\x01", path
        assert hashlib.sha256(zlib.decompress(z)).hexdigest() == h, path
    else:
        assert hashlib.sha256(open(os.path.join(objects, h[:2], h), "rb").read()).hexdigest() == h, path
    if "chunks" in e:
        print(path, " ".join(e["chunks"]))
print("ok")
)PY";
  write_file(dir / "check.py", script);
  auto py = run_peer(std::string(python()) + " " + (dir / "check.py").string() + " " + (dir / "game").string() + " " +
                     objects.string() + " " + (dir / "out/moltravine-remote.json").string());
  ASSERT_EQ(py.status, 0) << py.output;
  EXPECT_TRUE(py.output.ends_with("ok\n")) << py.output;
  auto pieces = run_peer("cd " + shell_quote(dir.path().string()) + " && mkdir -p p && split -b 262144 game/media/theme.ogg p/x && sha256sum p/x* | cut -c1-64 | tr '\\n' ' '");
  EXPECT_NE(py.output.find("media/theme.ogg " + pieces.output.substr(0, pieces.output.size() - 1)), std::string::npos)
      << py.output << "\n" << pieces.output;
  std::string index = read_file(dir / "out/moltravine-remote.json");
  EXPECT_NE(index.find("\"stored\""), std::string::npos);  // the words compress
  // A damaged object is written again rather than trusted for its length.
  std::string words_sha = sha256_of_file(dir / "game/media/words.txt");
  auto object = objects / words_sha.substr(0, 2) / (words_sha + ".z");
  std::string bytes = read_file(object);
  bytes[bytes.size() / 2] ^= 0x40;
  write_file(object, bytes);
  auto again = run_tool({"package", "--web", (dir / "game").string(), "--offline", "--manifest", release_dir(), "--out",
                         (dir / "out").string(), "--remote-out", objects.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("(1 new)"), std::string::npos) << again.err;
  EXPECT_EQ(run_peer(std::string(python()) + " " + (dir / "check.py").string() + " " + (dir / "game").string() + " " +
                     objects.string() + " " + (dir / "out/moltravine-remote.json").string()).status, 0);
}

// The same release read from a loopback http.server gives the same package as read from disk.
TEST(PackageCommand, WebReleaseFromALoopbackServer) {
  TempDir dir;
  make_game(dir);
  std::filesystem::create_directories(dir / "site");
  std::filesystem::copy(release_dir(), dir / "site/engine", std::filesystem::copy_options::recursive);
  // The server outlives a slow run on a loaded machine; it is stopped when the test ends.
  StaticServer server((dir / "site").string(), 600);
  ASSERT_NE(server.port(), 0);
  const std::string base = server.origin() + "/engine";
  auto fetched = run_tool({"package", "--web", (dir / "game").string(), "--engine-base", base, "--out", (dir / "net").string()});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("Engine 1.58.0 from " + base + " (manifest sha384-"), std::string::npos) << fetched.out;
  auto local = run_tool({"package", "--web", (dir / "game").string(), "--engine-base", base, "--offline", "--manifest",
                         release_dir(), "--out", (dir / "disk").string()});
  ASSERT_EQ(local.status, 0) << local.err;
  for (const char* name : {"index.html", "moltravine-files.json"})
    EXPECT_EQ(read_file(dir / "net" / name), read_file(dir / "disk" / name)) << name;

  std::filesystem::remove(dir / "site/engine/versions.json");
  auto no_index = run_tool({"package", "--web", (dir / "game").string(), "--engine-base", base, "--out", (dir / "net").string()});
  EXPECT_EQ(no_index.status, 1);
  EXPECT_EQ(no_index.err, "moltravine: " + base + " has no versions.json: no release is published there\n");
}

// An in-place run writes into the game only below the directory it read: a folder of the game
// swapped for a link to the outside while its texture is encoded stops the run with the link
// error, and nothing lands outside.
TEST(PackageCommand, InPlaceWritesNeverFollowALinkSwappedInMidRun) {
  TempDir dir;
  auto r = run_peer(std::string(python()) + " " + shell_quote(source_dir() + "/tests/package/swap_subdir_midrun.py") +
                    " " + shell_quote(tool_path()) + " " + shell_quote(release_dir()) + " " + shell_quote(dir.path().string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("swapped\nexit 1\n")) << r.output;
  EXPECT_NE(r.output.find("/game/sub/t.png.ktx2." ), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(": confined path crosses a symbolic link or reparse point\n"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("outside []\n")) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "game/sub-moved/t.png.ktx2"));
}

}  // namespace
}  // namespace moltravine::test
