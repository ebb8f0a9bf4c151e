#pragma once
// Calendar dates as day counts, for the times certificates and HTTP dates carry.

#include <cstdint>

namespace moltravine::base {

// Days from 1970-01-01 to `year`-`month`-`day` of the proleptic Gregorian calendar (negative
// before it). The count runs from March, so that the leap day falls at the end of a counted year;
// 719468 days separate 0000-03-01 from 1970-01-01. `month` is 1-12; a `day` past the month's end
// counts on into the next.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

}  // namespace moltravine::base
