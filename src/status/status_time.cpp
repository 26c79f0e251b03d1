#include "status/status_time.h"

#include <cstdio>
#include <ctime>

namespace qx {

std::string isoUtc(SysTime t) {
  using namespace std::chrono;
  const time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<SysTime> parseIsoUtc(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t secs = timegm(&tm);
  return SysTime(std::chrono::seconds(static_cast<int64_t>(secs)));
}

double unixSeconds(SysTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace qx
