// `publish` end to end: the built program packages the sample game, then publishes it to the
// platform double, whose request log shows what arrived; GNU tar and python3 read the bundle.
// Also the package commands asking the double for a game's upload caps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "base/format.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "publish/internal/bundle.hpp"
#include "support/platform_double.hpp"
#include "support/tool.hpp"

namespace moltravine::test {
namespace {

// The one token every scenario below lists as accepted and the token platform_env hands the tool.
// expect_no_token searches output and reports for this exact text, so it has to be distinctive
// enough never to appear by chance.
constexpr std::string_view kToken = "tok-secret-5f1c";

// Prefers the MOLTRAVINE_SOURCE_DIR environment variable at run time and falls back to the path
// compiled in under the same name. A test binary run against another checkout can then still find
// examples/.
std::string source_dir() {
  const char* env = std::getenv("MOLTRAVINE_SOURCE_DIR");
  return env ? env : MOLTRAVINE_SOURCE_DIR;
}

// Builds the double's scenario text: the accepted token, game g1, and `members` spliced in as
// further top-level members after a comma. For example, `"run":2` gives
// {"tokens":[...],"games":["g1"],"run":2}. An empty string adds nothing, so no stray comma
// appears. Callers pass members without braces.
std::string scenario_with(const std::string& members) {
  return R"({"tokens":[")" + std::string(kToken) + R"("],"games":["g1"])" + (members.empty() ? "" : "," + members) + "}";
}

// Points the tool at the double: its origin as API base and its CA file as trust store, plus the
// token. The two key-pair variables get empty values, so the token is the only credential this
// environment supplies.
std::vector<std::string> platform_env(const PlatformDouble& platform) {
  return {"MOLTRAVINE_API_BASE=" + platform.origin(), "MOLTRAVINE_CA_FILE=" + platform.ca_file().string(),
          "MOLTRAVINE_ACCESS_TOKEN=" + std::string(kToken), "MOLTRAVINE_PUBLIC_KEY=", "MOLTRAVINE_PRIVATE_KEY="};
}

// The sample game packaged for the web into `out` (offline, with the engine release in examples/).
void package_sample(const std::filesystem::path& out, const std::string& game = source_dir() + "/examples/sample-game",
                    std::vector<std::string> extra = {}) {
  // Builds the package command line with `--offline` and the engine release manifest from
  // examples/. Any `extra` arguments are appended after `--out`, for example the `--remote-out
  // DIR` that remote_game's caller passes.
  std::vector<std::string> args = {"package", "--web", game, "--offline", "--manifest",
                                   source_dir() + "/examples/engine-release", "--out", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // An ASSERT inside a void helper returns only from the helper. The calling test is marked failed
  // but carries on to its next line, so later checks see an empty or partial upload folder.
  auto r = run_tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// On a parse failure the test is marked failed with the text attached, and a default JsonValue
// comes back. Callers can then go on reading members instead of dereferencing an empty result.
json::JsonValue parse(const std::string& text) {
  auto v = json::parse_json(text, {64 << 20, 64, 1000000, 64 << 20});
  EXPECT_TRUE(v) << text;
  return v ? *v : json::JsonValue();
}

// Both sides of most JSON comparisons below go through this one serializer. Member order and
// spacing therefore cannot make equal values compare unequal.
std::string compact(const json::JsonValue& v) { return *json::json_to_string(v); }

// The report is read from `dir` and must not end in a newline. The check pins the exact bytes the
// tool writes, not just the parsed value.
json::JsonValue read_report(const std::filesystem::path& dir) {
  const std::string text = read_file(dir / "publish-report.json");
  EXPECT_FALSE(text.ends_with('\n'));
  return parse(text);
}

// The logged HTTP requests whose path starts with `prefix`.
std::vector<json::JsonValue> requests_to(const PlatformDouble& platform, std::string_view prefix) {
  std::vector<json::JsonValue> out;
  for (auto& v : platform.log_of("http"))
    if (member_text(v, "path").starts_with(prefix)) out.push_back(std::move(v));
  return out;
}

// The token must appear in neither stdout nor stderr. The report is searched only if one exists,
// so a run that stopped before writing it passes the third check by skipping it.
void expect_no_token(const ToolResult& r, const std::filesystem::path& report_dir) {
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  if (std::filesystem::exists(report_dir / "publish-report.json")) {
    EXPECT_EQ(read_file(report_dir / "publish-report.json").find(kToken), std::string::npos);
  }
}

TEST(Publish, SampleGameOverHttpsAndItsBundleUnderTarAndPython) {
  // An empty `members` leaves the double with only the token and game g1: no limits, no server
  // image and no overrides.
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  // The tool writes its report into this same folder (no --out-dir below), which is why the
  // listing further down skips the report files.
  package_sample(upload);
  // The bundle made from the same folder beforehand must be byte for byte what the double receives.
  auto bundle = publish::bundle_upload_dir(upload.string(), std::nullopt, std::nullopt);
  // This in-process bundle is made from the folder before publishing, while the folder holds no
  // publish report yet. The later digest check relies on bundling the same content giving the same
  // bytes.
  ASSERT_TRUE(bundle) << bundle.error();
  // Without --out-dir, publish-report.json lands in the upload folder itself, which is where
  // read_report(upload) looks.
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_no_token(r, upload);

  const json::JsonValue report = read_report(upload);
  // There must be exactly one bundle request. Its logged body digest and size must match what the
  // report claims the tool sent.
  const auto bundles = requests_to(platform, "/api/v1/me/github-games/g1/bundle");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(member_text(report, "bundleSha256"), member_text(bundles[0], "bodySha256"));
  EXPECT_EQ(member_text(report, "bundleBytes"), member_text(bundles[0], "bodyBytes"));
  // Stdout is exactly three lines: the upload line with the byte count, the platform's result as
  // compact JSON after "Published: ", and the hosted address for g1.
  EXPECT_EQ(r.out, "Uploading " + member_text(report, "bundleBytes") + " bytes over HTTP\nPublished: " +
                       compact(*report.get("result")) + "\nHosted at https://g1.games.test/\n");
  // Values that change from run to run (byte count, digest, result) are copied from the report
  // into the expected text. The comparison therefore pins every other member and also proves the
  // report holds no member beyond these.
  EXPECT_EQ(compact(report),
            compact(parse(R"({"apiBase":")" + platform.origin() + R"(","bundleBytes":)" + member_text(report, "bundleBytes") +
                          R"(,"bundleSha256":")" + member_text(report, "bundleSha256") +
                          R"(","created":false,"deployment":null,"gameId":"g1","hosting":{"hostedUrl":"https://g1.games.test/"},)"
                          R"("kind":"web","mode":"replace","remoteObjects":null,"result":)" +
                          compact(*report.get("result")) + R"(,"schemaVersion":1,"transport":"http"})")));

  // Outside readers list it.
  EXPECT_EQ(base::hex_lower(*crypto::sha256_digest(*bundle)), member_text(report, "bundleSha256"));
  // The in-process bundle is written to disk so that GNU tar and python3 can read it independently
  // of the tool's own code.
  write_file(dir / "bundle.tar.gz", std::string(bundle->begin(), bundle->end()));
  std::vector<std::string> expected;
  // Every regular file of the upload maps to a bundle path: moltravine.txt stays at the top and
  // everything else goes under client/. For example, "index.html" becomes "client/index.html".
  for (const auto& e : std::filesystem::recursive_directory_iterator(upload)) {
    if (!e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), upload).generic_string();
    // The report came after the bundle was sent.
    if (rel == "build-report.json" || rel == "publish-report.json") continue;
    expected.push_back(rel == "moltravine.txt" ? rel : "client/" + rel);
  }
  // The tar and python listings are compared to this sorted list line for line, so the bundle must
  // store its entries in sorted path order.
  std::sort(expected.begin(), expected.end());
  // Guards against a near-empty upload, where an empty or tiny listing could match trivially.
  ASSERT_GT(expected.size(), 3u);
  std::string names;
  for (const auto& n : expected) names += n + "\n";

  // Verbose listing: each line starts with the 10-character mode string and ends with the member
  // name. The name is taken as the last space-separated field, which holds for the sample game's
  // names because none contain spaces.
  auto tar = run_peer("tar -tzvf " + shell_quote((dir / "bundle.tar.gz").string()));
  ASSERT_EQ(tar.status, 0);
  std::string tar_names, tar_modes;
  std::istringstream lines(tar.output);
  for (std::string line; std::getline(lines, line);) {
    // Takes the first ten characters of each line, such as "-rw-r--r--".
    tar_modes += line.substr(0, 10) + "\n";
    tar_names += line.substr(line.rfind(' ') + 1) + "\n";
  }
  EXPECT_EQ(tar_names, names);
  std::string modes;
  // One "-rw-r--r--" line per expected name. Every member must be a regular file with mode 0644
  // whatever the modes on disk, and the line count rules out any directory entries.
  for (size_t i = 0; i < expected.size(); ++i) modes += "-rw-r--r--\n";
  EXPECT_EQ(tar_modes, modes);

  // python3's tarfile reads the archive on its own. The assert makes the script exit non-zero,
  // with the member name in its output, on any non-regular member or any mode other than 0o644.
  auto py = run_peer(std::string(python()) + " -c " +
                     shell_quote("import sys, tarfile\n"
                                 "t = tarfile.open(sys.argv[1], 'r:gz')\n"
                                 "for m in t.getmembers():\n"
                                 "    assert m.isreg() and m.mode == 0o644, m.name\n"
                                 "    print(m.name)\n") +
                     " " + shell_quote((dir / "bundle.tar.gz").string()));
  ASSERT_EQ(py.status, 0) << py.output;
  // Python prints members in archive order, so this also checks the sorted order a second time.
  EXPECT_EQ(py.output, names);

  // The folders typed with trailing separators, as completing a folder name types them: the
  // bundle of the folder (which now holds the first report) arrives and the report lands in the
  // folder meant.
  auto again = publish::bundle_upload_dir(upload.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // A single trailing "/" on the upload folder and a doubled "//" on the report folder. The run
  // must bundle the same folder and write its report into "reports" itself.
  auto trailing = run_tool({"publish", "--game-id", "g1", "--upload", upload.string() + "/", "--out-dir",
                            (dir / "reports").string() + "//"},
                           "", platform_env(platform));
  ASSERT_EQ(trailing.status, 0) << trailing.err;
  // The report's digest equals that of `again`, which was made from the folder without a trailing
  // separator, so both spellings name the same content.
  EXPECT_EQ(member_text(read_report(dir / "reports"), "bundleSha256"), base::hex_lower(*crypto::sha256_digest(*again)));
  std::vector<std::string> top;
  // The scratch folder must now hold exactly these three entries. No extra folder may have been
  // created from the trailing separators.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) top.push_back(entry.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bundle.tar.gz", "reports", "upload"}));

  // A report folder named with a colon and a backslash, as a time stamp or a name from Windows
  // has them: names this system holds, where the report lands.
  for (const std::string name : {"2026-12-16T01:31:00+00:00", "a\\b"}) {
    // On POSIX a colon and a backslash are ordinary name bytes, so each name is one folder
    // component. The report must land there rather than in a folder split at the backslash.
    auto named = run_tool({"publish", "--game-id", "g1", "--upload", upload.string(), "--out-dir",
                           (dir / "reports" / name).string()},
                          "", platform_env(platform));
    ASSERT_EQ(named.status, 0) << name << ": " << named.err;
    EXPECT_EQ(member_text(read_report(dir / "reports" / name), "bundleSha256"),
              base::hex_lower(*crypto::sha256_digest(*again)))
        << name;
  }
}

TEST(Publish, NewGameMergeAndSocketTargets) {
  // upload_line_tail is the text after "bytes over " on the first output line. added_line is the
  // line printed for a new game, or empty for an existing one. request is the expected HTTP path
  // with its query, left empty for socket cases.
  struct Case {
    std::vector<std::string> args;
    std::string upload_line_tail, added_line, request, transport, mode, game_id;
  };
  // The display name reaches the query percent-encoded: spaces become %20 and "é" becomes its two
  // UTF-8 bytes, %C3%A9. The new socket game has no --display-name, so its Added line ends right
  // after the colon.
  const Case cases[] = {
      {{"--new", "--display-name", "Nouveau jeu é"}, "HTTP as a new game", "Added game new-1: Nouveau jeu é\n",
       "/api/v1/me/github-games/upload?displayName=Nouveau%20jeu%20%C3%A9", "http", "replace", "new-1"},
      {{"--game-id", "g1", "--mode", "merge"}, "HTTP (merge)", "", "/api/v1/me/github-games/g1/bundle?mode=merge", "http",
       "merge", "g1"},
      {{"--new", "--socket"}, "the upload socket as a new game", "Added game new-1: \n", "", "socket", "replace", "new-1"},
      {{"--game-id", "g1", "--socket", "--mode", "merge"}, "the upload socket (merge)", "", "", "socket", "merge", "g1"},
  };
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  package_sample(upload);
  // Numbers the runs from 1, so each scenario text differs from the one before.
  int run = 0;
  for (const auto& c : cases) {
    // A scenario of new text: the double starts afresh, so the first new game is new-1 again.
    platform.set_scenario(scenario_with(R"("run":)" + std::to_string(++run)));
    // All four cases share one report folder. Each run overwrites the report, which is read
    // straight after that run.
    std::vector<std::string> args = {"publish", "--upload", upload.string(), "--out-dir", (dir / "reports").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, "", platform_env(platform));
    ASSERT_EQ(r.status, 0) << c.upload_line_tail << ": " << r.err;
    expect_no_token(r, dir / "reports");
    const json::JsonValue report = read_report(dir / "reports");
    // The first line must name the transport and, for merges, the mode, with the byte count taken
    // from the report.
    EXPECT_TRUE(r.out.starts_with("Uploading " + member_text(report, "bundleBytes") + " bytes over " + c.upload_line_tail +
                                  "\nPublished: "))
        << r.out;
    // The Added line, when there is one, sits right before the Hosted line. For an existing game,
    // "\n" + "" leaves the Hosted line directly after a newline.
    EXPECT_NE(r.out.find("\n" + c.added_line + "Hosted at https://" + c.game_id + ".games.test/\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(member_text(report, "transport"), c.transport);
    EXPECT_EQ(member_text(report, "mode"), c.mode);
    EXPECT_EQ(member_text(report, "gameId"), c.game_id);
    // `created` is true exactly in the cases that print an Added line, that is, the two --new
    // cases.
    EXPECT_EQ(report.get("created")->as_bool(), !c.added_line.empty());
    if (c.transport == "http") {
      auto posts = requests_to(platform, c.request);
      ASSERT_EQ(posts.size(), 1u) << c.request;
      // requests_to matches by prefix, so this comparison pins the full path and query exactly.
      EXPECT_EQ(member_text(posts[0], "path"), c.request);
      EXPECT_EQ(member_text(posts[0], "bodySha256"), member_text(report, "bundleSha256"));
    } else {
      // For socket runs, the sha256 of the last "complete" event must equal the report's digest.
      // If no complete event was logged, the empty digest fails the check.
      std::string digest;
      for (const auto& s : platform.log_of("socket"))
        if (member_text(s, "event") == "complete") digest = member_text(s, "sha256");
      EXPECT_EQ(digest, member_text(report, "bundleSha256"));
    }
  }
}

// A stored (level 0) gzip bundle at `path` holding `size` random bytes in client/big.bin, made
// by python3.
void make_big_bundle(const std::filesystem::path& path, size_t size) {
  // Writes a USTAR tar with the random payload under client/big.bin and a one-line moltravine.txt.
  // It is gzip'd at compresslevel=0, so the file is larger than the payload and its size stays
  // predictable.
  auto made = run_peer(std::string(python()) + " -c " +
                  shell_quote("import gzip, io, os, sys, tarfile\n"
                              "buf = io.BytesIO()\n"
                              "with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:\n"
                              "    for name, data in (('client/big.bin', os.urandom(int(sys.argv[2]))), ('moltravine.txt', b'name=Big\\n')):\n"
                              "        i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o644\n"
                              "        t.addfile(i, io.BytesIO(data))\n"
                              "open(sys.argv[1], 'wb').write(gzip.compress(buf.getvalue(), compresslevel=0))\n") +
                  " " + shell_quote(path.string()) + " " + std::to_string(size));
  ASSERT_EQ(made.status, 0) << made.output;
}

TEST(Publish, BundleOverTheSocketThresholdGoesOverTheSocket) {
  PlatformDouble platform(scenario_with(R"("socket":{"ackBytes":8388608})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  // 94371840 bytes is 90 MiB of random data. Tar headers and stored gzip add to it, which is why
  // the report's byte count is checked to be greater.
  make_big_bundle(dir / "sub/big.tar.gz", 94371840);
  // The tool runs with `dir` as its working folder and a relative --bundle path. The path resolves
  // from that folder, and the report lands beside the bundle in sub/.
  auto r = run_tool({"publish", "--game-id", "g1", "--bundle", "sub/big.tar.gz"}, "", platform_env(platform), dir.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  const json::JsonValue report = read_report(dir / "sub");
  // The command has no --socket, yet the output names the upload socket: the bundle's size alone
  // chose the transport.
  EXPECT_TRUE(r.out.starts_with("Uploading " + member_text(report, "bundleBytes") + " bytes over the upload socket\n"));
  EXPECT_GT(std::stoull(member_text(report, "bundleBytes")), 94371840u);
  EXPECT_EQ(member_text(report, "transport"), "socket");
  // kind is "bundle" for a --bundle file, where the --upload runs above report "web".
  EXPECT_EQ(member_text(report, "kind"), "bundle");
  // No bundle went over HTTP as well.
  EXPECT_TRUE(requests_to(platform, "/api/v1/me/github-games/g1/bundle").empty());
}

// The socket lines the double logged once it logged the close of `connections` connections, or
// after 10 s.
std::vector<json::JsonValue> socket_log_until_close(const PlatformDouble& platform, size_t connections = 1) {
  // Polls every 20 ms up to a 10 s deadline. At the deadline it returns whatever was logged, so
  // the caller's comparison fails with that log instead of hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto lines = platform.log_of("socket");
    const auto closes = std::count_if(lines.begin(), lines.end(),
                                      [](const json::JsonValue& line) { return member_text(line, "event") == "close"; });
    // The cast is needed because count_if returns a signed difference type and `connections` is
    // unsigned.
    if (static_cast<size_t>(closes) >= connections || std::chrono::steady_clock::now() > until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(Publish, OverTheAllowanceTheAbortAndACloseReachThePlatform) {
  // The scenario's limitBytes is 10, and the expected message quotes it as the "10 bytes left".
  PlatformDouble platform(scenario_with(R"("socket":{"limitBytes":10})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  package_sample(upload);
  for (int run = 0; run < 3; ++run) {  // the process used to end before the abort went out
    // A "run" member makes each scenario text new, so every run starts from a fresh double.
    platform.set_scenario(scenario_with(R"("socket":{"limitBytes":10},"run":)" + std::to_string(run)));
    auto r = run_tool({"publish", "--upload", upload.string(), "--game-id", "g1", "--socket"}, "", platform_env(platform));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the bundle is over the hosting allowance (10 bytes left)"), std::string::npos) << r.err;
    std::vector<std::string> events;
    for (const auto& line : socket_log_until_close(platform)) {
      std::string event = member_text(line, "event");
      // Close events get their code appended, for example "close 1000", so the close code is part
      // of the comparison.
      if (event == "close") event += " " + compact(*line.get("code"));
      events.push_back(event);
    }
    // The exact sequence: upgrade, abort, then a normal close with code 1000. Nothing may be
    // logged between them, and a run that dropped the connection without a close would not match.
    EXPECT_EQ(events, (std::vector<std::string>{"upgrade", "abort", "close 1000"})) << run;
  }
}

TEST(Publish, TheSocketClosesWithDoneBeforeThePublishEnds) {
  // With a result that publishes no client there is no hosted address to ask for: the program
  // goes on to the report and its end at once. That end used to cut the close off in about half
  // the runs, which the platform saw as a socket dropped without a close (1006). The runs go
  // side by side, to keep the test short.
  constexpr int kRuns = 20;
  // With clientPublished false there is no hosted address, so the tool ends right after its
  // report, which is where the close can race the exit.
  PlatformDouble platform(scenario_with(R"("clientPublished":false)"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  package_sample(upload);
  std::string command;
  // Each run becomes a background subshell. Stdout is discarded, stderr goes to <out_dir>.err, and
  // the exit status is echoed into <out_dir>.status.
  for (int run = 0; run < kRuns; ++run) {
    const std::string out_dir = (dir / ("reports-" + std::to_string(run))).string();
    command += "( ";
    // Chains one `env NAME=value` per variable in front of the tool, so each subshell gets the
    // double's environment.
    for (const auto& e : platform_env(platform)) command += "env " + shell_quote(e) + " ";
    command += shell_quote(tool_path()) + " publish --upload " + shell_quote(upload.string()) +
               " --game-id g1 --socket --out-dir " + shell_quote(out_dir) + " >/dev/null 2>" +
               shell_quote(out_dir + ".err") + "; echo \"$?\" >" + shell_quote(out_dir + ".status") + " ) &\n";
  }
  // A bare `wait` returns 0 once every background job has finished, whatever their own statuses.
  // The status files are checked one by one below for that reason.
  ASSERT_EQ(run_peer(command + "wait").status, 0);
  for (int run = 0; run < kRuns; ++run) {
    const auto out_dir = dir / ("reports-" + std::to_string(run));
    // echo writes the status followed by a newline, so a successful run leaves exactly "0\n". The
    // run's stderr is shown when it left anything else.
    EXPECT_EQ(read_file(out_dir.string() + ".status"), "0\n") << read_file(out_dir.string() + ".err");
  }
  std::map<std::string, int> ends;
  // Waits until all twenty closes are logged, or the deadline passes.
  for (const auto& line : socket_log_until_close(platform, kRuns))
    if (member_text(line, "event") == "close") ends[compact(line)] += 1;
  // All twenty runs must have closed with the same line: code 1000, reason "done".
  EXPECT_EQ(ends, (std::map<std::string, int>{{R"({"code":1000,"event":"close","kind":"socket","reason":"done"})", kRuns}}));
}

TEST(Publish, APlatformThatFloodsTheSocketKeepsMemoryFlat) {
  // 1 GiB of messages the upload ignores, sent as fast as the client reads, in pieces small
  // enough that they arrive far faster than the upload takes its 64 events a turn.
  PlatformDouble platform(scenario_with(R"("socket":{"mode":"flood","floodBytes":1073741824,"floodMessageBytes":16384})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  package_sample(upload);
  // run_tool_with_peak returns the usual result together with the child's peak resident size in
  // KiB.
  auto [r, peak_kib] = run_tool_with_peak({"publish", "--upload", upload.string(), "--game-id", "g1", "--socket",
                                           "--out-dir", (dir / "reports").string()},
                                          "", platform_env(platform));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string flood;
  for (const auto& line : platform.log_of("socket"))
    if (member_text(line, "event") == "flood") flood = compact(line);
  // The flood must actually have happened, or the memory bound proves nothing.
  EXPECT_NE(flood, "");
  EXPECT_GT(peak_kib, 0u);
  // The bound is 300 MiB, far below the 1 GiB sent, so the ignored messages cannot have been held
  // in memory.
  EXPECT_LT(peak_kib, 300u * 1024) << flood;
  std::cout << "peak resident size " << peak_kib << " KiB; " << flood << "\n";
}

// An upload folder of one 40 MB file of random bytes, over HTTPS and over the upload socket: the
// bundle is made with the files read through the archive writer into the compressor, so the
// program's peak stays within two copies of the upload (the bundle is one) and what any run holds.
TEST(Publish, BundlingAnUploadFolderKeepsMemoryFlat) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  // 40,000,000 bytes, a multiple of 8, so the loop below fills every byte.
  constexpr uint64_t kUploadBytes = 40000000;
  std::string noise(kUploadBytes, '\0');
  // A fixed seed gives the same content on every run. Random bytes keep the compressor from
  // shrinking the file, so the bundle stays about the size of the upload.
  std::mt19937_64 rng(44);
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const uint64_t x = rng();
    std::memcpy(noise.data() + i, &x, 8);
  }
  write_file(upload / "big.bin", noise);
  // Frees the 40 MB buffer in the test process before the tool runs.
  noise = {};
  write_file(upload / "moltravine.txt", "name=Big\n");
  // The program, its libraries, the trust store and the connection's buffers.
  constexpr uint64_t kAllowanceKib = 24 * 1024;
  // Runs twice: once with no extra argument, which the report shows goes over HTTP, and once with
  // --socket.
  for (const std::vector<std::string>& way : {std::vector<std::string>{}, std::vector<std::string>{"--socket"}}) {
    std::vector<std::string> args = {"publish", "--upload", upload.string(), "--game-id", "g1", "--out-dir",
                                     (dir / "reports").string()};
    args.insert(args.end(), way.begin(), way.end());
    auto [r, peak_kib] = run_tool_with_peak(args, "", platform_env(platform));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(member_text(read_report(dir / "reports"), "transport"), way.empty() ? "http" : "socket");
    EXPECT_GT(peak_kib, 0u);
    // The bound works out to 2 × 40000000 / 1024 + 24576 = 78125 + 24576 = 102701 KiB.
    EXPECT_LE(peak_kib, 2 * kUploadBytes / 1024 + kAllowanceKib) << (way.empty() ? "https" : "socket");
    // Prints the peak as a multiple of the upload size, for example about 2.5 for a 100,000 KiB
    // peak.
    std::cout << (way.empty() ? "https" : "socket") << ": peak resident size " << peak_kib << " KiB, "
              << static_cast<double>(peak_kib) * 1024 / kUploadBytes << " times the upload\n";
  }
}

TEST(Publish, APlatformThatStopsReadingEndsTheUpload) {
  // The platform stops reading after ready: the socket buffers fill and writes block. The
  // connection's silence rule ends it well before the upload's own three-minute limit.
  PlatformDouble platform(scenario_with(R"("socket":{"mode":"stall"})"), 300);
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  // 40u << 20 is 40 MiB of random payload.
  make_big_bundle(dir / "sub/big.tar.gz", 40u << 20);
  // Times the whole run, so the duration check below covers startup, connection and the stall.
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool({"publish", "--game-id", "g1", "--socket", "--bundle", "sub/big.tar.gz"}, "", platform_env(platform),
                    dir.path().string());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the upload socket closed before a result (None connection silent)"), std::string::npos) << r.err;
  // The bound equals the upload's own three-minute limit, so a pass means some other rule ended
  // the run first.
  EXPECT_LT(took, std::chrono::seconds(180));
}

// A copy of the sample game whose media files the platform hosts as remote objects.
std::filesystem::path remote_game(const TempDir& dir) {
  // Works on a copy in the scratch folder, so examples/ stays untouched.
  const auto game = dir / "game";
  std::filesystem::copy(source_dir() + "/examples/sample-game", game, std::filesystem::copy_options::recursive);
  // Appends two settings: files under media/ become remote, and the platform serves their URLs.
  write_file(game / "moltravine.txt",
             read_file(game / "moltravine.txt") + "engine.remote.files=media/**\nengine.remote.urls=platform\n");
  std::mt19937 rng(11);
  std::string words, noise(300000, '\0');
  while (words.size() < 400000) words += "a level of words, again " + std::to_string(rng() % 7) + "\n";
  for (auto& c : noise) c = static_cast<char>(rng());
  write_file(game / "media/words.txt", words);
  write_file(game / "media/noise.bin", noise);
  // noise-copy.bin has the same content as noise.bin. Objects are stored under their SHA-256, so
  // the three media files give only two objects, which is the count checked below.
  write_file(game / "media/noise-copy.bin", noise);
  return game;
}

TEST(Publish, RemoteObjectsPlannedPrunedSentInPartsAndResumed) {
  // Parts of at most 65536 bytes, matching the 64 KiB part check below. The prune releases 3
  // objects of 5242880 bytes, which the summary prints as "3 remote objects (5.0 MiB)".
  PlatformDouble platform(scenario_with(
      R"("remote":{"maxPartBytes":65536,"conflictOnPut":{"put":3,"keep":1000},"prune":{"released":3,"releasedBytes":5242880}})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto objects = dir / "objects";
  // --remote-out makes packaging write the objects into `objects`, the folder publish is pointed
  // at later.
  package_sample(dir / "upload", remote_game(dir).string(), {"--remote-out", objects.string()});

  // The first publish gives no --remote-out, although moltravine.txt names the platform as host,
  // and must be refused with the exact message.
  auto without = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string()}, "", platform_env(platform));
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err,
            "moltravine: the bundle's moltravine.txt names the platform as a host of its remote files "
            "(engine.remote.urls=platform): pass --remote-out DIR with the objects packaging wrote (package --web "
            "--remote-out DIR)\n");

  // Sets the same scenario text again before the run that is expected to succeed.
  platform.set_scenario(scenario_with(
      R"("remote":{"maxPartBytes":65536,"conflictOnPut":{"put":3,"keep":1000},"prune":{"released":3,"releasedBytes":5242880}})"));
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string(), "--remote-out", objects.string()},
                    "", platform_env(platform));
  ASSERT_EQ(r.status, 0) << r.err;
  const json::JsonValue report = read_report(dir / "upload");
  const json::JsonValue& remote = *report.get("remoteObjects");

  // What the double stored is what the folder holds, object for object.
  const auto stored = platform.log_of("object");
  // One stored object per distinct content: words.txt and one noise object.
  ASSERT_EQ(stored.size(), 2u);
  uint64_t sent_bytes = 0;
  for (const auto& o : stored) {
    const std::string name = member_text(o, "name");
    // Objects are laid out as <first two characters of the name>/<name> under the objects folder.
    const std::string file = read_file(objects / name.substr(0, 2) / name);
    // The content's SHA-256 must equal the digest the double logged for that object.
    EXPECT_EQ(base::hex_lower(*crypto::sha256_digest(file)), member_text(o, "sha256")) << name;
    sent_bytes += file.size();
  }
  // 2 listed, none already held, 2 sent, 3 pruned. sentBytes must equal the combined size of the
  // two object files.
  EXPECT_EQ(compact(remote), R"({"baseUrl":"https://objects.test/","held":0,"listed":2,"pruned":3,"sent":2,"sentBytes":)" +
                                 std::to_string(sent_bytes) + "}");
  // Parts of at most 64 KiB, one 409 that moved the upload back, one prune between two plans.
  const auto puts = requests_to(platform, "/api/v1/me/github-games/g1/remote-objects/");
  uint64_t put_bytes = 0, conflicts = 0;
  for (const auto& p : puts) {
    // Only PUT requests carry parts. Every part body must be at most 65536 bytes.
    if (member_text(p, "method") != "PUT") continue;
    put_bytes += std::stoull(member_text(p, "bodyBytes"));
    EXPECT_LE(std::stoull(member_text(p, "bodyBytes")), 65536u);
  }
  EXPECT_GT(put_bytes, sent_bytes);  // the resumed part went twice
  (void)conflicts;
  // Two missing-objects queries and one prune request, as the plan, prune, plan sequence makes.
  EXPECT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/remote-objects/missing").size(), 2u);
  EXPECT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/remote-objects/prune").size(), 1u);
  const std::string summary = "Released 3 remote objects (5.0 MiB) no version needed, to make room\nRemote objects: 2 listed, 0 "
                              "already on the platform, 2 sent (";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" MiB); served at https://objects.test/\nUploading "), std::string::npos) << r.out;
  // The first output line is the progress line for zero of two objects sent.
  EXPECT_TRUE(r.out.starts_with("Remote objects: 0/2 sent (0.0 of ")) << r.out;

  // An object file whose content is not what its name says stops the publish before any upload.
  platform.set_scenario(scenario_with(""));
  const std::string name = member_text(stored[0], "name");
  std::string damaged = read_file(objects / name.substr(0, 2) / name);
  // Flips the lowest bit of the middle byte, so the file no longer matches the SHA-256 its name
  // gives.
  damaged[damaged.size() / 2] ^= 1;
  write_file(objects / name.substr(0, 2) / name, damaged);
  auto bad = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string(), "--remote-out", objects.string()},
                      "", platform_env(platform));
  EXPECT_EQ(bad.status, 1);
  // The message names the object as <two characters>/<name>, relative to the objects folder.
  EXPECT_NE(bad.err.find("moltravine: uploading the remote objects: " + name.substr(0, 2) + "/" + name +
                         " does not hold the content its SHA-256 names"),
            std::string::npos)
      << bad.err;
  // No bundle went out: checking the objects happens before the upload.
  EXPECT_TRUE(requests_to(platform, "/api/v1/me/github-games/g1/bundle").empty());
}

TEST(Publish, ServerDeploymentOutcomes) {
  struct Case {
    std::string scenario;
    std::vector<std::string> extra;
    int status;
    std::string status_lines, err, final_status;
  };
  // Three outcomes: reaching running exits 0. Ending failed exits 1 with the server output and the
  // latest crash record on stderr. With --wait-seconds 0 the deployment stays pending, and the
  // same block follows with empty output, since that scenario sets no logs. The crash record comes
  // from the double, not from these scenarios.
  const Case cases[] = {
      {R"("serverImage":true,"deployment":["pending","starting","running"])", {}, 0,
       "Deployment: pending\nDeployment: starting\nDeployment: running\n", "", "running"},
      {R"("serverImage":true,"deployment":["pending","failed"],"logs":"boot\nout of memory")", {}, 1,
       "Deployment: pending\nDeployment: failed\n",
       "moltravine: the server deployment is failed\n--- server output ---\nboot\nout of memory\n--- latest crash "
       "record ---\n{\"exitCode\":137,\"id\":\"crash-1\",\"log\":\"out of memory\"}\n",
       "failed"},
      {R"("serverImage":true,"deployment":["pending"])", {"--wait-seconds", "0"}, 1, "Deployment: pending\n",
       "moltravine: the server deployment is pending\n--- server output ---\n\n--- latest crash record ---\n"
       "{\"exitCode\":137,\"id\":\"crash-1\",\"log\":\"out of memory\"}\n",
       "pending"},
  };
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  package_sample(dir / "upload");
  for (const auto& c : cases) {
    platform.set_scenario(scenario_with(c.scenario));
    std::vector<std::string> args = {"publish", "--game-id", "g1", "--upload", (dir / "upload").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_tool(args, "", platform_env(platform));
    EXPECT_EQ(r.status, c.status) << c.final_status << r.err;
    EXPECT_EQ(r.err, c.err) << c.final_status;
    // The deployment status lines come straight before the Hosted line.
    EXPECT_NE(r.out.find("\n" + c.status_lines + "Hosted at https://g1.games.test/\n"), std::string::npos) << r.out;
    const json::JsonValue report = read_report(dir / "upload");
    // Both the report's own status and the view's deploymentStatus must record the final state.
    EXPECT_EQ(member_text(*report.get("deployment"), "status"), c.final_status);
    EXPECT_EQ(member_text(*report.get("deployment")->get("view"), "deploymentStatus"), c.final_status);
  }
}

TEST(Publish, OptionRefusals) {
  TempDir dir;
  // An existing folder, so path checks on --upload do not refuse first and each case's own message
  // shows.
  const std::string up = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A 129-character id is refused, just as an id with a dot is.
  const std::string long_id(129, 'a');
  // Worth noting among the cases: "--game-id=g1" is not a recognised form. The 21-digit wait
  // exceeds the largest 64-bit unsigned value (20 digits) and is refused like a negative, signed
  // or exponent number. A description with "\r\n" is refused, while "a\nb" passes further down.
  const Case cases[] = {
      {{}, "--game-id takes the uid Moltravine assigned the game, or --new adds a game"},
      {{"--game-id", "a.b", "--upload", up}, "--game-id takes the uid Moltravine assigned the game, or --new adds a game"},
      {{"--game-id", long_id, "--upload", up}, "--game-id takes the uid Moltravine assigned the game, or --new adds a game"},
      {{"--bogus"}, "unknown publish option '--bogus'"},
      {{"--game-id=g1"}, "unknown publish option '--game-id=g1'"},
      {{"g1"}, "unknown publish option 'g1'"},
      {{"--game-id", "g1", "--bundle"}, "missing option value"},
      {{"--mode", "patch"}, "--mode is replace or merge"},
      {{"--target", "server"},
       "publishing server builds uses the publisher/catalog pipeline, which needs a binary-publish grant and is not "
       "supported yet; publish --target web or --server"},
      {{"--wait-seconds", "-1"}, "--wait-seconds takes a number"},
      {{"--wait-seconds", "+"}, "--wait-seconds takes a number"},
      {{"--wait-seconds", "1e3"}, "--wait-seconds takes a number"},
      {{"--wait-seconds", "123456789012345678901"}, "--wait-seconds takes a number"},
      {{"--new", "--game-id", "g1"}, "--new adds a game and --game-id publishes to an existing one: pass one of them"},
      {{"--game-id", "g1", "--upload", up, "--target", "web"},
       "--upload DIR is the whole web upload: pass it without --target, --server or --bundle"},
      {{"--game-id", "g1", "--upload", up, "--bundle", "b"},
       "--upload DIR is the whole web upload: pass it without --target, --server or --bundle"},
      {{"--new"}, "publish --target web, --server, --bundle FILE, or --upload DIR"},
      {{"--game-id", "g1", "--target", "web", "--server"}, "publish --target web, --server, --bundle FILE, or --upload DIR"},
      {{"--new", "--server"},
       "the platform adds a game from its client files and attaches a server image to a game that exists: add it with "
       "--new --target web (or a client-only --bundle), then publish --server with the new --game-id"},
      {{"--new", "--upload", up, "--mode", "merge"}, "--mode merge patches a published game; a new game is a replace"},
      {{"--game-id", "g1", "--upload", up, "--features", "a,b"}, "--features applies to the web build of --target web"},
      {{"--game-id", "g1", "--upload", up, "--display-name", "  "}, "--display-name takes one line of 1 to 128 characters"},
      {{"--game-id", "g1", "--upload", up, "--display-name", "a\nb"}, "--display-name takes one line of 1 to 128 characters"},
      {{"--game-id", "g1", "--upload", up, "--display-name", std::string(129, 'n')},
       "--display-name takes one line of 1 to 128 characters"},
      {{"--game-id", "g1", "--upload", up, "--description", "a\r\nb"}, "--description takes 1 to 4000 bytes of text"},
      {{"--game-id", "g1", "--upload", up, "--description", std::string(4001, 'd')},
       "--description takes 1 to 4000 bytes of text"},
      {{"--game-id", "g1", "--target", "web"},
       "moltravine-tools publish needs --upload DIR or --bundle FILE; package the game first"},
      {{"--game-id", "g1", "--bundle", "b", "--client", up},
       "moltravine-tools publishes prepared files; omit --target, --server and --client"},
      {{"--game-id", "--new", "--bundle", "b", "--server"},
       "moltravine-tools publishes prepared files; omit --target, --server and --client"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An https origin and a token are supplied, so each case's refusal comes from the options
    // themselves.
    auto r = run_tool(args, "", {"MOLTRAVINE_API_BASE=https://127.0.0.1:9", "MOLTRAVINE_ACCESS_TOKEN=x"});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // Exactly one line on stderr with the "moltravine: " prefix, and nothing on stdout.
    EXPECT_EQ(r.err, "moltravine: " + c.message + "\n");
  }
  // Names of 128 characters pass although longer in bytes, a description may hold line feeds;
  // these reach the credential check.
  std::string wide;
  // Each "é" is two bytes in UTF-8, so 128 characters are 256 bytes. The name limit is counted in
  // characters.
  for (int i = 0; i < 128; ++i) wide += "é";
  auto passed = run_tool({"publish", "--game-id", "g1", "--upload", up, "--display-name", wide, "--description", "a\nb"}, "",
                         {"MOLTRAVINE_API_BASE=http://127.0.0.1:9"});
  EXPECT_EQ(passed.err, "moltravine: MOLTRAVINE_API_BASE must be an https:// origin\n");
}

TEST(Publish, UploadCheckRefusesBeforeSending) {
  // A limit of four paths, which the packaged sample game exceeds.
  PlatformDouble platform(scenario_with(R"("limits":{"maxPaths":4})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  package_sample(dir / "upload");
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string()}, "", platform_env(platform));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("moltravine: ")) << r.err;
  // The message must cite the limit of 4.
  EXPECT_NE(r.err.find("4"), std::string::npos) << r.err;
  // The limits were read exactly once, and no bundle was sent.
  EXPECT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/limits").size(), 1u);
  EXPECT_TRUE(requests_to(platform, "/api/v1/me/github-games/g1/bundle").empty());

  platform.set_scenario(scenario_with(""));
  // A file under API/ in the upload. The refusal must name it by its upload-relative path.
  write_file(dir / "upload/API/x.js", "1");
  auto reserved = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string()}, "", platform_env(platform));
  EXPECT_EQ(reserved.status, 1);
  EXPECT_NE(reserved.err.find("API/x.js"), std::string::npos) << reserved.err;
  EXPECT_TRUE(requests_to(platform, "/api/v1/me/github-games/g1/bundle").empty());
}

// A 401 to the limits request empties the client's token cell (its later requests go without
// one); the upload socket still takes the token the command started with.
TEST(Publish, SocketCarriesTheTokenAfterTheLimitsRequestWasRefused) {
  PlatformDouble platform(scenario_with(
      R"("overrides":[{"method":"GET","path":"/api/v1/me/github-games/g1/limits","status":401,"body":{"error":"Unauthorized"}}])"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  package_sample(dir / "upload");
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string(), "--socket"}, "",
                    platform_env(platform));
  ASSERT_EQ(r.status, 0) << r.err;
  expect_no_token(r, dir / "upload");
  // The limits endpoint was asked once.
  ASSERT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/limits").size(), 1u);
  std::string upgrade, digest;
  for (const auto& s : platform.log_of("socket")) {
    if (member_text(s, "event") == "upgrade") upgrade = member_text(s, "path");
    if (member_text(s, "event") == "complete") digest = member_text(s, "sha256");
  }
  // The socket upgrade carries the game id and the full token as access_token, even though the
  // limits request was refused.
  EXPECT_EQ(upgrade, "/ws/v1/game-upload?gameId=g1&access_token=" + std::string(kToken));
  const json::JsonValue report = read_report(dir / "upload");
  EXPECT_EQ(member_text(report, "transport"), "socket");
  EXPECT_EQ(digest, member_text(report, "bundleSha256"));
}

// Files whose names are no package paths (Windows device names, a name ending in a dot) are
// carried by the bundle and left out of the upload check without a message.
TEST(Publish, UploadHoldingNamesThatAreNoPackagePaths) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  package_sample(upload);
  // Device names and a trailing dot are ordinary file names on POSIX, so the folder can hold them
  // here.
  write_file(upload / "aux.txt", "device name\n");
  write_file(upload / "levels/COM1.json", "{}");
  write_file(upload / "notes.", "dot");
  auto bundle = publish::bundle_upload_dir(upload.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error();
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
  ASSERT_EQ(r.status, 0) << r.err;
  // Stderr must be completely empty: the check skips these names without printing any warning.
  EXPECT_EQ(r.err, "");
  const json::JsonValue report = read_report(upload);
  // The tool sent exactly the bundle made in-process, so these files were carried.
  EXPECT_EQ(member_text(report, "bundleSha256"), base::hex_lower(*crypto::sha256_digest(*bundle)));
  write_file(dir / "bundle.tar.gz", std::string(bundle->begin(), bundle->end()));
  auto tar = run_peer("tar -tzf " + shell_quote((dir / "bundle.tar.gz").string()));
  ASSERT_EQ(tar.status, 0);
  for (const char* name : {"\nclient/aux.txt\n", "\nclient/levels/COM1.json\n", "\nclient/notes.\n"})
    EXPECT_NE(("\n" + tar.output).find(name), std::string::npos) << name << tar.output;
}

// Names that differ only in bytes that are not UTF-8 (and one holding U+FFFD itself) read the
// same once those bytes are replaced: the bundle would carry one path three times and the platform
// keep one file. Refused before any request, with the path the files would share.
TEST(Publish, FilesSharingABundlePathAreRefusedBeforeSending) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  const auto upload = dir / "upload";
  write_file(upload / "moltravine.txt", "name=G\n");
  // The contents are the names themselves. The first two hold one byte that is not valid UTF-8,
  // and the third holds the UTF-8 bytes of U+FFFD.
  for (const char* name : {"t\xff.bin", "t\xfe.bin", "t\xef\xbf\xbd.bin"}) write_file(upload / name, name);
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
  EXPECT_EQ(r.status, 1);
  // The shared path appears with U+FFFD in place of the invalid byte.
  EXPECT_EQ(r.err,
            "moltravine: two files of the upload go into the bundle as \"client/t\xef\xbf\xbd.bin\" (in names, what is "
            "not valid text reads as U+FFFD)\n");
  // The log is empty, not even the limits request: the refusal comes before any connection.
  EXPECT_TRUE(platform.log().empty());
  EXPECT_FALSE(std::filesystem::exists(upload / "publish-report.json"));
}

// A file and a folder whose names differ only in bytes that are not valid text land on one path
// in the bundle, where the platform keeps one of them: refused as two files on one path are,
// also where the folders above them merge first.
TEST(Publish, AFileAndAFolderSharingABundlePathAreRefusedBeforeSending) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  struct Case {
    std::string file, folder_file, shown;
  };
  // First case: file "d\xff" and folder "d\xfe" become the same path. Second case: folders "s\xff"
  // and "s\xfe" merge first, and then file t meets folder t inside them.
  const Case cases[] = {
      {"d\xff", "d\xfe/x.bin", "client/d\xef\xbf\xbd"},
      {"s\xff/t", "s\xfe/t/x.bin", "client/s\xef\xbf\xbd/t"},
  };
  for (const auto& c : cases) {
    // A fresh scratch folder per case, so the first case's files cannot feed the second.
    TempDir dir;
    const auto upload = dir / "upload";
    write_file(upload / "moltravine.txt", "name=G\n");
    write_file(upload / c.file, "file");
    write_file(upload / c.folder_file, "in the folder");
    auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
    EXPECT_EQ(r.status, 1) << c.shown;
    EXPECT_EQ(r.err, "moltravine: a file and a folder of the upload go into the bundle as \"" + c.shown +
                         "\" (in names, what is not valid text reads as U+FFFD)\n");
    EXPECT_FALSE(std::filesystem::exists(upload / "publish-report.json"));
  }
  // Checked once after both cases: neither run sent any request.
  EXPECT_TRUE(platform.log().empty());
}

// A pipe in the upload folder whose name would steer the terminal, forge a second line or print
// bytes that are not text: the message shows the name's display form, on one line, before any
// request.
TEST(Publish, AnUploadNameInAMessageShowsItsDisplayForm) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"p\x1b[31mRED\nsecond", "p\\u{1b}[31mRED\\u{a}second"},
      {"p\r\xe2\x80\xae\xff", "p\\u{d}\\u{202e}\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto upload = dir / "up";
    write_file(upload / "moltravine.txt", "name=G\n");
    // A named pipe is not a regular file, which triggers the refusal whose message carries the
    // name.
    ASSERT_EQ(::mkfifo((upload / c.name).c_str(), 0644), 0);
    auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("moltravine: ")) << r.err;
    // The message ends with the upload folder, the display form of the name, and the reason.
    EXPECT_TRUE(r.err.ends_with("/up/" + c.shown + ": confined path is not a regular file\n")) << r.err;
    // The only newline is the final one, so the name's "\n" cannot start a second line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_TRUE(platform.log().empty());
}

// A path with no place in the bundle's archive is named whole, escaped, so the user can find the
// file: a display form would cut it at 120 characters, before the file's own name.
TEST(Publish, AnArchivePathTooLongForTheBundleIsNamedWhole) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  // A folder name of 150 characters, beyond the 120-character cut a display form would make.
  const std::string folder(150, 'q');
  for (const std::string& name : {folder, folder + "\x1b[31m\xe2\x80\xae"}) {
    TempDir dir;
    const auto upload = dir / "up";
    write_file(upload / "moltravine.txt", "name=G\n");
    write_file(upload / name / "first.js", "x");
    auto r = run_tool({"publish", "--game-id", "g1", "--upload", upload.string()}, "", platform_env(platform));
    EXPECT_EQ(r.status, 1);
    const std::string escaped = name == folder ? folder : folder + "\\u{1b}[31m\\u{202e}";
    // The message quotes the whole path, with "client/", the folder and first.js all present.
    EXPECT_EQ(r.err, "moltravine: invalid archive path \"client/" + escaped + "/first.js\"\n");
  }
  EXPECT_TRUE(platform.log().empty());
}

// The credential is the second step, after the API origin and before the trust store and the
// bundle: its message comes first.
TEST(Publish, FirstStepsFailInTheirOrder) {
  TempDir dir;
  // The upload folder does not exist. The third case shows its message never appears before the
  // trust store's.
  const std::string missing = (dir / "missing").string();
  const std::string no_credential =
      "publishing needs a developer credential: set MOLTRAVINE_ACCESS_TOKEN, or MOLTRAVINE_PUBLIC_KEY and "
      "MOLTRAVINE_PRIVATE_KEY for a deployment key (see the platform's CI/CD upload tutorial)";
  struct Case {
    std::string base, token, message_start;
  };
  // An http origin fails first, then an empty token, and with both good the missing CA file fails.
  const Case cases[] = {
      {"http://127.0.0.1:9", "", "MOLTRAVINE_API_BASE must be an https:// origin\n"},
      {"https://127.0.0.1:9", "", no_credential + "\n"},
      {"https://127.0.0.1:9", "x", ""},  // the trust store's message, below
  };
  for (const auto& c : cases) {
    // MOLTRAVINE_CA_FILE points at a file that does not exist.
    auto r = run_tool({"publish", "--game-id", "g1", "--upload", missing}, "",
                      {"MOLTRAVINE_API_BASE=" + c.base, "MOLTRAVINE_CA_FILE=/nonexistent", "MOLTRAVINE_ACCESS_TOKEN=" + c.token,
                       "MOLTRAVINE_PUBLIC_KEY=", "MOLTRAVINE_PRIVATE_KEY="});
    EXPECT_EQ(r.status, 1) << c.base;
    EXPECT_EQ(r.out, "");
    if (!c.message_start.empty()) {
      EXPECT_EQ(r.err, "moltravine: " + c.message_start) << c.base;
    } else {
      EXPECT_TRUE(r.err.starts_with("moltravine: ")) << r.err;
      // The third case's message names the CA file and not the missing upload folder, so the trust
      // store is read before the upload.
      EXPECT_NE(r.err.find("/nonexistent"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(missing), std::string::npos) << r.err;
    }
  }
}

// A refused logs query after the upload: its message, and the note that the upload is on the
// platform (so the user does not send it again), with one blank between them.
TEST(Publish, DeploymentRefusalKeepsTheUploadNote) {
  struct Case {
    std::string body, http;
  };
  // The body decides the text after "HTTP 403". An empty string, text that is not JSON, or an
  // empty error adds nothing. A code is added after a space, and a message or error after ": ".
  const Case cases[] = {
      {R"("")", "HTTP 403"},
      {R"("not json")", "HTTP 403"},
      {R"({"error":""})", "HTTP 403"},
      {R"({"code":"denied"})", "HTTP 403 denied"},
      {R"({"message":"no access"})", "HTTP 403: no access"},
      {R"({"error":"no access","code":"denied"})", "HTTP 403 denied: no access"},
  };
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  package_sample(dir / "upload");
  for (const auto& c : cases) {
    // serverImage makes the tool read the deployment after the upload. Only the logs GET gets the
    // 403.
    platform.set_scenario(scenario_with(
        R"("serverImage":true,"overrides":[{"method":"GET","path":"/api/v1/me/github-games/g1/container/logs","status":403,"body":)" +
        c.body + "}]"));
    auto r = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string()}, "", platform_env(platform));
    EXPECT_EQ(r.status, 1) << c.body;
    // The HTTP text is followed by the note that the platform already holds the upload.
    EXPECT_EQ(r.err, "moltravine: reading the deployment: " + c.http + " (the platform already holds the upload)\n") << c.body;
    // Expecting one bundle post in every one of the six cases holds only while the log covers the
    // current scenario's run alone.
    EXPECT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/bundle").size(), 1u);
    // No report is written when reading the deployment fails.
    EXPECT_FALSE(std::filesystem::exists(dir / "upload/publish-report.json"));
  }
}

// A TLS connection that cannot draw its random bytes fails as a connection does, before a byte
// is sent; it is not an internal fault.
TEST(Publish, AFailingRandomGeneratorFailsTheConnection) {
  PlatformDouble platform(scenario_with(""));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  package_sample(dir / "upload");
  auto env = platform_env(platform);
  // Preloads the library the build names in MOLTRAVINE_FAILING_RANDOM, so the tool's draw of
  // random bytes fails.
  env.push_back(std::string("LD_PRELOAD=") + MOLTRAVINE_FAILING_RANDOM);
  auto r = run_tool({"publish", "--game-id", "g1", "--upload", (dir / "upload").string()}, "", env);
  EXPECT_EQ(r.status, 1);
  // The failure surfaces as a transport failure with this exact text.
  EXPECT_EQ(r.err, "moltravine: transport failed: randomness: ProcessPrng failed\n");
  // Nothing under /api/v1/ reached the double.
  EXPECT_TRUE(requests_to(platform, "/api/v1/").empty());
}

TEST(PackageCaps, GameIdAsksThePlatform) {
  // 1048576 bytes is 1 MiB, and 3 paths is fewer than the sample game packages into.
  PlatformDouble platform(scenario_with(R"("limits":{"maxBytes":1048576,"maxPaths":3})"));
  ASSERT_TRUE(platform.ready());
  TempDir dir;
  // --game-id makes `package` ask the double for that game's caps before packaging.
  const std::vector<std::string> args = {"package", "--web", source_dir() + "/examples/sample-game", "--offline", "--manifest",
                                         source_dir() + "/examples/engine-release", "--out", (dir / "out").string(),
                                         "--game-id", "g1"};
  auto small = run_tool(args, "", platform_env(platform));
  EXPECT_EQ(small.status, 1);
  // The first stderr line states the caps, and a second error line follows it.
  EXPECT_TRUE(small.err.starts_with("moltravine: the platform hosts up to 1 MiB and 3 paths for game g1\nmoltravine: "))
      << small.err;
  EXPECT_EQ(requests_to(platform, "/api/v1/me/github-games/g1/limits").size(), 1u);

  // Only maxBytes is given: 5242880 is 5 MiB. The 9998 paths printed are not taken from this
  // scenario.
  platform.set_scenario(scenario_with(R"("limits":{"maxBytes":5242880})"));
  auto roomy = run_tool(args, "", platform_env(platform));
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  EXPECT_NE(roomy.err.find("moltravine: the platform hosts up to 5 MiB and 9998 paths for game g1\n"), std::string::npos);
  EXPECT_NE(roomy.out.find("the platform takes at most 5 MiB)"), std::string::npos) << roomy.out;

  // An empty limits object: the tool says so and checks against standing caps, which it prints as
  // 150 MiB.
  platform.set_scenario(scenario_with(R"("limits":{})"));
  auto none = run_tool(args, "", platform_env(platform));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("moltravine: the platform reports no upload limits for game g1; checking against its standing caps\n"),
            std::string::npos);
  EXPECT_NE(none.out.find("the platform takes at most 150 MiB)"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace moltravine::test
