#include "crypto/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/peer.hpp"

namespace moltravine::crypto {
namespace {

TEST(Base64, DecodesTheCanonicalForms) {
  struct Case {
    std::string_view text;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"TWFu", {0x4d, 0x61, 0x6e}},
      {"TWE=", {0x4d, 0x61}},
      {"TQ==", {0x4d}},
      {"QQ==", {0x41}},
      {"QR==", {0x41}},  // leftover low bits are ignored
      {"TWFuTWE=", {0x4d, 0x61, 0x6e, 0x4d, 0x61}},
      {"+/+/", {0xfb, 0xff, 0xbf}},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(Base64, RefusesEverythingElse) {
  const std::string_view refused[] = {
      "T", "TW", "TWF", "TWFuT", "TQ=A", "T===", "====", "TQ==TWFu", "TWE=TWE=", "TW u", "TWFu\n",
      "TW-u", "TW_u", "TQ", "TWE", "TWF\x80", " TWFu", "TWFu ", "TW=u", "=TWF",
  };
  for (auto text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(to_base64(std::string_view("")), "");
  EXPECT_EQ(to_base64(std::string_view("M")), "TQ==");
  EXPECT_EQ(to_base64(std::string_view("Ma")), "TWE=");
  EXPECT_EQ(to_base64(std::string_view("Man")), "TWFu");
  std::mt19937 rng(1);
  for (size_t n = 0; n < 100; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto text = to_base64(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

// Random valid encodings and their mutations, decoded here and by Python's strict decoder.
TEST(Base64, AgreesWithPythonStrictMode) {
  std::mt19937 rng(42);
  const std::string_view noise = "ABCQRSTazw09+/=-_ \n\r\t.\x80\xff";
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string data(rng() % 20, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string text = to_base64(data);
    switch (rng() % 6) {
      case 0: break;
      case 1:
        if (!text.empty()) text[rng() % text.size()] = noise[rng() % noise.size()];
        break;
      case 2: text.insert(text.begin() + (text.empty() ? 0 : rng() % (text.size() + 1)), noise[rng() % noise.size()]); break;
      case 3:
        if (!text.empty()) text.erase(rng() % text.size(), 1 + rng() % 2);
        break;
      case 4: text += std::string(1 + rng() % 3, '='); break;
      case 5: {
        // Random characters from the alphabet and "=", in a length that is often a multiple of 4.
        size_t n = 4 * (rng() % 4) + (rng() % 3 == 0 ? rng() % 4 : 0);
        text.clear();
        for (size_t k = 0; k < n; ++k) text.push_back("QRSTab+/===="[rng() % 12]);
        break;
      }
    }
    texts.push_back(text);
  }
  std::string input;
  for (const auto& t : texts) input += test::to_hex(t) + "\n";
  const std::string script =
      "import binascii,sys\n"
      "for line in sys.stdin:\n"
      "  t = bytes.fromhex(line.strip())\n"
      "  try:\n"
      "    print('ok ' + binascii.a2b_base64(t, strict_mode=True).hex())\n"
      "  except binascii.Error:\n"
      "    print('refused')\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script), input);
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  std::string line;
  size_t accepted = 0;
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    auto ours = base64_decode(t);
    std::string mine = ours ? "ok " + test::to_hex(*ours)
                            : "refused";
    // Python 3.11 also accepts "=" after a complete last group ("TWFu="), a fault of its strict
    // mode fixed in later versions; such texts are not canonical and stay refused here.
    size_t data_end = t.find_last_not_of('=') + 1;
    if (line != "refused" && data_end % 4 == 0 && data_end < t.size()) {
      EXPECT_EQ(mine, "refused") << t;
      auto stripped = base64_decode(std::string_view(t).substr(0, data_end));
      ASSERT_TRUE(stripped) << t;
      EXPECT_EQ("ok " + test::to_hex(*stripped), line);
      continue;
    }
    EXPECT_EQ(mine, line) << "text \"" << t << "\"";
    accepted += ours.has_value();
  }
  EXPECT_GT(accepted, 500u);
  EXPECT_LT(accepted, texts.size() - 500);
}

}  // namespace
}  // namespace moltravine::crypto
