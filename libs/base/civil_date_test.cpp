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

TEST(DaysFromCivilChecked, EveryUnsignedYear) {
  struct Case {
    uint64_t year;
    unsigned month, day;
    std::optional<int64_t> days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},
      {2000, 2, 29, 11016},
      {1000001, 1, 1, 364523338},
      {25252734927768524, 7, 27, INT64_MAX},
      {25252734927768524, 7, 28, std::nullopt},
      {25252734927768525, 1, 1, std::nullopt},
      {uint64_t{INT64_MAX}, 12, 31, std::nullopt},
      {uint64_t{INT64_MAX} + 1, 1, 1, std::nullopt},
      {UINT64_MAX, 12, 31, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_from_civil_checked(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  // Where both count, they agree.
  static_assert(days_from_civil_checked(9999, 12, 31) == days_from_civil(9999, 12, 31));
}

}  // namespace
}  // namespace moltravine::base
