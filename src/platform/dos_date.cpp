// Packed DOS dates and times, converted in local time.
#include <ctime>

#include "platform/dos.h"

namespace mx::platform {

namespace {

// The span a packed stamp can hold: the year is stored as a 7-bit offset from 1980 (0 to 127, so
// up to 2107), and seconds are kept in 2-second steps, so the last time is 23:59:58.
constexpr DateTimeParts kFirst{1980, 1, 1, 0, 0, 0};
constexpr DateTimeParts kLast{2107, 12, 31, 23, 59, 58};

}  // namespace

// An out-of-range year replaces the whole stamp with the first or last one. Date goes in the high
// 16 bits and time in the low 16. For 2024-03-15 10:30:45, date = 44<<9 | 3<<5 | 15 = 22639 and
// time = 10<<11 | 30<<5 | 22 = 21462, so the odd second is dropped.
DosDateTime PackDateTime(const DateTimeParts& parts) {
  DateTimeParts p = parts;
  if (p.year < 1980) p = kFirst;
  if (p.year > 2107) p = kLast;
  const auto date = static_cast<std::uint32_t>(((p.year - 1980) & 0x7F) << 9 |
                                               (p.month & 0x0F) << 5 | (p.day & 0x1F));
  const auto time = static_cast<std::uint32_t>((p.hour & 0x1F) << 11 | (p.minute & 0x3F) << 5 |
                                               ((p.second / 2) & 0x1F));
  return date << 16 | time;
}

// No fields are checked, so a damaged stamp can give month 0 or 13 to 15, or day 0. Seconds always
// come back even.
DateTimeParts UnpackDateTime(DosDateTime packed) {
  const std::uint32_t date = packed >> 16;
  const std::uint32_t time = packed & 0xFFFF;
  DateTimeParts p;
  p.year = static_cast<int>(1980 + (date >> 9));
  p.month = static_cast<int>((date >> 5) & 0x0F);
  p.day = static_cast<int>(date & 0x1F);
  p.hour = static_cast<int>(time >> 11);
  p.minute = static_cast<int>((time >> 5) & 0x3F);
  p.second = static_cast<int>((time & 0x1F) * 2);
  return p;
}

DosDateTime DosDateTimeFromUnix(time_t t) {
  std::tm local{};
  // When localtime_r cannot represent the time, a negative time packs as the first stamp and any
  // other as the last.
  if (!::localtime_r(&t, &local)) return PackDateTime(t < 0 ? kFirst : kLast);
  DateTimeParts p;
  p.year = local.tm_year + 1900;
  p.month = local.tm_mon + 1;
  p.day = local.tm_mday;
  p.hour = local.tm_hour;
  p.minute = local.tm_min;
  p.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  return PackDateTime(p);
}

time_t UnixFromDosDateTime(DosDateTime packed) {
  const DateTimeParts p = UnpackDateTime(packed);
  std::tm local{};
  local.tm_year = p.year - 1900;
  // A damaged stamp (month or day 0) reads as the first of the month or year
  // rather than rolling back into the year before.
  local.tm_mon = (p.month >= 1 && p.month <= 12 ? p.month : 1) - 1;
  local.tm_mday = p.day >= 1 ? p.day : 1;
  local.tm_hour = p.hour;
  local.tm_min = p.minute;
  local.tm_sec = p.second;
  // -1 lets mktime decide whether daylight saving applies. mktime normalises fields that overflow,
  // so 31 February becomes early March.
  local.tm_isdst = -1;
  return ::mktime(&local);
}

}  // namespace mx::platform
