// Opening well-formed .zip packages whose entry names and contents come from the input: the
// manifest is either a fixed valid one or fuzzed text. An opened package reads back every listed
// file with exactly the bytes that were stored.
#include <map>

#include "fuzz_support.hpp"
#include "package/access/package.hpp"
#include "zip_writer.hpp"

using namespace moltravine;

namespace {

constexpr std::string_view kManifest =
    "name=Adv\nengine.api=1\nengine.minor=58\nengine.version=1.58.0\nengine.entry=main.js\nlaunch=index.html\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t flags = in.byte();
  std::vector<fuzz::ZipMember> members;
  std::string manifest(kManifest);
  if (flags & 1) manifest = std::string(in.text_chunk());
  members.push_back({"moltravine.txt", {manifest.begin(), manifest.end()}});
  if (flags & 2) members.push_back({"main.js", {'1', ';'}});
  const int count = in.byte() % 16;
  for (int i = 0; i < count; ++i) {
    const auto name = in.text_chunk();
    const auto content = in.chunk();
    members.push_back({std::string(name), {content.begin(), content.end()}});
  }
  const auto archive = fuzz::stored_zip(members);
  const auto path = fuzz::write_scratch_file("game.zip", archive);
  auto opened = package::open_package(path.string());
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  // Duplicate names are refused, so each listed name has one stored content.
  std::map<std::string, const std::vector<uint8_t>*, std::less<>> stored;
  for (const auto& m : members) stored[m.name] = &m.data;
  for (const auto& [name, indexed_size] : opened->files) {
    auto bytes = package::read_package_file(*opened, name);
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(bytes->size() == indexed_size);
    auto original = stored.find(name);
    FUZZ_CHECK(original != stored.end());
    FUZZ_CHECK(*bytes == *original->second);
  }
  return 0;
}
