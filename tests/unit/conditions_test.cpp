/*
 * Checks how a request's conditional headers decide between a normal answer, a 304 and a 412, and
 * whether its Range survives. Tables of cases are turned into requests for one fixed path and
 * passed with a modification time to evaluateConditions, whose verdict and range are compared with
 * the row. The If-Modified-Since check, the test for a known modification time and the clean-up of
 * a 304's header are then exercised by themselves. Nearly all rows share one file time and the
 * HTTP dates at that second and one second to either side.
 */
#include "content/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http_date.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using Fields = testing::FieldList;

// Sun, 06 Nov 1994 08:49:37 GMT, with a fraction that must be cut off.
constexpr time_t kT = 784111777;
// The half second matters: compared uncut, 08:49:37.5 would be later than a header date of
// 08:49:37, so the cases "ius at the file time", "ims at the file time" and "if-range same second"
// would all turn out the other way.
constexpr timespec kFileTime{kT, 500000000};
// Stands for a file whose modification time is unknown. Date conditions must be skipped for it,
// not compared with 1970.
constexpr timespec kEpoch{0, 0};

// HTTP dates carry whole seconds, so these three, ending in :37, :36 and :38, are the file's own
// second and its nearest neighbours. A comparison that is off by one second, or strict where it
// should not be, changes the result of some row.
const std::string kAt = formatHttpDate(kT);
const std::string kBefore = formatHttpDate(kT - 1);
const std::string kAfter = formatHttpDate(kT + 1);

// Builds the request through the parser, so the field values must be ones the parser accepts; rows
// with control bytes need unparsedRequest instead.
Request request(const std::string& method, const Fields& fields) {
  return testing::parsedRequest(method, "/f", fields);
}

// One row of a table, filled by position: reordering the members means reordering every row.
struct ConditionCase {
  std::string name;
  std::string method;
  // Order counts here, and a name may appear twice: the rows on repeated headers expect the first
  // line to win.
  Fields fields;
  timespec modTime;
  ConditionVerdict verdict;
  // The Range value expected to remain in force. It is empty both when the request has no Range
  // and when If-Range causes it to be dropped, as for a tag or a date of another second.
  std::string range;
};

constexpr auto Go = ConditionVerdict::Continue;
constexpr auto NotMod = ConditionVerdict::NotModified;
// Expected from a failed If-Match or If-Unmodified-Since, and also from a matching If-None-Match
// when the method is not exactly GET or HEAD; "get" in lower case counts as another method.
constexpr auto Failed = ConditionVerdict::PreconditionFailed;

// If-Match is read first, and If-Unmodified-Since only if If-Match is absent or empty.
// If-None-Match follows, then If-Modified-Since under the same rule, and Range with If-Range last.
// A list reader stops at the first thing it cannot read: in "a"* the star directly after the tag
// is still found, while in "a" junk, * the reading ends at junk and the star is never seen.
TEST(EvaluateConditions, AppliesTheHeadersInOrder) {
  // The date headers compare differently. Against a file at :37, If-Unmodified-Since fails for :36
  // and passes for :37 and :38; If-Modified-Since gives a 304 for :37 and :38 but not for :36.
  // If-Range needs the same second, so even the later :38 drops the range. An unreadable date
  // makes the first two count as absent, but makes If-Range drop the range.
  const std::vector<ConditionCase> cases = {
      {"no conditions", "GET", {}, kFileTime, Go, ""},

      // If-Match: only "*" passes; tags never match, reading goes on.
      {"if-match star", "GET", {{"If-Match", "*"}}, kFileTime, Go, ""},
      {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, kFileTime, Failed, ""},
      {"if-match weak tag", "GET", {{"If-Match", "W/\"abc\""}}, kFileTime, Failed, ""},
      {"if-match star after tags", "GET", {{"If-Match", "\"a\", W/\"b\", *"}}, kFileTime, Go, ""},
      {"if-match blanks and commas", "GET", {{"If-Match", ",\t\"a\" ,, *"}}, kFileTime, Go, ""},
      {"if-match star glued to a tag", "GET", {{"If-Match", "\"a\"*"}}, kFileTime, Go, ""},
      {"if-match ends at junk", "GET", {{"If-Match", "\"a\" junk, *"}}, kFileTime, Failed, ""},
      {"if-match blank inside tag", "GET", {{"If-Match", "\"a b\", *"}}, kFileTime, Failed, ""},
      {"if-match unterminated tag", "GET", {{"If-Match", "\"a,*"}}, kFileTime, Failed, ""},
      {"if-match lower-case weak", "GET", {{"If-Match", "w/\"a\", *"}}, kFileTime, Failed, ""},
      {"if-match tag bytes", "GET", {{"If-Match", "\"!#~\x80\xff\", *"}}, kFileTime, Go, ""},
      {"if-match on POST", "POST", {{"If-Match", "\"a\""}}, kFileTime, Failed, ""},

      // If-Unmodified-Since, only when If-Match says nothing.
      {"ius at the file time", "GET", {{"If-Unmodified-Since", kAt}}, kFileTime, Go, ""},
      {"ius after", "GET", {{"If-Unmodified-Since", kAfter}}, kFileTime, Go, ""},
      {"ius before", "GET", {{"If-Unmodified-Since", kBefore}}, kFileTime, Failed, ""},
      {"ius before, RFC 850",
       "PUT",
       {{"If-Unmodified-Since", "Sunday, 06-Nov-94 08:49:36 GMT"}},
       kFileTime,
       Failed,
       ""},
      {"ius unparseable", "GET", {{"If-Unmodified-Since", "yesterday"}}, kFileTime, Go, ""},
      {"ius empty", "GET", {{"If-Unmodified-Since", ""}}, kFileTime, Go, ""},
      {"ius on an epoch file", "GET", {{"If-Unmodified-Since", kBefore}}, kEpoch, Go, ""},
      {"ius beside empty if-match", "GET", {{"If-Match", ""}, {"If-Unmodified-Since", kBefore}}, kFileTime, Failed, ""},
      {"ius not read after if-match star",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       kFileTime,
       Go,
       ""},
      {"if-match tag beats a passing ius",
       "GET",
       {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kAfter}},
       kFileTime,
       Failed,
       ""},

      // If-None-Match.
      {"inm star GET", "GET", {{"If-None-Match", "*"}}, kFileTime, NotMod, ""},
      {"inm star HEAD", "HEAD", {{"If-None-Match", "*"}}, kFileTime, NotMod, ""},
      {"inm star POST", "POST", {{"If-None-Match", "*"}}, kFileTime, Failed, ""},
      {"inm star, method case kept", "get", {{"If-None-Match", "*"}}, kFileTime, Failed, ""},
      {"inm star after a tag", "GET", {{"If-None-Match", "W/\"a\", *"}}, kFileTime, NotMod, ""},
      {"inm tag", "GET", {{"If-None-Match", "\"a\""}}, kFileTime, Go, ""},
      {"inm ends at junk before star", "GET", {{"If-None-Match", "junk, *"}}, kFileTime, Go, ""},
      {"inm tag hides ims", "GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAt}}, kFileTime, Go, ""},
      {"empty inm lets ims speak", "GET", {{"If-None-Match", ""}, {"If-Modified-Since", kAt}}, kFileTime, NotMod, ""},
      {"412 of if-match before inm", "GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, kFileTime, Failed, ""},
      {"passing ius then inm star",
       "GET",
       {{"If-Unmodified-Since", kAt}, {"If-None-Match", "*"}},
       kFileTime,
       NotMod,
       ""},
      {"failing ius before ims",
       "GET",
       {{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAt}},
       kFileTime,
       Failed,
       ""},

      // If-Modified-Since, GET and HEAD only.
      {"ims at the file time", "GET", {{"If-Modified-Since", kAt}}, kFileTime, NotMod, ""},
      {"ims after", "HEAD", {{"If-Modified-Since", kAfter}}, kFileTime, NotMod, ""},
      {"ims a second before", "GET", {{"If-Modified-Since", kBefore}}, kFileTime, Go, ""},
      {"ims asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, kFileTime, NotMod, ""},
      {"ims on POST", "POST", {{"If-Modified-Since", kAt}}, kFileTime, Go, ""},
      {"ims unparseable", "GET", {{"If-Modified-Since", kAt + " x"}}, kFileTime, Go, ""},
      {"ims on an epoch file", "GET", {{"If-Modified-Since", kAt}}, kEpoch, Go, ""},
      {"ims with range", "GET", {{"If-Modified-Since", kBefore}, {"Range", "bytes=0-1"}}, kFileTime, Go, "bytes=0-1"},

      // Range and If-Range.
      {"range alone", "GET", {{"Range", "bytes=0-1"}}, kFileTime, Go, "bytes=0-1"},
      {"range on POST", "POST", {{"Range", "bytes=0-1"}}, kFileTime, Go, "bytes=0-1"},
      {"range on an epoch file", "GET", {{"Range", "bytes=0-1"}}, kEpoch, Go, "bytes=0-1"},
      {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, kFileTime, Go, ""},
      {"if-range weak tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"a\""}}, kFileTime, Go, ""},
      {"if-range same second", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kAt}}, kFileTime, Go, "bytes=0-1"},
      {"if-range same second, RFC 850",
       "HEAD",
       {{"Range", "bytes=0-1"}, {"If-Range", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       kFileTime,
       Go,
       "bytes=0-1"},
      {"if-range earlier", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kBefore}}, kFileTime, Go, ""},
      {"if-range later", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kAfter}}, kFileTime, Go, ""},
      {"if-range unparseable", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, kFileTime, Go, ""},
      {"if-range unterminated tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a"}}, kFileTime, Go, ""},
      {"if-range epoch file", "GET", {{"Range", "bytes=0-1"}, {"If-Range", formatHttpDate(0)}}, kEpoch, Go, ""},
      {"if-range empty", "GET", {{"Range", "bytes=0-1"}, {"If-Range", ""}}, kFileTime, Go, "bytes=0-1"},
      {"if-range ignored on POST", "POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, kFileTime, Go, "bytes=0-1"},
      {"if-range without range", "GET", {{"If-Range", kAt}}, kFileTime, Go, ""},

      // Each header is read from its first field line.
      {"first if-match line", "GET", {{"If-Match", "*"}, {"If-Match", "\"a\""}}, kFileTime, Go, ""},
      {"first if-match line fails", "GET", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, kFileTime, Failed, ""},
      {"first inm line", "GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, kFileTime, Go, ""},
      {"first ims line", "GET", {{"If-Modified-Since", "bad"}, {"If-Modified-Since", kAt}}, kFileTime, Go, ""},
      {"first range line", "GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, kFileTime, Go, "bytes=0-1"},
      {"first if-range line",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAt}, {"If-Range", "\"a\""}},
       kFileTime,
       Go,
       "bytes=0-1"},
      {"header names in any case", "GET", {{"if-none-match", "*"}}, kFileTime, NotMod, ""},
  };
  for (const ConditionCase& c : cases) {
    // The request is a temporary that is gone after this statement, so the outcome checked below
    // must not refer into it.
    ConditionOutcome got = evaluateConditions(request(c.method, c.fields), c.modTime);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.range, c.range) << c.name;
  }
}

// Values with control bytes, which the parser refuses, so that no client's
// request holds them; the list reader still takes CR and LF for blanks
// between members and ends the list at a DEL inside a tag.
TEST(EvaluateConditions, StopsAtControlBytesInAList) {
  // In the first row the blanks, commas, CR and LF around the tag are skipped and the star is
  // reached, so the request goes on. In the second, 0x7f ends the list inside the tag and the star
  // is not reached. Its neighbours 0x7e and 0x80 are accepted within a tag by the "if-match tag
  // bytes" row above.
  const std::vector<ConditionCase> cases = {
      {"if-match CR LF between members", "GET", {{"If-Match", " ,\t\"a\"\r\n,, *"}}, kFileTime, Go, ""},
      {"if-match DEL inside tag", "GET", {{"If-Match", "\"a\x7f\", *"}}, kFileTime, Failed, ""},
  };
  for (const ConditionCase& c : cases) {
    ConditionOutcome got = evaluateConditions(testing::unparsedRequest(c.method, "/f", c.fields), c.modTime);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.range, c.range) << c.name;
  }
}

// The directory listing reads If-Modified-Since alone: If-None-Match plays no
// part there.
TEST(CheckIfModifiedSince, StandsAlone) {
  struct Case {
    std::string name;
    std::string method;
    Fields fields;
    timespec modTime;
    // Three results: True when the file is newer than the date, False when it is not, and None
    // when the header has no say, because it is absent or unreadable, the method is neither GET
    // nor HEAD, or the file time is unknown.
    Condition expected;
  };
  // The "beside inm" row gives False here, although evaluateConditions lets the same pair of
  // headers continue, since there the tag hides the date.
  const std::vector<Case> cases = {
      {"absent", "GET", {}, kFileTime, Condition::None},
      {"at the time", "GET", {{"If-Modified-Since", kAt}}, kFileTime, Condition::False},
      {"later date", "HEAD", {{"If-Modified-Since", kAfter}}, kFileTime, Condition::False},
      {"earlier date", "GET", {{"If-Modified-Since", kBefore}}, kFileTime, Condition::True},
      {"beside inm", "GET", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAt}}, kFileTime, Condition::False},
      {"POST", "POST", {{"If-Modified-Since", kAt}}, kFileTime, Condition::None},
      {"unparseable", "GET", {{"If-Modified-Since", "x"}}, kFileTime, Condition::None},
      {"epoch", "GET", {{"If-Modified-Since", kAt}}, kEpoch, Condition::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkIfModifiedSince(request(c.method, c.fields), c.modTime), c.expected) << c.name;
  }
}

// Both members must be zero for the time to count as unknown. One nanosecond past the epoch is a
// known time, and so is a second before it, so a test on the seconds alone or for positive values
// would be wrong.
TEST(ModTime, OnlyTheExactEpochIsUnknown) {
  EXPECT_FALSE(hasModTime(timespec{0, 0}));
  EXPECT_TRUE(hasModTime(timespec{0, 1}));
  EXPECT_TRUE(hasModTime(timespec{-1, 0}));
  EXPECT_TRUE(hasModTime(kFileTime));
}

// The header is filled as for a full reply and then stripped in place.
TEST(NotModifiedReply, DropsBodyFieldsAndKeepsLastModified) {
  Header h;
  h.set("Content-Type", "text/plain");
  h.set("Content-Length", "10");
  h.set("Content-Encoding", "gzip");
  h.set("Last-Modified", kAt);
  h.set("Cache-Control", "no-cache");
  stripForNotModified(h);
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_FALSE(h.has("Content-Length"));
  EXPECT_FALSE(h.has("Content-Encoding"));
  // Last-Modified must survive so that the client can send it back in a later If-Modified-Since.
  // Cache-Control shows that fields which do not describe the body are left alone, so the header
  // cannot simply be emptied.
  EXPECT_EQ(h.value("Last-Modified"), kAt);
  EXPECT_EQ(h.value("Cache-Control"), "no-cache");
}

}  // namespace
}  // namespace tovrin
