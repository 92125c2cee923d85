// The percent-encoding of paths: the encoded form a path is logged and routed
// under, and the check the parser uses to decide whether the raw path must be
// kept.
#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin {
namespace {

TEST(Url, EscapedFormOfAPath) {
  struct Case {
    std::string path, rawPath, escaped;
  };
  const Case cases[] = {
      {"/api/healthz", "", "/api/healthz"},
      {"/", "", "/"},
      {"", "", ""},
      {"/a b", "", "/a%20b"},
      {"/caf\xC3\xA9/x", "", "/caf%C3%A9/x"},
      {"/100%", "", "/100%25"},
      {"/a?b#c", "", "/a%3Fb%23c"},
      {"/-._~$&+,/:;=@", "", "/-._~$&+,/:;=@"},
      {"/a/b", "/a%2fb", "/a%2fb"},  // a raw path that encodes the path is kept
      {"/~user", "/%7Euser", "/%7Euser"},
      {"/a/b", "/a%2fc", "/a/b"},  // one that encodes something else is not
      {"/a b", "/a b", "/a%20b"},  // nor one that is no valid encoding
  };
  for (const Case& c : cases) {
    Url url;
    url.path = c.path;
    url.rawPath = c.rawPath;
    EXPECT_EQ(url.escapedPath(), c.escaped) << c.path;
    std::string appended = "GET ";
    url.appendEscapedPath(appended);
    EXPECT_EQ(appended, "GET " + c.escaped) << c.path;
  }
}

// The run of bytes that escaping keeps is measured four bytes at a time: a
// byte to escape is found wherever it stands in a path of any length.
TEST(Url, ByteToEscapeAtEveryPosition) {
  for (size_t length = 1; length <= 13; ++length) {
    for (size_t pos = 0; pos < length; ++pos) {
      std::string path(length, 'a');
      path[pos] = ' ';
      const std::string want = path.substr(0, pos) + "%20" + path.substr(pos + 1);
      EXPECT_EQ(escapePath(path), want) << path;
      Url url;
      url.path = path;
      std::string appended;
      url.appendEscapedPath(appended);
      EXPECT_EQ(appended, want) << path;
    }
  }
}

TEST(Url, IsEscapedFormComparesWithTheStandardEncoding) {
  struct Case {
    std::string path, encoded;
    bool same;
  };
  const Case cases[] = {
      {"/api/healthz", "/api/healthz", true},
      {"", "", true},
      {"/a b", "/a%20b", true},
      {"/a b", "/a%20", false},
      {"/a b", "/a%20bc", false},
      {"/a b", "/a%20B", false},
      {"/\xC3\xA9", "/%C3%A9", true},
      {"/\xC3\xA9", "/%c3%a9", false},  // lower-case hexadecimal is not the standard form
      {"/~", "/%7E", false},            // "~" is left as it stands
      {"/a/b", "/a%2Fb", false},
      {"/abc", "/ab", false},
      {"/ab", "/abc", false},
      {"/a%", "/a%25", true},
      {"/a%", "/a%", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isEscapedForm(c.path, c.encoded), c.same) << c.path << " / " << c.encoded;
    EXPECT_EQ(escapePath(c.path) == c.encoded, c.same) << c.path << " / " << c.encoded;
  }
}

TEST(Url, PercentDecode) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"", ""},
      {"%41%62", "Ab"},
      {"a%2fb", "a/b"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"x%zz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tovrin
