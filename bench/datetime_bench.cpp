// Date reading and time conversion against their usual peers: the free-form
// reader against libcurl's date reader, strptime__qvlib against the C
// library's strptime, and the UTC conversions against gmtime_r and timegm.
// The process runs in UTC, so that mktime__qvlib and timegm do the same job.
// Every pair checks before timing that both sides give the same results.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <qvlib/qvlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pair_check.h"

namespace {

// Header dates as they come in mail and HTTP: RFC 822/1123, RFC 850 and
// asctime forms.
constexpr const char* kHeaderDates[] = {
    "Sun, 06 Nov 1994 08:49:37 GMT",   "Sunday, 06-Nov-94 08:49:37 GMT",
    "Sun Nov  6 08:49:37 1994",        "Mon, 05 Jan 2009 10:00:00 GMT",
    "Tue, 1 Jul 2003 10:52:37 +0200",  "Fri, 21 Nov 1997 09:55:06 -0600",
    "Wed, 09 Jun 2021 10:18:14 GMT",   "Thursday, 10-Jun-21 10:18:14 GMT",
    "Thu Jun 10 10:18:14 2021",        "Sat, 29 Feb 2020 23:59:59 EST",
    "Mon, 31 Dec 2001 12:00:00 +0100", "Fri Dec 31 23:59:59 1999",
};
constexpr int kHeaderDateCount = sizeof(kHeaderDates) / sizeof(kHeaderDates[0]);

// Both readers must agree on every text before their speeds mean anything.
bool ReadersAgree() {
  for (const char* text : kHeaderDates) {
    const int64_t ours = ParseDateTimeEx2(text, 0xFFFFFFFFu, nullptr, nullptr);
    const time_t theirs = curl_getdate(text, nullptr);
    if (ours != theirs) {
      return qvbench::Differ(std::string("\"") + text + "\": " + std::to_string(ours) + " vs " +
                             std::to_string(theirs));
    }
  }
  return true;
}

void BM_ParseDateTime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, ReadersAgree)) return;
  for (auto _ : state) {
    for (const char* text : kHeaderDates) {
      benchmark::DoNotOptimize(ParseDateTimeEx2(text, 0xFFFFFFFFu, nullptr, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * kHeaderDateCount);
}
BENCHMARK(BM_ParseDateTime)->Name("Header dates x12/qvlib");

void BM_CurlGetdate(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, ReadersAgree)) return;
  for (auto _ : state) {
    for (const char* text : kHeaderDates) benchmark::DoNotOptimize(curl_getdate(text, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kHeaderDateCount);
}
BENCHMARK(BM_CurlGetdate)->Name("Header dates x12/peer");

struct FormatCase {
  const char* input;
  const char* format;
};
constexpr FormatCase kFormatted[] = {
    {"2009-01-05 10:11:12", "%Y-%m-%d %H:%M:%S"},
    {"Mon, 05 Jan 2009 10:00:00", "%a, %d %b %Y %H:%M:%S"},
    {"05/Jan/2009:10:00:00", "%d/%b/%Y:%H:%M:%S"},
    {"1/5/09 1:05:09 PM", "%m/%d/%y %I:%M:%S %p"},
    {"Monday January 5 2009", "%A %B %d %Y"},
    {"Mon Jan  5 10:00:00 2009", "%a %b %e %H:%M:%S %Y"},
};
constexpr int kFormattedCount = sizeof(kFormatted) / sizeof(kFormatted[0]);

// Both read the whole text and set the same fields. (The C library also
// works out the days of the week and of the year, which the formats of the
// list do not all give.)
bool SameReading(const char* ourEnd, const struct tm& ours, const char* theirEnd,
                 const struct tm& theirs) {
  return ourEnd != nullptr && *ourEnd == '\0' && ourEnd == theirEnd &&
         ours.tm_sec == theirs.tm_sec && ours.tm_min == theirs.tm_min &&
         ours.tm_hour == theirs.tm_hour && ours.tm_mday == theirs.tm_mday &&
         ours.tm_mon == theirs.tm_mon && ours.tm_year == theirs.tm_year;
}

bool StrptimesAgree() {
  for (const FormatCase& c : kFormatted) {
    struct tm ours = {}, theirs = {};
    const char* ourEnd = strptime__qvlib(c.input, c.format, &ours);
    const char* theirEnd = strptime(c.input, c.format, &theirs);
    if (!SameReading(ourEnd, ours, theirEnd, theirs)) {
      return qvbench::Differ(std::string("strptime of \"") + c.input + "\" with \"" + c.format + "\"");
    }
  }
  return true;
}

void BM_Strptime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, StrptimesAgree)) return;
  for (auto _ : state) {
    for (const FormatCase& c : kFormatted) {
      struct tm r = {};
      benchmark::DoNotOptimize(strptime__qvlib(c.input, c.format, &r));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFormattedCount);
}
BENCHMARK(BM_Strptime)->Name("strptime x6/qvlib");

void BM_LibcStrptime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, StrptimesAgree)) return;
  for (auto _ : state) {
    for (const FormatCase& c : kFormatted) {
      struct tm r = {};
      benchmark::DoNotOptimize(strptime(c.input, c.format, &r));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFormattedCount);
}
BENCHMARK(BM_LibcStrptime)->Name("strptime x6/peer");

// Instants spread over 1970..2999, the range both sides convert themselves.
constexpr int64_t kStep = 977 * 86400 + 3607;
constexpr int64_t kEnd = 32503680000;

bool SameRecord(const struct tm& a, const struct tm& b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

// Every instant the timed loops visit, until the series repeats or for a
// million steps.
bool GmtimesAgree() {
  int64_t t = 0;
  for (int i = 0; i < 1000000; ++i) {
    struct tm ours {}, theirs {};
    const time_t peer = static_cast<time_t>(t);
    if (gmtime_r__qvlib(&t, &ours) == nullptr || gmtime_r(&peer, &theirs) == nullptr ||
        !SameRecord(ours, theirs)) {
      return qvbench::Differ("gmtime_r of " + std::to_string(t));
    }
    t = (t + kStep) % kEnd;
    if (t == 0) break;
  }
  return true;
}

// The records of the timed loops: day 1 + day of 2009, 10:00.
struct tm MktimeRecord(int day) {
  struct tm r = {};
  r.tm_year = 109;
  r.tm_mday = 1 + day;
  r.tm_hour = 10;
  r.tm_isdst = -1;
  return r;
}

bool MktimesAgree() {
  for (int day = 0; day < 3650; ++day) {
    struct tm ours = MktimeRecord(day), theirs = MktimeRecord(day);
    const int64_t a = mktime__qvlib(&ours);
    const time_t b = timegm(&theirs);
    // timegm leaves tm_isdst 0 where mktime in UTC says 0 too.
    if (a != b || !SameRecord(ours, theirs)) {
      return qvbench::Differ("mktime of day " + std::to_string(day) + ": " + std::to_string(a) +
                             " vs " + std::to_string(b));
    }
  }
  return true;
}

void BM_Gmtime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GmtimesAgree)) return;
  int64_t t = 0;
  for (auto _ : state) {
    struct tm r;
    benchmark::DoNotOptimize(gmtime_r__qvlib(&t, &r));
    benchmark::DoNotOptimize(r);
    t = (t + kStep) % kEnd;
  }
}
BENCHMARK(BM_Gmtime)->Name("gmtime_r/qvlib");

void BM_LibcGmtime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, GmtimesAgree)) return;
  time_t t = 0;
  for (auto _ : state) {
    struct tm r;
    benchmark::DoNotOptimize(gmtime_r(&t, &r));
    benchmark::DoNotOptimize(r);
    t = (t + kStep) % kEnd;
  }
}
BENCHMARK(BM_LibcGmtime)->Name("gmtime_r/peer");

void BM_Mktime(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, MktimesAgree)) return;
  int day = 0;
  for (auto _ : state) {
    struct tm r = MktimeRecord(day);
    benchmark::DoNotOptimize(mktime__qvlib(&r));
    day = (day + 37) % 3650;
  }
}
BENCHMARK(BM_Mktime)->Name("mktime in UTC/qvlib");

void BM_Timegm(benchmark::State& state) {
  if (!qvbench::SidesAgree(state, MktimesAgree)) return;
  int day = 0;
  for (auto _ : state) {
    struct tm r = MktimeRecord(day);
    benchmark::DoNotOptimize(timegm(&r));
    day = (day + 37) % 3650;
  }
}
BENCHMARK(BM_Timegm)->Name("mktime in UTC/peer");

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  QVLibInit(argv[0]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
