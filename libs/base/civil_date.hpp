#pragma once
// Calendar dates as day counts, for the times certificates and HTTP dates carry.

#include <cstdint>
#include <limits>
#include <optional>

namespace moltravine::base {

namespace detail {

// `year`-`month`-`day` as a 400-year era and the day within it. The count runs from March, so
// that the leap day falls at the end of a counted year.
struct EraDay {
  int64_t era;
  int64_t day_of_era;
};
constexpr EraDay era_day(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return {era, static_cast<int64_t>(day_of_era)};
}

// 719468 days separate 0000-03-01 from 1970-01-01; an era holds 146097 days.
inline constexpr int64_t kEpochDay = 719468;
inline constexpr int64_t kDaysPerEra = 146097;

}  // namespace detail

// Days from 1970-01-01 to `year`-`month`-`day` of the proleptic Gregorian calendar (negative
// before it). `month` is 1-12; a `day` past the month's end counts on into the next. For years
// whose count fits 64 bits, as every year a certificate can name does.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  const auto [era, day_of_era] = detail::era_day(year, month, day);
  return era * detail::kDaysPerEra + day_of_era - detail::kEpochDay;
}

// The same count for any year a decimal number can give (an HTTP date's, say); none when the
// count itself passes 64 bits signed, from 25252734927768524-07-28 on.
constexpr std::optional<int64_t> days_from_civil_checked(uint64_t year, unsigned month, unsigned day) {
  if (year > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto [era, day_of_era] = detail::era_day(static_cast<int64_t>(year), month, day);
  const __int128 days = static_cast<__int128>(era) * detail::kDaysPerEra + day_of_era - detail::kEpochDay;
  if (days > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(days);
}

}  // namespace moltravine::base
