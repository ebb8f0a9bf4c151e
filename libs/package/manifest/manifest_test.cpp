#include "package/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace moltravine::package {
namespace {

constexpr std::string_view kBase = "name=Game\nengine.api=1\nengine.entry=main.js\n";

std::string read_fixture(const std::string& name) {
  std::ifstream f(std::filesystem::path(MOLTRAVINE_SOURCE_DIR) / "tests/fixtures/manifest" / name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct FixtureCase {
  std::string title;
  std::string text;
  bool expect_error = false;
  std::vector<std::string> expected;  // the error message, or the warnings
};

std::vector<FixtureCase> load_cases(const std::string& name) {
  std::vector<FixtureCase> cases;
  std::istringstream in(read_fixture(name));
  std::string line;
  enum { Outside, Text, Expected } state = Outside;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      cases.push_back(FixtureCase{line.substr(4), {}, false, {}});
      state = Text;
    } else if (state != Outside && line == "--- error") {
      cases.back().expect_error = true;
      state = Expected;
    } else if (state != Outside && line == "--- ok") {
      state = Expected;
    } else if (state == Text) {
      cases.back().text += line + "\n";
    } else if (state == Expected && !line.empty() && !line.starts_with("#")) {
      cases.back().expected.push_back(line);
    }
  }
  return cases;
}

TEST(ParseManifest, FixtureCases) {
  auto cases = load_cases("gates.cases");
  ASSERT_GT(cases.size(), 100u);
  auto controls = load_cases("controls.cases");
  ASSERT_GT(controls.size(), 25u);
  cases.insert(cases.end(), controls.begin(), controls.end());
  auto options = load_cases("options.cases");
  ASSERT_GT(options.size(), 30u);
  cases.insert(cases.end(), options.begin(), options.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto m = parse_manifest(c.text);
    if (c.expect_error) {
      ASSERT_FALSE(m) << "warnings: " << (m ? m->warnings.size() : 0);
      ASSERT_EQ(c.expected.size(), 1u);
      EXPECT_EQ(m.error().message(), c.expected[0]);
    } else {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->warnings, c.expected);
    }
  }
}

std::expected<Manifest, ManifestError> parse_with(std::string_view extra) {
  return parse_manifest(std::string(kBase) + std::string(extra));
}

TEST(ParseManifest, SizeLimitIsExactly64KiB) {
  std::string text(kBase);
  text += "# ";
  text.append(kManifestMaxBytes - text.size() - 1, 'x');
  text += "\n";
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_TRUE(parse_manifest(text));
  text += "\n";
  auto m = parse_manifest(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "moltravine.txt exceeds 64 KiB");
  EXPECT_EQ(parse_manifest(std::string(65537, '\xff')).error(), ManifestError{ManifestError::TooLarge{}});
}

TEST(ParseManifest, RefusesMalformedUtf8) {
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xf8\x88\x80\x80\x80"}) {
    auto m = parse_manifest(std::string(kBase) + "cache.x=" + std::string(bad) + "\n");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "moltravine.txt is not UTF-8 text");
  }
}

TEST(ParseManifest, ByteOrderMarkAndLineEnds) {
  auto plain = parse_with("engine.zzz=1\n");
  auto bom = parse_manifest("\xEF\xBB\xBF" + std::string(kBase) + "engine.zzz=1\n");
  std::string crlf_text(kBase);
  for (size_t at = 0; (at = crlf_text.find('\n', at)) != std::string::npos; at += 2) crlf_text.insert(at, "\r");
  auto crlf = parse_manifest(crlf_text + "engine.zzz=1\r\n");
  ASSERT_TRUE(plain && bom && crlf);
  EXPECT_EQ(bom->warnings, plain->warnings);
  EXPECT_EQ(crlf->warnings, plain->warnings);
  EXPECT_EQ(crlf->name, "Game");

  // A byte-order mark past the start is ordinary text: in a value it stays, and before a key it
  // makes the key untracked.
  auto inner = parse_manifest(std::string(kBase) + "launch=\xEF\xBB\xBFx\n\xEF\xBB\xBF" "engine.zzz=1\n");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->launch, "\xEF\xBB\xBFx");
  EXPECT_TRUE(inner->warnings.empty());

  // A CR inside a line stays, and a tracked key refuses it as a control character.
  auto cr = parse_with("launch=a\rb\n");
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().message(), "moltravine.txt launch: control characters are not allowed");
}

TEST(ParseManifest, NameCountsCharactersNotBytes) {
  std::string name128;
  for (int i = 0; i < 128; ++i) name128 += "\xF0\x9F\x8E\xAE";  // U+1F3AE, four bytes each
  auto ok = parse_manifest("name=" + name128 + "\nengine.api=1\nengine.entry=main.js\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, name128);
  auto long_name = parse_manifest("name=" + name128 + "e\nengine.api=1\nengine.entry=main.js\n");
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message(), "moltravine.txt name: takes 1 to 128 characters");
  // Ideographic spaces around the value are trimmed; a name of only White_Space is empty.
  auto trimmed = parse_manifest("name=\xE3\x80\x80 Game \xC2\x85\nengine.api=1\nengine.entry=main.js\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->name, "Game");
}

TEST(ParseManifest, RecordFields) {
  auto m = parse_manifest(
      "name=  My Game  \n"
      "engine.api=01\n"
      "engine.minor=56\n"
      "engine.version=1.52.3\n"
      "engine.entry=./src/../game/main.js\n"
      "server=srv/server.js\n"
      "launch= play now \n"
      "engine.capabilities=platform,storage,zandles\n"
      "engine.param.zeta=\n"
      "engine.param.alpha=\n"
      "engine.param.level-2=\n"
      "engine.pipelines=async\n"
      "engine.ray_tracing=preferred\n"
      "engine.drop_in=allies\n"
      "engine.agents=allies\n"
      "engine.limits.storage_key_kib=512\n"
      "engine.limits.meshes=0100\n"
      "engine.limits.effect_mib=100\n"
      "engine.strings=strings/en.json, strings/de.json\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->name, "My Game");
  EXPECT_EQ(m->api, 1u);
  EXPECT_EQ(m->minor, 56u);
  EXPECT_EQ(m->version, (ReleaseVersion{1, 52, 3}));
  EXPECT_EQ(m->entry, "game/main.js");
  EXPECT_EQ(m->server, "srv/server.js");
  EXPECT_EQ(m->launch, "play now");
  EXPECT_EQ(m->capabilities, (Capabilities{true, false, false, true, true, false}));
  EXPECT_EQ(m->params, (std::vector<std::string>{"alpha", "level-2", "zeta"}));
  EXPECT_EQ(m->pipelines, Pipelines::Async);
  EXPECT_EQ(m->ray_tracing, RayTracing::Preferred);
  EXPECT_EQ(m->drop_in, AllyMode::Allies);
  EXPECT_EQ(m->agents, AllyMode::Allies);
  EXPECT_EQ(m->agents_max, 1);
  EXPECT_EQ(m->limits.storage_key_kib, 524288u);
  EXPECT_EQ(m->limits.meshes, 100u);
  EXPECT_EQ(m->limits.effect_mib, 100u << 20);
  EXPECT_EQ(m->limits.image_mib, 256u << 20);  // undeclared, minor at least 35
  EXPECT_EQ(m->strings, (std::vector<std::string>{"strings/en.json", "strings/de.json"}));
  EXPECT_FALSE(m->remote);
  EXPECT_FALSE(m->textures);
  EXPECT_TRUE(m->warnings.empty());
}

TEST(ParseManifest, DefaultsAndGatedValues) {
  auto m = parse_with("engine.limits.effect_mib=100\nengine.drop_in=allies\nengine.agents=allies\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->limits, ManifestLimits{});  // effect_mib dropped below 56, image_mib stays 56 MiB
  EXPECT_EQ(m->limits.image_mib, 56u << 20);
  EXPECT_EQ(m->drop_in, AllyMode::None);
  EXPECT_EQ(m->agents, AllyMode::None);
  EXPECT_EQ(m->agents_max, 0);
  EXPECT_EQ(m->pipelines, Pipelines::Sync);
  EXPECT_EQ(m->ray_tracing, RayTracing::Auto);
  EXPECT_FALSE(m->minor);

  auto at34 = parse_with("engine.minor=34\n");
  ASSERT_TRUE(at34);
  EXPECT_EQ(at34->limits.image_mib, 56u << 20);
  auto declared = parse_with("engine.minor=35\nengine.limits.image_mib=10\n");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->limits.image_mib, 10u << 20);
}

TEST(ParseManifest, Links) {
  std::string sixteen = "engine.minor=24\nengine.capabilities=platform\n";
  for (int i = 15; i >= 0; --i) sixteen += "engine.link.l" + std::to_string(i) + "=https://example.com/" + std::to_string(i) + "\n";
  auto m = parse_with(sixteen);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->links.size(), 16u);
  EXPECT_EQ(m->links.front().id, "l0");
  EXPECT_EQ(m->links[2].id, "l10");  // byte order

  auto seventeen = parse_with(sixteen + "engine.link.seventeenth=https://example.com/x\nengine.link.more=https://example.com/y\n");
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error().message(), "moltravine.txt engine.link.seventeenth: a game declares at most 16 links");

  std::string many = "engine.minor=33\nengine.capabilities=platform\n";
  for (int i = 0; i < 258; ++i) many += "engine.link.l" + std::to_string(i) + "=https://example.com/\n";
  auto past = parse_with(many);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "moltravine.txt engine.link.l256: a game declares at most 256 links");
}

TEST(ParseManifest, RemoteAndTextureSettings) {
  auto m = parse_with(
      "engine.minor=43\n"
      "engine.remote.files=big/**, , music/*.ogg,\n"
      "engine.remote.urls=HTTPS://CDN.Example.COM:443/Assets, platform, http://localhost:8080\n"
      "engine.remote.redirects=https://b.example.com/, https://c.example.com:8443\n"
      "engine.textures.compress=bc\n"
      "engine.textures.alpha_test=.25\n"
      "engine.textures.files=,\n"
      "engine.textures.normals=**/normals/*.png\n");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->remote);
  EXPECT_EQ(m->remote->files.size(), 2u);
  EXPECT_EQ(m->remote->files[0].names, (std::vector<std::string>{"big", "**"}));
  EXPECT_EQ(m->remote->urls,
            (std::vector<RemoteUrl>{{"https://cdn.example.com/Assets/", "https://cdn.example.com"},
                                    {"platform", ""},
                                    {"http://localhost:8080/", "http://localhost:8080"}}));
  EXPECT_EQ(m->remote->redirects, (std::vector<std::string>{"https://b.example.com", "https://c.example.com:8443"}));
  ASSERT_TRUE(m->textures);
  EXPECT_EQ(m->textures->alpha_test, 0.25f);
  ASSERT_TRUE(m->textures->files);
  EXPECT_TRUE(m->textures->files->empty());
  EXPECT_EQ(m->textures->normals.size(), 1u);
  EXPECT_TRUE(m->textures->bc5_allowed);

  auto at42 = parse_with("engine.minor=42\nengine.textures.compress=bc\n");
  ASSERT_TRUE(at42);
  EXPECT_EQ(*at42->textures, (TextureSettings{{}, {}, {}, std::nullopt, 0.5f, false}));
}

TEST(ParseManifest, Controls) {
  using input_bindings::find_gamepad_control;
  using input_bindings::find_key_code;
  auto m = parse_with(
      "engine.minor=51\n"
      "control.move_forward=KeyI | Forward\n"
      "engine.gamepad.jump=LeftStickDown\n"
      "control.jump=Space\n"
      "engine.group.jump=Actions\n"
      "engine.movement=walk, move_up\n");
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> ids;
  for (const auto& c : m->controls) ids.push_back(c.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"move_forward", "jump", "move_back", "move_left", "move_right", "move_up",
                                           "move_fast"}));
  EXPECT_EQ(m->controls[0].label, "Forward");  // the game's own line wins
  EXPECT_EQ(m->controls[0].keys, std::vector{*find_key_code("KeyI")});
  EXPECT_TRUE(m->controls[0].gamepad.empty());
  EXPECT_EQ(m->controls[1].group, "gameplay");
  // move_back's stick direction is taken by jump, so it gets no gamepad control.
  EXPECT_EQ(m->controls[2].label, "Move back");
  EXPECT_EQ(m->controls[2].keys, (std::vector{*find_key_code("KeyS"), *find_key_code("ArrowDown")}));
  EXPECT_TRUE(m->controls[2].gamepad.empty());
  EXPECT_EQ(m->controls[5].gamepad, std::vector{*find_gamepad_control("RightTrigger")});
  // Headings in the order of the actions: the preset heading sits on the first preset added.
  EXPECT_EQ(m->control_groups, (std::vector<std::pair<std::string, std::string>>{{"jump", "Actions"},
                                                                                {"move_back", "Movement"}}));

  std::string many;
  for (int i = 0; i < 128; ++i) many += "control.a" + std::to_string(i) + "=\n";
  auto at128 = parse_with("engine.minor=44\n" + many);
  ASSERT_TRUE(at128) << at128.error().message();
  EXPECT_EQ(at128->controls.size(), 128u);
  auto at129 = parse_with("engine.minor=44\n" + many + "control.Bad=F1\n");
  ASSERT_FALSE(at129);
  EXPECT_EQ(at129.error().message(),
            "moltravine.txt control.*: declares 129 actions; a game declares at most 128 (the platform's controls "
            "API keeps the first 32, the runtime the rest)");
  auto control = parse_with("control.a=KeyW\ncontrol.b=KeyW\n");
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), (ManifestError{ManifestError::Control{
                                 5, "control.b", "shared_key",
                                 "action `b` uses KeyW, which `a` (line 4) already uses; a key serves one action "
                                 "(actions sharing a key need host API 1.44: declare engine.minor=44)"}}));
}

TEST(ParseManifest, OptionDeclarations) {
  auto m = parse_with(
      "engine.minor=51\nengine.capabilities=storage\nengine.strings=s.json\n"
      "engine.option.fov=slider | Field of view\n"
      "engine.option.fov.range=-1.5..2.5\n"
      "engine.option.fov.suggestions=1e-1, 2\n"
      "engine.option.fov.restart=true\n"
      "engine.option.mode.choice.b=Bee\n"
      "engine.option.mode=choice|Mode|x\n"
      "engine.option.mode.choice.a=Ay\n"
      "engine.option.mode.choice.a.key=mode.a\n"
      "engine.option.mode.tip=Pick one\n"
      "engine.option.mode.category=Look\n"
      "engine.option.level=integer | Level\n"
      "engine.option.level.range=-1000000000..5\n"
      "engine.option.level.default=-3\n"
      "engine.option.tags=multi | Tags\n"
      "engine.option.tags.choice.x=X\n"
      "engine.option.music=toggle\n"
      "engine.option.music.default=on\n");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->options.size(), 5u);
  const OptionDeclaration& fov = m->options[0];
  EXPECT_EQ(fov.id, "fov");
  EXPECT_EQ(fov.label, "Field of view");
  EXPECT_EQ(fov.tab, "Game");
  EXPECT_TRUE(fov.restart);
  EXPECT_EQ(fov.kind, (OptionKind{OptionKind::Slider{-1.5, 2.5, {0.1, 2}}}));
  EXPECT_EQ(json::json_to_string(fov.default_value).value(), "-1.5");
  const OptionDeclaration& mode = m->options[1];
  EXPECT_EQ(mode.label, "Mode|x");
  EXPECT_EQ(mode.kind, (OptionKind{OptionKind::Choice{{{"b", "Bee"}, {"a", "Ay"}}}}));
  EXPECT_EQ(mode.choice_keys, (std::vector<std::pair<std::string, std::string>>{{"a", "mode.a"}}));
  EXPECT_EQ(mode.tip, "Pick one");
  EXPECT_EQ(mode.tab, "Look");
  EXPECT_EQ(json::json_to_string(mode.default_value).value(), "\"b\"");
  EXPECT_EQ(json::json_to_string(m->options[2].default_value).value(), "-3");
  EXPECT_EQ(m->options[2].kind, (OptionKind{OptionKind::Integer{-1000000000, 5, {}}}));
  EXPECT_EQ(json::json_to_string(m->options[3].default_value).value(), "[]");
  EXPECT_EQ(json::json_to_string(m->options[4].default_value).value(), "true");

  auto slider = parse_with(
      "engine.minor=49\nengine.capabilities=storage\nengine.option.s=slider\nengine.option.s.range=0..1\n"
      "engine.option.s.default=5.\n");
  ASSERT_FALSE(slider);
  EXPECT_EQ(slider.error().message(), "moltravine.txt engine.option.s.default: 5 is outside 0..1");
}

TEST(ParseVersion, AcceptsOnlyPlainTriples) {
  EXPECT_EQ(parse_version("1.4.0"), (ReleaseVersion{1, 4, 0}));
  EXPECT_EQ(parse_version("4294967295.0.10"), (ReleaseVersion{4294967295u, 0, 10}));
  for (std::string_view bad : {"1.4", "1.4.0.0", "1..0", "01.4.0", "+1.4.0", "1.4.0 ", " 1.4.0", "4294967296.0.0",
                               "1.4.a", ""}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_LT((ReleaseVersion{1, 9, 9}), (ReleaseVersion{1, 10, 0}));
}

TEST(ParsePathPattern, AcceptsAndRefuses) {
  for (std::string_view good : {"textures/*.png", "**/normals/*.png", "a/**/b", "?.webp", "**", "a/*x*/b", "a.b/c"}) {
    EXPECT_TRUE(parse_path_pattern(good)) << good;
  }
  auto names = parse_path_pattern("  a/**/b  ");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->text, "a/**/b");
  EXPECT_EQ(names->names, (std::vector<std::string>{"a", "**", "b"}));
  EXPECT_TRUE(parse_path_pattern(std::string(512, 'a')));

  struct Case {
    std::string input;
    std::string message;
  };
  const Case refused[] = {
      {std::string(513, 'a'), "a pattern is a package path of 1 to 512 bytes"},
      {" \t ", "a pattern is a package path of 1 to 512 bytes"},
      {"/textures/a.png", "/textures/a.png is not a relative package path"},
      {"textures\\a.png", "textures\\a.png is not a relative package path"},
      {"a//b", "a//b has an empty, . or .. name"},
      {"./a", "./a has an empty, . or .. name"},
      {"a/.", "a/. has an empty, . or .. name"},
      {"a/../b", "a/../b has an empty, . or .. name"},
      {"a/", "a/ has an empty, . or .. name"},
      {"a/**x/b", "a/**x/b: ** stands for whole directories only (a/**/b)"},
      {"a/x**/b", "a/x**/b: ** stands for whole directories only (a/**/b)"},
      {".hidden/a.png", ".hidden/a.png: names starting with a dot are never package files"},
      {"a/.b", "a/.b: names starting with a dot are never package files"},
      {".x/**y", ".x/**y: names starting with a dot are never package files"},
      {"a**/.b", "a**/.b: ** stands for whole directories only (a/**/b)"},
      {"a\xE2\x80\x8B/", "a\\u{200b}/ has an empty, . or .. name"},
  };
  for (const auto& c : refused) {
    auto r = parse_path_pattern(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(TextureSources, ExtensionsAndLayers) {
  for (std::string_view yes : {"a.PNG", "b.WebP", "c.layers", "d/e.Layers", ".png"}) EXPECT_TRUE(is_texture_source(yes)) << yes;
  for (std::string_view no : {"d.jpg", ".layers", "png", "a.png.txt"}) EXPECT_FALSE(is_texture_source(no)) << no;
  // The last seven bytes split a multi-byte character: not a layers folder.
  EXPECT_FALSE(is_layers_folder("x\xC3\xA9layers"));
  EXPECT_FALSE(is_layers_folder(".layers"));
  EXPECT_TRUE(is_layers_folder("a.layers"));
}

TEST(RemoteOrigin, Normalises) {
  struct Case {
    std::string_view input;
    std::string_view url;  // or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"HTTPS://CDN.Example.COM:443/Assets", "https://cdn.example.com/Assets/", true},
      {"https://cdn.example.com:80/a/", "https://cdn.example.com:80/a/", true},
      {"http://localhost:80", "http://localhost/", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x/", true},
      {"http://[::1]/x", "http://[::1]/x/", true},
      {"https://[2001:DB8::1]:444", "https://[2001:db8::1]:444/", true},
      {"https://a.com/~x/%41/+!$&'()*,;=:@-._", "https://a.com/~x/%41/+!$&'()*,;=:@-._/", true},
      {"http://example.com", "http://example.com: remote files are fetched over HTTPS (http:// only to localhost, for development)", false},
      {"http://[::2]", "http://[::2]: remote files are fetched over HTTPS (http:// only to localhost, for development)", false},
      {"https://u@a.com", "https://u@a.com: expected scheme://host[:port], without credentials", false},
      {"https://a b.com", "https://a b.com: expected scheme://host[:port], without credentials", false},
      {"https://a%41.com", "https://a%41.com: expected scheme://host[:port], without credentials", false},
      {"https://a\\b.com", "https://a\\b.com: expected scheme://host[:port], without credentials", false},
      {"https:///x", "https:///x: expected scheme://host[:port], without credentials", false},
      {"https://a_b.com", "https://a_b.com: invalid host", false},
      {"https://a..com", "https://a..com: invalid host", false},
      {"https://[::1", "https://[::1: invalid host", false},
      {"https://[1:2:3:4:5:6:7:8:9]", "https://[1:2:3:4:5:6:7:8:9]: invalid host", false},
      {"https://:443", "https://:443: invalid host", false},
      // Hosts a browser would read as another IPv4 address, or refuse.
      {"https://1.2.3", "https://1.2.3: invalid host", false},
      {"https://01.2.3.4", "https://01.2.3.4: invalid host", false},
      {"https://cdn.0x7f", "https://cdn.0x7f: invalid host", false},
      {"https://999.1.1.1", "https://999.1.1.1: invalid host", false},
      {"https://1.2.3.4", "https://1.2.3.4/", true},
      {"https://cdn.1a", "https://cdn.1a/", true},
      {"https://a.com:0", "https://a.com:0: invalid port", false},
      {"https://a.com:65536", "https://a.com:65536: invalid port", false},
      {"https://a.com:080", "https://a.com:080: invalid port", false},
      {"https://a.com:", "https://a.com:: invalid port", false},
      {"https://a.com/x?y", "https://a.com/x?y: no query or fragment", false},
      {"https://a.com#f", "https://a.com#f: no query or fragment", false},
      {"https://a.com/a/../b", "https://a.com/a/../b: the path takes plain URL characters, no query or fragment", false},
      {"https://a.com/a/./b", "https://a.com/a/./b: the path takes plain URL characters, no query or fragment", false},
      {"https://a.com/a//b", "https://a.com/a//b: the path takes plain URL characters, no query or fragment", false},
      {"https://a.com/\xC3\xA9", "https://a.com/\xC3\xA9: the path takes plain URL characters, no query or fragment", false},
      {"ftp://a.com", "ftp://a.com is not an https:// URL (http:// only to a loopback host)", false},
      {"http://", "http:// is not an https:// URL (http:// only to a loopback host)", false},
  };
  for (const auto& c : cases) {
    auto r = parse_remote_base_url(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? r->url : r.error(), c.url) << c.input;
  }
  std::string long_url = "https://a.com/" + std::string(498, 'x');
  EXPECT_TRUE(parse_remote_base_url(long_url));
  EXPECT_EQ(parse_remote_base_url(long_url + "x").error(), "a URL is at most 512 bytes");
  EXPECT_EQ(parse_redirect_origin("https://A.com/").value(), "https://a.com");
}

}  // namespace
}  // namespace moltravine::package
