// `package` and `check` on the hostile games of the shared test data: each one ends in bounded
// time and memory, with a clear message, nothing written outside the game and no raw control
// characters in what the program prints.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tool.hpp"

namespace moltravine::test {
namespace {

namespace fs = std::filesystem;

std::string source_dir() {
  const char* env = std::getenv("MOLTRAVINE_SOURCE_DIR");
  return env ? env : MOLTRAVINE_SOURCE_DIR;
}
std::string hostile(std::string_view name) { return shared_dir() + "/testdata/hostile/" + std::string(name); }
std::string engine_release() { return source_dir() + "/examples/engine-release"; }

struct BoundedRun {
  ToolResult result;
  bool timed_out = false;
  uint64_t peak_kib = 0;  // the largest resident set of the program
};

// Runs the program under a wall-clock bound, killing it when the bound passes, and reports the
// peak resident set the kernel recorded for it.
BoundedRun run_bounded(const std::vector<std::string>& args, int seconds) {
  TempDir tmp;
  const std::string script = R"(import resource, subprocess, sys
seconds, err = float(sys.argv[1]), sys.argv[2]
try:
    with open(err, 'wb') as e:
        r = subprocess.run(sys.argv[3:], stdout=subprocess.PIPE, stderr=e, timeout=seconds)
    status, out = r.returncode, r.stdout
except subprocess.TimeoutExpired:
    status, out = 'timeout', b''
sys.stdout.write('%s %d\n' % (status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.stdout.flush()
sys.stdout.buffer.write(out)
)";
  std::string command = std::string(python()) + " -c " + shell_quote(script) + " " + std::to_string(seconds) + " " +
                        shell_quote((tmp / "err").string()) + " " + shell_quote(tool_path());
  for (const auto& a : args) command += " " + shell_quote(a);
  const PeerResult peer = run_peer(command);
  BoundedRun run;
  const size_t line = peer.output.find('\n');
  EXPECT_EQ(peer.status, 0) << peer.output;
  if (line == std::string::npos) return run;
  const std::string head = peer.output.substr(0, line);
  const size_t space = head.find(' ');
  run.timed_out = head.starts_with("timeout");
  run.result.status = run.timed_out ? -1 : std::stoi(head.substr(0, space));
  run.peak_kib = std::stoull(head.substr(space + 1));
  run.result.out = peer.output.substr(line + 1);
  run.result.err = read_file(tmp / "err");
  return run;
}

// Bytes a terminal acts on rather than shows: C0 controls but the line feed, DELETE, and the
// C1 controls as UTF-8.
bool has_terminal_controls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) as UTF-8.
bool has_raw_bidi_controls(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]),
               c = static_cast<unsigned char>(text[i + 2]);
    if (a == 0xE2 && ((b == 0x80 && c >= 0xAA && c <= 0xAE) || (b == 0x81 && c >= 0xA6 && c <= 0xA9))) return true;
  }
  return false;
}

constexpr uint64_t kPeakKib = 400 * 1024;

// 100 image entries naming one 4096×4096 PNG: one conversion, shared by every entry.
TEST(HostileGames, RepeatedModelImagesConvertOnce) {
  TempDir dir;
  const BoundedRun run = run_bounded({"package", "--web", hostile("f1-gltf-image-refs-100"), "--offline", "--manifest",
                                      engine_release(), "--out", (dir / "out").string()},
                                     120);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_LT(run.peak_kib, kPeakKib);
  EXPECT_TRUE(fs::exists(dir / "out/m.glb.ktx2.glb"));
  EXPECT_FALSE(has_terminal_controls(run.result.err)) << run.result.err;
}

// 32M empty TrackEntry elements in a 64 MB video (a 62 KB archive): refused at the track limit.
TEST(HostileGames, RepeatedWebmTracksStopAtTheTrackLimit) {
  TempDir dir;
  const BoundedRun run = run_bounded({"package", "--web", hostile("f2-webm-probe-tracks.zip"), "--offline", "--manifest",
                                      engine_release(), "--out", (dir / "out").string()},
                                     60);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err,
            "moltravine: v.webm: not a WebM file the runtime plays (malformed WebM: too many tracks); convert it: "
            "ffmpeg -i in.mp4 -c:v libvpx -b:v 2M -c:a libopus out.webm\n");
  EXPECT_LT(run.peak_kib, kPeakKib);
}

void write_game(const fs::path& game, std::string_view extra_lines = {}) {
  write_file(game / "moltravine.txt", "name=Adv\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\n"
                                      "engine.entry=main.js\nlaunch=index.html\n" + std::string(extra_lines));
  write_file(game / "main.js", "export function start(host) {}\n");
}

// Paths left out one by one past what the index may list: both in-place commands refuse before
// writing an index the next run would refuse; at the limit, the next run reads it back.
TEST(HostileGames, LeftOutPathsPastTheIndexLimitAreRefused) {
  struct Case {
    int ignored;
    int status;
  };
  for (const Case c : {Case{9998, 0}, Case{10000, 1}}) {
    TempDir dir;
    const fs::path game = dir / "game";
    write_game(game);
    write_file(game / ".moltravineignore", "*.log\n");
    fs::create_directories(game / "logs");
    for (int i = 0; i < c.ignored; ++i) write_file(game / "logs" / ("l" + std::to_string(i) + ".log"), "");
    const std::string refusal = "moltravine: moltravine-files.json: the ignore rules leave out " +
                                std::to_string(c.ignored) +
                                " paths, and the index lists at most 9998: leave out a folder with one rule (such as "
                                "logs/ in .moltravineignore) rather than its files one by one\n";
    const std::vector<std::vector<std::string>> commands = {
        {"package", "--web", game.string(), "--offline", "--manifest", engine_release()},
        {"package", "--native", game.string(), "--versions", engine_release()}};
    for (const auto& command : commands) {
      for (int run = 0; run < 2; ++run) {
        const ToolResult r = run_tool(command);
        EXPECT_EQ(r.status, c.status) << command[1] << " run " << run << ": " << r.err;
        if (c.status != 0) {
          EXPECT_EQ(r.err, refusal);
          EXPECT_FALSE(fs::exists(game / "moltravine-files.json"));
        }
      }
    }
  }
}

// A write that fails part-way through an in-place run (a full disk, here a file size limit that a
// texture passes): the run fails and leaves no loader page or file index naming missing files.
TEST(HostileGames, FailedInPlaceWriteLeavesNoIndex) {
  TempDir dir;
  const fs::path game = dir / "game";
  write_game(game, "engine.textures.compress=bc\n");
  const std::string make_png = R"(import sys, random
from PIL import Image
random.seed(2)
im = Image.new('RGBA', (256, 256))
im.putdata([tuple(random.getrandbits(8) for _ in range(3)) + (255,) for _ in range(256 * 256)])
im.save(sys.argv[1])
)";
  ASSERT_EQ(run_peer(std::string(python()) + " -c " + shell_quote(make_png) + " " + shell_quote((game / "t.png").string())).status, 0);
  // An ignored SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the program.
  std::string command = "trap '' XFSZ; ulimit -f 64; exec " + shell_quote(tool_path());
  for (const std::string& a : {std::string("package"), std::string("--web"), game.string(), std::string("--offline"),
                               std::string("--manifest"), engine_release()}) {
    command += " " + shell_quote(a);
  }
  const PeerResult r = run_peer("bash -c " + shell_quote(command) + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(r.output.starts_with("moltravine: ")) << r.output;
  EXPECT_FALSE(has_terminal_controls(r.output)) << r.output;
  EXPECT_FALSE(fs::exists(game / "index.html"));
  EXPECT_FALSE(fs::exists(game / "moltravine-files.json"));
}

// A right-to-left override in a file name and in the game's name: escaped in messages, and a JSON
// escape in check's line.
TEST(HostileGames, BidirectionalOverridesAreEscaped) {
  TempDir dir;
  const ToolResult path = run_tool({"package", "--web", hostile("f8-bidi-path"), "--offline", "--manifest",
                                    engine_release(), "--out", (dir / "out").string()});
  EXPECT_EQ(path.status, 1);
  EXPECT_EQ(path.err, "moltravine: \\u{202e}gnp.exe.png: PNG: Truncated\n");
  const ToolResult name = run_tool({"check", hostile("f8b-bidi-name")});
  EXPECT_EQ(name.status, 0) << name.err;
  EXPECT_EQ(name.out, R"({"name":"Adv\u202egnp.exe","scope":"Package structure and manifest; use run_checks for )"
                      "execution checks\",\"valid\":true}\n");
  for (const std::string& game : {hostile("f8-bidi-path"), hostile("f8b-bidi-name")}) {
    for (const ToolResult& r : {run_tool({"check", game}),
                                run_tool({"package", "--web", game, "--offline", "--manifest", engine_release(), "--out",
                                          (dir / "again").string()})}) {
      EXPECT_FALSE(has_raw_bidi_controls(r.out) || has_raw_bidi_controls(r.err)) << game << "\n" << r.out << r.err;
      EXPECT_FALSE(has_terminal_controls(r.out) || has_terminal_controls(r.err)) << game;
    }
  }
}

// A CodecID holding terminal escapes, or a line feed that would forge a second line: the message
// shows the codec in its display form, on one line.
TEST(HostileGames, CodecNamesFromTheFileAreEscaped) {
  struct Case {
    const char* game;
    std::string shown;
  };
  const Case cases[] = {
      {"f3-webm-codec-ctrl", R"(\u{1b}[31mEVIL\u{1b}]0;pwned\u{7}\u{1b}[2K)"},
      {"f3b-webm-codec-newline", R"(V_X\u{a}Web package: fake success\u{d})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const ToolResult r = run_tool({"package", "--web", hostile(c.game), "--offline", "--manifest", engine_release(),
                                   "--out", (dir / "out").string()});
    EXPECT_EQ(r.status, 1) << c.game;
    EXPECT_EQ(r.err, "moltravine: v.webm: its video is " + c.shown +
                         ", and VideoTexture plays VP8 and VP9; convert it: ffmpeg -i in.mp4 -c:v libvpx -b:v 2M -c:a "
                         "libopus out.webm\n");
    EXPECT_FALSE(has_terminal_controls(r.err)) << c.game;
    EXPECT_EQ(r.out, "") << c.game;
  }
}

}  // namespace
}  // namespace moltravine::test
