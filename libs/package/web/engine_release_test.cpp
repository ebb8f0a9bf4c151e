#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "package/web/engine_release.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string kGamesLoad =
    "games load the engine only from https://engine.moltravine.dev/engine (a loopback http://127.0.0.1:<port> or "
    "http://localhost:<port> base tests a local release)";
const std::string kPort = "its port is not a number from 1 to 65535";
const std::string kPath = "its path may hold letters, digits and - . _ ~ @ + % only (no query or fragment)";

TEST(EngineBase, AcceptsAndRefuses) {
  struct Ok {
    std::string_view url, origin, path;
  };
  const Ok accepted[] = {
      {"https://engine.moltravine.dev/engine", "https://engine.moltravine.dev", "/engine"},
      {"https://engine.moltravine.dev/engine///", "https://engine.moltravine.dev", "/engine"},
      {"HTTPS://ENGINE.Moltravine.dev/engine", "https://engine.moltravine.dev", "/engine"},
      {"https://wiki.moltravine.dev/engine", "https://engine.moltravine.dev", "/engine"},
      {"http://localhost", "http://localhost", ""},
      {"http://127.0.0.1:80/releases/", "http://127.0.0.1:80", "/releases"},
      {"http://localhost:080", "http://localhost:080", ""},
      {"http://localhost/a%20b", "http://localhost", "/a%20b"},
  };
  for (const auto& c : accepted) {
    auto r = check_engine_base(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->origin, c.origin) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
  struct Refused {
    std::string_view url;
    const std::string& reason;
  };
  const Refused refused[] = {
      {"https://engine.moltravine.dev/Engine", kGamesLoad}, {"https://engine.moltravine.dev/engine/next", kGamesLoad},
      {"https://localhost/", kGamesLoad},                   {"http://LOCALHOST", kGamesLoad},
      {"ftp://localhost", kGamesLoad},                      {"", kGamesLoad},
      {"http://user@localhost", kGamesLoad},                {"http://localhost:0", kPort},
      {"http://localhost:", kPort},                         {"http://localhost:65536", kPort},
      {"http://localhost:+80", kPort},                      {"http://[::1]:80", kPort},
      {"http://localhost/a/../b", kPath},                   {"http://localhost/./b", kPath},
      {"http://localhost/a//b", kPath},                     {"http://localhost/a?x=1", kPath},
  };
  for (const auto& c : refused) {
    auto r = check_engine_base(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), "engine base " + std::string(c.url) + ": " + c.reason);
  }
  EXPECT_EQ(release_manifest_url(*check_engine_base("http://localhost:80/rel"), {1, 58, 0}),
            "http://localhost:80/rel/1.58.0/manifest.json");
  EXPECT_EQ(missing_index_error(*check_engine_base("http://localhost")),
            "http://localhost has no versions.json: no release is published there");
}

std::string sri_of(std::string_view s) { return release_file_sri(bytes_of(s)); }
std::string sri32() { return "sha384-" + crypto::to_base64(std::string(32, 'x')); }

std::string manifest_error(std::string_view text) {
  auto r = read_release_manifest(bytes_of(text));
  return r ? "ok" : r.error();
}

TEST(ReleaseManifest, ReadsAndRefuses) {
  const std::string good = sri_of("x");
  const std::string files = "\"files\":{\"moltravine.js\":{\"size\":1,\"sha384\":\"" + good + "\",\"lazy\":true}}";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":58}," + files + ",\"build\":[1]}", "ok"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":58},\"files\":{}}", "ok"},
      {"[]", "the release manifest has no version"},
      {"{\"version\":1}", "the release manifest has no version"},
      {"{\"version\":\"1.58\"}", "the release manifest's version 1.58 is not X.Y.Z"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1.0,\"minor\":1}}", "the release manifest has no api.major"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":\"58\"}}", "the release manifest has no api.minor"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":4294967296,\"minor\":1}}", "number too large to fit in target type"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":[]}", "the release manifest has no files"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\\\\b\":{}}}",
       "the release manifest names \"a\\\\b\": the path holds a backslash"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":{\"size\":-1}}}",
       "the release manifest has no size for a"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":\"x\"}}", "the release manifest has no size for a"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":{\"size\":1e3}}}",
       "the release manifest has no size for a"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":{\"size\":1}}}",
       "the release manifest has no sha384 for a"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":{\"size\":1,\"sha384\":\"" + sri32() + "\"}}}",
       "the release manifest's hash for a is not sha384 SRI"},
      {"{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":1},\"files\":{\"a\":{\"size\":1,\"sha384\":\"" + good +
           "\",\"lazy\":\"true\"}}}",
       "the release manifest's lazy for a is not a boolean"},
  };
  for (const auto& c : cases) {
    std::string got = manifest_error(c.text);
    if (c.expected.starts_with("the release manifest names")) {
      EXPECT_TRUE(got.starts_with("the release manifest names ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  std::string big(4194305, ' ');
  EXPECT_EQ(manifest_error(big), "the release manifest is not JSON: JSON ByteLimit at byte 4194304");
  auto empty = read_release_manifest(bytes_of("{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":58},\"files\":{}}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(loader_script_sri(empty->files).error(), "the release manifest lists no moltravine.js");
}

TEST(ReleaseManifest, SriMatchesOpenssl) {
  for (std::string data : {std::string(), std::string("abc"), std::string(100000, 'q')}) {
    auto peer = test::run_peer("openssl dgst -sha384 -binary | openssl base64 -A", data);
    ASSERT_EQ(peer.status, 0);
    EXPECT_EQ(sri_of(data), "sha384-" + peer.output);
    EXPECT_TRUE(is_sha384_sri(sri_of(data)));
  }
  EXPECT_FALSE(is_sha384_sri("sha384-"));
  EXPECT_FALSE(is_sha384_sri(sri32()));
  EXPECT_FALSE(is_sha384_sri("SHA384-" + sri_of("x").substr(7)));
}

// A release directory made by Python, verified here; one changed byte breaks it.
TEST(ReleaseManifest, VerifiesADirectoryMadeByPython) {
  test::TempDir dir;
  const std::string script = R"PY(
import base64, hashlib, json, os, sys
root = sys.argv[1]
files = {"moltravine.js": b"export default 1;\n", "wasm/engine.wasm": bytes(range(256)) * 40, "data/a.bin": b""}
for name, data in files.items():
    os.makedirs(os.path.dirname(os.path.join(root, name)) or root, exist_ok=True)
    open(os.path.join(root, name), "wb").write(data)
os.makedirs(os.path.join(root, "native", "windows-x86_64"), exist_ok=True)
open(os.path.join(root, "native", "windows-x86_64", "native.json"), "w").write("{}")
entries = {n: {"size": len(d), "sha384": "sha384-" + base64.b64encode(hashlib.sha384(d).digest()).decode()} for n, d in files.items()}
open(os.path.join(root, "manifest.json"), "w").write(json.dumps({"version": "1.58.0", "api": {"major": 1, "minor": 58}, "files": entries}))
)PY";
  test::write_file(dir / "make.py", script);
  auto release = dir / "release";
  ASSERT_EQ(test::run_peer(std::string(test::python()) + " " + (dir / "make.py").string() + " " + release.string()).status, 0);
  auto verified = verify_release_dir(release);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->manifest.files.size(), 3u);
  EXPECT_EQ(verified->manifest_sri, release_file_sri(bytes_of(test::read_file(release / "manifest.json"))));
  std::string wasm = test::read_file(release / "wasm/engine.wasm");
  wasm[5] ^= 1;
  test::write_file(release / "wasm/engine.wasm", wasm);
  EXPECT_EQ(verify_release_dir(release).error(), release.string() + "/wasm/engine.wasm does not match its manifest");
  wasm[5] ^= 1;
  test::write_file(release / "wasm/engine.wasm", wasm);
  test::write_file(release / "extra.txt", "x");
  EXPECT_EQ(verify_release_dir(release).error(), release.string() + " holds extra.txt, which its manifest does not list");
  std::filesystem::remove(release / "extra.txt");
  std::filesystem::remove(release / "data/a.bin");
  EXPECT_EQ(verify_release_dir(release).error(), release.string() + " lacks data/a.bin, which its manifest lists");
}

std::string index_error(std::string_view text) {
  auto r = parse_release_index(bytes_of(text));
  return r ? "ok" : r.error();
}

TEST(ReleaseIndex, ReadsAndRefuses) {
  const std::string m = sri_of("manifest");
  const std::string hex(64, 'a');
  const std::string native = "\"native\":{\"windows-x86_64\":{\"manifest\":\"1.0.0/native/windows-x86_64/native.json\",\"sha256\":\"" + hex + "\"}}";
  const std::string newer = "versions.json is not format 1 or 2: a newer forge moltravine or runtime reads it";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"{\"format\":3,\"versions\":[]}", newer},
      {"{\"format\":1.0,\"versions\":[]}", newer},
      {"{\"format\":\"1\",\"versions\":[]}", newer},
      {"{\"versions\":[]}", newer},
      {"[]", newer},
      {"{\"format\":2,\"versions\":{}}", "versions.json has no versions list"},
      {"{\"format\":1,\"versions\":[]}", "ok"},
      {"{\"format\":1,\"versions\":[{}]}", "versions.json lists an unreadable version"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"web\":{\"manifest\":\"" + m + "\"}}]}",
       "versions.json lists 1.0.0 without its manifest hash"},
      {"{\"format\":2,\"versions\":[{\"version\":\"1.0.0\"}]}", "versions.json lists 1.0.0 with neither a web nor a native runtime"},
      {"{\"format\":2,\"versions\":[{\"version\":\"1.0.0\"," + native + "}]}", "ok"},
      {"{\"format\":2,\"versions\":[{\"version\":\"1.0.0\",\"web\":3}]}", "versions.json lists 1.0.0's web runtime unreadably"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + sri32() + "\"}]}",
       "versions.json lists 1.0.0 without its manifest hash"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"revoked\":true,\"revokedReason\":\"  \"}]}",
       "versions.json revokes 1.0.0 without a reason"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"revoked\":\"bad build\"}]}", "ok"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m +
           "\",\"revoked\":\"bad\",\"revokedReason\":null}]}",
       "versions.json revokes 1.0.0 without a reason"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"revoked\":false,\"revokedReason\":7}]}", "ok"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"removed\":true}]}",
       "versions.json removes 1.0.0 unreadably (\"removed\": true, on a revoked version)"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"revokedFor\":\"withdrawn\"}]}",
       "versions.json gives 1.0.0 an unreadable revokedFor (\"withdrawn\" on a revoked version, or \"removed\" on a removed one)"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"revoked\":\"x\",\"revokedFor\":\"removed\"}]}",
       "versions.json gives 1.0.0 an unreadable revokedFor (\"withdrawn\" on a revoked version, or \"removed\" on a removed one)"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"api\":{\"major\":1}}]}",
       "versions.json lists 1.0.0's host API unreadably"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"api\":{\"major\":4294967296,\"minor\":0}}]}",
       "versions.json lists 1.0.0's host API unreadably"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"api\":null}]}",
       "versions.json lists 1.0.0's host API unreadably"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m + "\",\"native\":null}]}",
       "versions.json lists 1.0.0's native runtimes unreadably"},
      {"{\"format\":1,\"versions\":[{\"version\":\"1.0.0\",\"manifest\":\"" + m +
           "\",\"native\":{\"windows-x86_64\":{\"manifest\":\"1.0.0/native/windows-x86_64/native.json\",\"sha256\":\"" +
           std::string(64, 'A') + "\"}}}]}",
       "versions.json lists 1.0.0's windows-x86_64 runtime without 1.0.0/native/windows-x86_64/native.json and its SHA-256"},
      {"{\"format\":2,\"versions\":[{\"version\":\"2.0.0\"},{\"version\":\"1.0.0\"}]}",
       "versions.json lists 1.0.0 with neither a web nor a native runtime"},
  };
  for (const auto& c : cases) EXPECT_EQ(index_error(c.text), c.expected) << c.text;
  EXPECT_EQ(index_error(std::string(2097153, ' ')), "versions.json is not JSON: JSON ByteLimit at byte 2097152");
}

TEST(ReleaseIndex, Lookups) {
  const std::string m = sri_of("manifest");
  const std::string hex(64, 'b');
  auto runtime = [&](std::string_view v, std::string_view platform) {
    return "\"" + std::string(platform) + "\":{\"manifest\":\"" + std::string(v) + "/native/" + std::string(platform) +
           "/native.json\",\"sha256\":\"" + hex + "\"}";
  };
  const std::string text = "{\"format\":2,\"versions\":["
                           "{\"version\":\"1.58.0\",\"web\":{\"manifest\":\"" + m + "\"},\"api\":{\"major\":1,\"minor\":40},\"native\":{" +
                           runtime("1.58.0", "windows-x86_64") + "}},"
                           "{\"version\":\"1.57.0\",\"native\":{" + runtime("1.57.0", "linux-x86_64") + "," + runtime("1.57.0", "macos-arm64") + "}},"
                           "{\"version\":\"1.56.0\",\"web\":{\"manifest\":\"" + m + "\"},\"revoked\":\"broken audio\"},"
                           "{\"version\":\"1.55.0\",\"web\":{\"manifest\":\"" + m + "\"}},"
                           "{\"version\":\"1.54.0\",\"web\":{\"manifest\":\"" + m + "\"},\"revoked\":\"bad\\u001b[2K\\nline\"},"
                           "{\"version\":\"2.0.0\",\"api\":{\"major\":2,\"minor\":0},\"native\":{" + runtime("2.0.0", "windows-x86_64") + "}}]}";
  auto bytes = bytes_of(text);
  EXPECT_TRUE(find_web_release(bytes, {1, 58, 0}, m));
  EXPECT_EQ(find_web_release(bytes, {1, 59, 0}, m).error(), "release 1.59.0 is not in versions.json: it is not published");
  EXPECT_EQ(find_web_release(bytes, {1, 57, 0}, m).error(),
            "release 1.57.0 has no web runtime (it is native only): pin a release that has one with --engine-version");
  EXPECT_EQ(find_web_release(bytes, {1, 58, 0}, sri_of("other")).error(),
            "release 1.58.0's manifest is not the one versions.json lists (" + m + "): the copy read is not the published release");
  EXPECT_EQ(find_web_release(bytes, {1, 56, 0}, m).error(),
            "release 1.56.0 is revoked (broken audio): pin a newer release with --engine-version");
  // The reason is the server's text: it reaches the terminal in its display form.
  EXPECT_EQ(find_web_release(bytes, {1, 54, 0}, m).error(),
            "release 1.54.0 is revoked (bad\\u{1b}[2K\\u{a}line): pin a newer release with --engine-version");
  auto index = parse_release_index(bytes);
  ASSERT_TRUE(index);
  EXPECT_TRUE(find_native_runtime(*index, {1, 58, 0}, 1, 40));
  EXPECT_TRUE(find_native_runtime(*index, {1, 58, 0}, 1, std::nullopt));
  EXPECT_EQ(find_native_runtime(*index, {1, 58, 0}, 1, 45).error(),
            "the game needs host API 1.45 (engine.minor=45); release 1.58.0 offers 1.40 (pin a newer release)");
  EXPECT_EQ(find_native_runtime(*index, {1, 57, 0}, 1, 1).error(),
            "release 1.57.0 has no windows-x86_64 runtime (only linux-x86_64, macos-arm64): the Moltravine client cannot run "
            "a game pinned to it; pin a release that has one in moltravine.txt's engine.version");
  EXPECT_EQ(find_native_runtime(*index, {1, 55, 0}, 1, 1).error(),
            "release 1.55.0 has no windows-x86_64 runtime (it is web only): the Moltravine client cannot run a game pinned "
            "to it; pin a release that has one in moltravine.txt's engine.version");
  EXPECT_EQ(find_native_runtime(*index, {2, 0, 0}, 1, 1).error(), "release 2.0.0 offers host API 2; the game needs API 1");
  auto empty = parse_release_index(bytes_of("{\"format\":1,\"versions\":[]}"));
  EXPECT_EQ(find_native_runtime(*empty, {1, 58, 0}, 1, 1).error(),
            "release 1.58.0 is not in versions.json: it is not published");
}

}  // namespace
}  // namespace moltravine::package
