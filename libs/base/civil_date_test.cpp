#include "base/civil_date.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

TEST(DaysFromCivil, KnownDates) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {1972, 2, 29, 789},      {1972, 3, 1, 790},
      {2000, 2, 29, 11016},   {2000, 3, 1, 11017},    {2038, 1, 19, 24855},    {2100, 3, 1, 47541},
      {9999, 12, 31, 2932896}, {0, 3, 1, -719468},    {0, 1, 1, -719528},      {1900, 3, 1, -25508},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
}

}  // namespace
}  // namespace moltravine::base
