// Opening directory and archive packages: the walk, the file map, the left-out paths, the
// manifest checks and later reads, with real links, hard links, FIFOs and sockets.
#include "package/access/package.hpp"
#include "package/access/internal/opener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kManifest = "name=Demo\nengine.api=1\nengine.entry=main.js\n";

void make_game(const fs::path& dir, std::string_view manifest = kManifest) {
  test::write_file(dir / "moltravine.txt", manifest);
  test::write_file(dir / "main.js", "start()");
}

std::string open_error(const fs::path& path) {
  auto p = open_package(path.string());
  return p ? "opened" : p.error().message();
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(OpenDirectory, SampleGameFileMapAndExclusions) {
  TempDir tmp;
  fs::path game = tmp / "game";
  make_game(game);
  test::write_file(game / "sprites/b.png", "bb");
  test::write_file(game / "sprites/A.png", "a");
  test::write_file(game / "node_modules/x/index.js", "x");
  test::write_file(game / "package.json", "{}");
  test::write_file(game / ".env", "SECRET=1");
  test::write_file(game / "tools/.cache/c", "c");
  fs::create_directory_symlink(tmp.path(), game / ".link");  // left out, so never refused
  auto p = open_package(game.string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->is_archive);
  EXPECT_EQ(p->canonical_path, fs::canonical(game).string());
  EXPECT_EQ(p->manifest.name, "Demo");
  EXPECT_EQ(p->files, (FileMap{{"main.js", 7}, {"moltravine.txt", kManifest.size()}, {"sprites/A.png", 1},
                               {"sprites/b.png", 2}}));
  std::vector<std::string> excluded;
  for (const auto& [path, entry] : p->excluded) excluded.push_back(path + (entry.is_directory ? "/" : "") + " " + entry.reason.message());
  EXPECT_EQ(excluded, (std::vector<std::string>{".env a dot-name", ".link a dot-name",
                                                "node_modules/ default rule node_modules/",
                                                "package.json default rule package.json", "tools/.cache/ a dot-name"}));
  EXPECT_EQ(text(read_package_file(*p, "sprites/b.png").value()), "bb");
  EXPECT_EQ(read_package_file(*p, "node_modules/x/index.js").error().message(),
            "\"node_modules/x/index.js\" is left out of the package (default rule node_modules/); a line "
            "!node_modules/ in .moltravineignore keeps it");
  EXPECT_EQ(read_package_file(*p, ".env").error().message(),
            "\".env\" is left out of the package (a dot-name); rename it to keep it");
  EXPECT_EQ(read_package_file(*p, "never.txt").error().message(), "\"never.txt\" is not in the package");

  // A link to the game opens the target.
  fs::create_directory_symlink(game, tmp / "alias");
  auto via_link = open_package((tmp / "alias").string());
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->canonical_path, p->canonical_path);
}

TEST(OpenDirectory, RefusalsOfTheWalkAndTheManifest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& g) { test::write_file(g / "main.js", ""); },
       "the package has no moltravine.txt at its root"},
      {"manifest link",
       [](const fs::path& g) {
         test::write_file(g / "real.txt", std::string(kManifest));
         test::write_file(g / "main.js", "");
         fs::create_symlink("real.txt", g / "moltravine.txt");
       },
       "the package holds a symbolic link or reparse point (\"moltravine.txt\"); packages hold plain files only"},
      {"link out",
       [](const fs::path& g) {
         make_game(g);
         fs::create_directory_symlink("/etc", g / "etc");
       },
       "the package holds a symbolic link or reparse point (\"etc\"); packages hold plain files only"},
      {"hard link",
       [](const fs::path& g) {
         make_game(g);
         fs::create_hard_link(g / "main.js", g / "copy.js");
       },
       "the package holds a hard link (\"copy.js\"); its bytes may belong to a file outside the package"},
      {"fifo",
       [](const fs::path& g) {
         make_game(g);
         ASSERT_EQ(::mkfifo((g / "pipe").c_str(), 0644), 0);
       },
       "the package holds a device, pipe or socket (\"pipe\")"},
      {"socket",
       [](const fs::path& g) {
         make_game(g);
         ASSERT_TRUE(test::make_socket_file(g / "s"));
       },
       "the package holds a device, pipe or socket (\"s\")"},
      {"collision",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / "Readme.md", "");
         test::write_file(g / "README.md", "");
       },
       "the package holds \"README.md\" and \"Readme.md\", which some systems take for the same file"},
      {"collision across a directory",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / "a/x.png", "");
         test::write_file(g / "A/y.png", "");
       },
       "the package holds \"A\" and \"a\", which some systems take for the same file"},
      {"not utf-8 name inside a dot directory is never seen",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / ".hidden" / "\xff", "");
       },
       "opened"},
      {"not utf-8 name",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / ".\xff", "");
       },
       "the package holds a name that is not UTF-8"},
      {"unusable name",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / "x/a:b", "");
       },
       "the package holds an unusable name \"x/a:b\": the path has one of < > : \" | ? *"},
      {"entry left out",
       [](const fs::path& g) {
         make_game(g, "name=Demo\nengine.api=1\nengine.entry=src/main.js\n");
         test::write_file(g / "src/main.js", "");
         test::write_file(g / ".moltravineignore", "# build output\n\nsrc/\n");
       },
       "moltravine.txt engine.entry names \"src/main.js\", which the package leaves out (.moltravineignore line 3: "
       "src/); change .moltravineignore to keep it"},
      {"entry missing", [](const fs::path& g) { test::write_file(g / "moltravine.txt", std::string(kManifest)); },
       "moltravine.txt engine.entry names \"main.js\", which is not in the package"},
      {"ignore file is a directory",
       [](const fs::path& g) {
         make_game(g);
         fs::create_directories(g / ".moltravineignore");
       },
       "the package's .moltravineignore is not a plain file (a link or a directory)"},
      {"ignore file too large",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / ".moltravineignore", std::string(65537, '#'));
       },
       "the package's .moltravineignore exceeds 64 KiB"},
      {"ignore file of exactly 64 KiB",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / ".moltravineignore", std::string(65536, '#'));
       },
       "opened"},
      {"bad ignore line",
       [](const fs::path& g) {
         make_game(g);
         test::write_file(g / ".moltravineignore", "ok\na\\b\n");
       },
       "the package's .moltravineignore line 2 (a\\b) holds a backslash (paths use /)"},
      {"manifest too large",
       [](const fs::path& g) {
         make_game(g, std::string(kManifest) + "#" + std::string(65536, 'x') + "\n");
       },
       "moltravine.txt exceeds 64 KiB"},
      {"invalid manifest", [](const fs::path& g) { make_game(g, "name=Demo\n"); }, "moltravine.txt has no engine.api="},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path game = tmp / "game";
    fs::create_directories(game);
    c.build(game);
    EXPECT_EQ(open_error(game), c.message) << c.name;
  }
}

// The walk compares the folded names of one directory with each other; paths the state held
// before the walk are compared through the state's name map.
TEST(OpenDirectory, CaseCollisionsFoundByTheWalk) {
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  const Case cases[] = {
      {{"sub/STRASSE", "sub/stra\u00dfe"},
       "the package holds \"sub/STRASSE\" and \"sub/stra\u00dfe\", which some systems take for the same file"},
      {{"sub/deep/A.png", "sub/deep/a.png", "sub/Deep/b.png"},
       "the package holds \"sub/Deep\" and \"sub/deep\", which some systems take for the same file"},
      // Thumbs.db is left out by a default rule, so thumbs.db meets nothing.
      {{"Thumbs.db", "thumbs.db"}, "opened"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path game = tmp / "game";
    make_game(game);
    for (const auto& f : c.files) test::write_file(game / f, "x");
    EXPECT_EQ(open_error(game), c.message) << c.files.front();
  }

  TempDir tmp;
  test::write_file(tmp / "docs/b.txt", "b");
  auto root = sys::open_confined_root(tmp.path().string()).value();
  OpenState state;
  ASSERT_TRUE(add_package_file(state, "Docs/a.txt", 1));
  auto walked = walk_package_dir(root, state, nullptr);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(),
            "the package holds \"Docs\" and \"docs\", which some systems take for the same file");
}

TEST(OpenDirectory, DepthLimit) {
  TempDir tmp;
  fs::path game = tmp / "game";
  make_game(game);
  fs::path deep = game;
  for (int i = 0; i < 31; ++i) deep /= "d";
  test::write_file(deep / "f", "");  // a file of 32 names in a 31-name directory
  EXPECT_EQ(open_error(game), "opened");
  fs::create_directories(deep / "e");
  std::string shown;
  for (int i = 0; i < 31; ++i) shown += "d/";
  EXPECT_EQ(open_error(game), "the package holds an unusable name \"" + shown + "e\": the path has too many directories");
}

TEST(OpenDirectory, ReadsCheckWhatWasIndexed) {
  TempDir tmp;
  fs::path game = tmp / "game";
  make_game(game);
  test::write_file(game / "grow.bin", "12345");
  test::write_file(game / "gone.bin", "x");
  test::write_file(game / "linked.bin", "l");
  test::write_file(game / "dir/f", "f");
  test::write_file(tmp / "outside/f", "outside");
  auto p = open_package(game.string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(read_package_entry(p->source, p->files, "grow.bin", 5).value().size(), 5u);
  EXPECT_EQ(read_package_entry(p->source, p->files, "grow.bin", 4).error().message(),
            "\"grow.bin\" exceeds the size limit for this read");
  test::write_file(game / "grow.bin", "123456");
  fs::remove(game / "gone.bin");
  fs::create_hard_link(game / "linked.bin", tmp / "second-name");
  fs::rename(game / "dir", game / "dir.old");
  fs::create_directory_symlink(tmp / "outside", game / "dir");
  EXPECT_EQ(read_package_file(*p, "grow.bin").error().message(), "\"grow.bin\" changed after the game started");
  EXPECT_EQ(read_package_file(*p, "gone.bin").error().message(), "\"gone.bin\" changed after the game started");
  EXPECT_EQ(read_package_file(*p, "linked.bin").error().message(),
            "the package holds a hard link (\"linked.bin\"); its bytes may belong to a file outside the package");
  EXPECT_EQ(read_package_file(*p, "dir/f").error().message(),
            "the package holds a symbolic link or reparse point (\"dir/f\"); packages hold plain files only");
  EXPECT_EQ(text(read_package_file(*p, "main.js").value()), "start()");
}

TEST(OpenArchive, ZipPackages) {
  TempDir tmp;
  fs::path game = tmp / "game";
  make_game(game);
  test::write_file(game / "sub/.moltravineignore", "*\n");
  test::write_file(game / "node_modules/m.js", "m");
  test::write_file(game / "assets/a.png", "png");
  auto zip = [&](const std::string& name, const std::string& files) {
    EXPECT_EQ(test::run_peer("cd " + test::shell_quote(game.string()) + " && zip -q -r ../" + name + " " + files).status,
              0);
    return tmp / name;
  };
  auto p = open_package(zip("game.zip", "moltravine.txt main.js sub node_modules assets").string());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->is_archive);
  EXPECT_EQ(p->files, (FileMap{{"assets/a.png", 3}, {"main.js", 7}, {"moltravine.txt", kManifest.size()}}));
  EXPECT_TRUE(p->excluded.contains("sub/.moltravineignore"));
  EXPECT_TRUE(p->excluded.contains("node_modules"));
  EXPECT_EQ(text(read_package_file(*p, "assets/a.png").value()), "png");
  EXPECT_EQ(read_package_file(*p, "node_modules/m.js").error().message(),
            "\"node_modules/m.js\" is left out of the package (default rule node_modules/); a line !node_modules/ in "
            ".moltravineignore keeps it");

  fs::create_directories(game / "nested");
  fs::rename(game / "moltravine.txt", game / "nested/moltravine.txt");
  EXPECT_EQ(open_error(zip("nested.zip", "nested main.js")), "the package has no moltravine.txt at its root");
  test::write_file(tmp / "three", "PK\x03");
  test::write_file(tmp / "empty", "");
  EXPECT_EQ(open_error(tmp / "three"), "a package is a directory or a .zip archive");
  EXPECT_EQ(open_error(tmp / "empty"), "a package is a directory or a .zip archive");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(open_error(tmp / "fifo"), "a package is a directory or a .zip archive");
  EXPECT_EQ(open_error(tmp / "missing").rfind("the package could not be read: ", 0), 0u);
}

TEST(OpenState, AddersEnforceLimitsAndBudgets) {
  OpenState state;
  state.file_limit = 2;
  state.local_byte_limit = 10;
  ASSERT_TRUE(add_package_file(state, "a/b.txt", 4));
  EXPECT_EQ(add_package_file(state, "a/b.txt", 1).error().message(),
            "the package holds \"a/b.txt\" and \"a/b.txt\", which some systems take for the same file");
  EXPECT_EQ(add_package_file(state, "a", 1).error().message(), "the package holds \"a\" as a file and as a directory");
  EXPECT_EQ(add_package_file(state, "a/b.txt/c", 1).error().message(),
            "the package holds \"a/b.txt\" as a file and as a directory");
  EXPECT_EQ(add_package_dir(state, "a/b.txt").error().message(),
            "the package holds \"a/b.txt\" as a file and as a directory");
  ASSERT_TRUE(add_package_file(state, "STRASSE", 1));
  EXPECT_EQ(add_package_file(state, "stra\u00dfe", 1).error().message(),
            "the package holds \"STRASSE\" and \"stra\u00dfe\", which some systems take for the same file");
  EXPECT_EQ(add_package_file(state, "c", 1).error().message(), "the package holds too many files");

  OpenState budget;
  ASSERT_TRUE(add_package_file(budget, "big", kLocalByteLimit));
  EXPECT_EQ(add_package_file(budget, "one", 1).error().message(), "the package exceeds its size limit");
  budget.first_manifest_error = ManifestError{ManifestError::Syntax{3}};
  EXPECT_EQ(add_package_file(budget, "two", 1).error().message(), "moltravine.txt line 3 is not key=value");
  EXPECT_EQ(add_package_file(budget, "three", 1).error().message(), "the package exceeds its size limit");

  OpenState remote;
  remote.first_remote = RemoteSettings{{PathPattern{"**/*.ogg", {"**", "*.ogg"}}, PathPattern{"*.txt", {"*.txt"}}}, {}, {}};
  ASSERT_TRUE(add_package_file(remote, "music/a.ogg", 1ull << 30));
  ASSERT_TRUE(add_package_file(remote, "music/b.ogg", 15ull << 30));
  EXPECT_EQ(add_package_file(remote, "music/c.ogg", 1).error().message(), "the package exceeds its size limit");
  ASSERT_TRUE(add_package_file(remote, "moltravine.txt", 5));  // matched, but always local
  EXPECT_EQ(remote.local_bytes, 5u);
  EXPECT_EQ(remote.remote_bytes, 16ull << 30);
}

TEST(FinishPackage, RemoteSettingsMustNotChange) {
  TempDir tmp;
  make_game(tmp.path());
  auto root = sys::open_confined_root(tmp.path().string()).value();
  OpenState state;
  state.rules = default_rules();
  ASSERT_TRUE(walk_package_dir(root, state, &state.rules));
  state.first_remote = RemoteSettings{{PathPattern{"*.ogg", {"*.ogg"}}}, {}, {}};
  auto p = finish_package(false, tmp.path().string(), std::move(state), DirectorySource{std::move(root)});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "remote files: the manifest changed while the package was opened");
}

}  // namespace
}  // namespace moltravine::package
