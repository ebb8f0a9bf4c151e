// The glTF and GLB handling on any model bytes: the container reader, the image names a model
// gives, and the texture rewrite against a small package that holds one image. Each gives a value
// or a reason; a rewritten model reads back as a model.
#include "fuzz_support.hpp"
#include "package/access/package.hpp"
#include "package/manifest/manifest.hpp"
#include "package/textures/internal/gltf_textures.hpp"

using namespace moltravine;

namespace {

// A 4×4 RGBA PNG.
constexpr uint8_t kImage[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06, 0x00, 0x00, 0x00, 0xa9, 0xf1, 0x9e, 0x7e, 0x00, 0x00, 0x00, 0x2b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x15, 0xc8, 0x31, 0x01, 0x00, 0x30, 0x0c, 0xc3, 0xb0, 0x00, 0x2b, 0x30, 0x9f, 0x05, 0x15, 0x7e, 0x9b, 0x7b, 0xe8, 0x51, 0x92, 0x7d, 0x23, 0x54, 0x25, 0x63, 0x08, 0x75, 0x2e, 0x30, 0x84, 0xca, 0x45, 0x0d, 0xa1, 0xea, 0x03, 0x39, 0xc8, 0x23, 0x31, 0x09, 0x03, 0x0c, 0x07, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr std::string_view kManifest =
    "name=Adv\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\nengine.entry=main.js\n";

const package::Package& shared_package() {
  static const package::Package opened = [] {
    fuzz::write_scratch_file("game/moltravine.txt", fuzz::bytes_of(kManifest));
    fuzz::write_scratch_file("game/main.js", fuzz::bytes_of("1;"));
    fuzz::write_scratch_file("game/t.png", kImage);
    fuzz::write_scratch_file("game/sub/t.png", kImage);
    auto p = package::open_package((fuzz::scratch_dir() / "game").string());
    if (!p) {
      std::fprintf(stderr, "fixture package: %s\n", p.error().message().c_str());
      std::abort();
    }
    return std::move(*p);
  }();
  return opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t options = in.byte();
  const auto bytes = in.rest();
  const std::string_view model_path = options & 1 ? "sub/m.glb" : "m.gltf";
  if (auto document = package::read_gltf_container(bytes)) {
    (void)package::gltf_buffers(document->root);
  }
  (void)package::gltf_named_images(model_path, bytes);

  package::TextureSettings settings;
  settings.bc5_allowed = options & 2;
  if (options & 4) {
    if (auto all = package::parse_path_pattern("**")) settings.normals.push_back(*all);
  }
  auto rewrite = package::rewrite_gltf_textures(model_path, bytes, settings, shared_package());
  if (rewrite && rewrite->model) {
    auto again = package::read_gltf_container(*rewrite->model);
    FUZZ_CHECK(again.has_value());
  }
  return 0;
}
