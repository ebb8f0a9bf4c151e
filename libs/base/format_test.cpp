#include "base/format.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

struct Shown {
  int n;
};
std::string to_display_text(const Shown& s) { return "shown " + std::to_string(s.n); }

TEST(Format, Placeholders) {
  EXPECT_EQ(format("{} and {}", "a", 2), "a and 2");
  EXPECT_EQ(format("{1}{0}{1}", 'x', std::string("y")), "yxy");
  EXPECT_EQ(format("{:.1} MiB", 1.25), "1.2 MiB");
  EXPECT_EQ(format("{:.1}", 3.0), "3.0");
  EXPECT_EQ(format("{{{}}}", true), "{true}");
  EXPECT_EQ(format("{:x}", 255), "ff");
  EXPECT_EQ(format("{:04x}", 0xab), "00ab");
  EXPECT_EQ(format("{:03}", -7), "-07");
  EXPECT_EQ(format("{}", Shown{4}), "shown 4");
  EXPECT_EQ(format("{}", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(format("no args"), "no args");
}

TEST(Format, MissingArgumentIsAFault) {
  EXPECT_THROW(format("{} {}", 1), std::logic_error);
  EXPECT_THROW(format("{", 1), std::logic_error);
}

}  // namespace
}  // namespace moltravine::base
