#include "package/manifest/internal/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moltravine::package {
namespace {

TEST(HostLabelFaults, FindsEachFaultInAnyLabel) {
  struct Case {
    std::string host;
    bool empty, too_long, bad_char, edge_hyphen;
  };
  const Case cases[] = {
      {"example.com", false, false, false, false},
      {"Example-1.COM", false, false, false, false},
      {"", true, false, false, false},
      {"a..b", true, false, false, false},
      {".a", true, false, false, false},
      {"a.", true, false, false, false},
      {std::string(63, 'a') + ".b", false, false, false, false},
      {"b." + std::string(64, 'a'), false, true, false, false},
      {"a_b.c", false, false, true, false},
      {"a.b\xC3\xA9", false, false, true, false},
      {"-a.b", false, false, false, true},
      {"a.b-", false, false, false, true},
      {"-", false, false, false, true},
      {"-a..b_" + std::string(64, 'c'), true, true, true, true},
  };
  for (const auto& c : cases) {
    const HostLabelFaults f = host_label_faults(c.host);
    EXPECT_EQ(f.empty, c.empty) << c.host;
    EXPECT_EQ(f.too_long, c.too_long) << c.host;
    EXPECT_EQ(f.bad_char, c.bad_char) << c.host;
    EXPECT_EQ(f.edge_hyphen, c.edge_hyphen) << c.host;
  }
}

TEST(IsNumericLabel, DigitsOrHexadecimalAfterZeroX) {
  struct Case {
    std::string_view label;
    bool numeric;
  };
  const Case cases[] = {
      {"0", true},     {"0127", true}, {"0x", true},   {"0X7f", true}, {"0xFFz", false},
      {"", false},     {"1a", false},  {"x1", false},  {"com", false}, {"0xg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_numeric_label(c.label), c.numeric) << c.label;
}

}  // namespace
}  // namespace moltravine::package
