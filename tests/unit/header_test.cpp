// Field names in capitalized form, and the token lists of field values.
#include "http/header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

TEST(Header, CanonicalNames) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // as the parser takes it: none when refused
    std::string any;                   // as set() and add() store it
  };
  const Case cases[] = {
      {"host", "Host", "Host"},
      {"HOST", "Host", "Host"},
      {"content-LENGTH", "Content-Length", "Content-Length"},
      {"upgrade-insecure-requests", "Upgrade-Insecure-Requests", "Upgrade-Insecure-Requests"},
      {"x--y", "X--Y", "X--Y"},
      {"-a", "-A", "-A"},
      {"1st-x", "1st-X", "1st-X"},
      {"a_b.c~d", "A_b.c~d", "A_b.c~d"},
      {"", std::nullopt, ""},
      {"bad name", std::nullopt, "bad name"},  // not a token: left as it is
      {"x(y)", std::nullopt, "x(y)"},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const bool ok = isToken(c.name);
    EXPECT_EQ(ok, c.token.has_value()) << c.name;
    if (ok) {
      EXPECT_EQ(capitalizedFieldName(c.name), *c.token) << c.name;
    }
    Header h;
    h.add(c.name, "v");
    EXPECT_EQ(h.fields().front().name, c.any) << c.name;
  }
}

// set() and add() store a token name in canonical form and any other name as
// it is; the header knows whether every name is a token until its list is
// handed out for changes.
TEST(Header, StoredNames) {
  struct Case {
    std::string name;
    std::string stored;
    bool token;
  };
  const Case cases[] = {
      {"Content-Type", "Content-Type", true},
      {"content-type", "Content-Type", true},
      {"X-CONTENT-type-OPTIONS", "X-Content-Type-Options", true},
      {"-a", "-A", true},
      {"bad name", "bad name", false},
      {"x\r\ny", "x\r\ny", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    Header h;
    h.set("Accept-Ranges", "bytes");
    EXPECT_TRUE(h.namesAreTokens());
    h.add(c.name, "v1");
    h.set(c.name, std::string("v2"));
    const Header& view = h;
    ASSERT_EQ(view.fields().size(), 2u) << c.name;
    EXPECT_EQ(view.fields()[1].name, c.stored) << c.name;
    EXPECT_EQ(view.fields()[1].value, "v2") << c.name;
    EXPECT_EQ(h.namesAreTokens(), c.token) << c.name;
    h.clear();
    EXPECT_TRUE(h.namesAreTokens());
  }
  Header h;
  h.set("X-A", "1");
  h.fields();
  EXPECT_FALSE(h.namesAreTokens());
}

TEST(Header, CanonicalTokens) {
  struct Case {
    std::string_view name;
    bool canonical;
  };
  const Case cases[] = {
      {"Content-Type", true}, {"X-Content-Type-Options", true},
      {"Te", true},           {"1st-X", true},
      {"-A", true},           {"content-type", false},
      {"TE", false},          {"Content-type", false},
      {"X--y", false},        {"", false},
      {"A b", false},         {"A\r\nB", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCapitalizedToken(c.name), c.canonical) << c.name;
}

// A field set under a name known to be canonical replaces the earlier values
// of that name whatever their case, as set() under any name does, and keeps
// the others in their order.
TEST(Header, SetUnderCanonicalName) {
  Header h;
  h.add("X-A", "1");
  h.fields().push_back({"content-type", "text/plain"});
  h.add("X-B", "2");
  h.add("Content-Type", std::string("text/html"));
  h.set(kContentType, "text/css");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "X-A");
  EXPECT_EQ(h.fields()[1].name, "X-B");
  EXPECT_EQ(h.fields()[2].name, "Content-Type");
  EXPECT_EQ(h.fields()[2].value, "text/css");
  h.set(kContentLength, std::string("1234567890123456789"));
  EXPECT_EQ(h.value("content-length"), "1234567890123456789");
  EXPECT_EQ(h.count("Content-Type"), 1u);
}

// A lookup finds a field whatever the case of the name asked for, after any
// way the field came in (set, add, the parser's add, a change through the
// list) and finds nothing after it went, even where another name of the
// same length and first letter is still there.
TEST(Header, LookupAfterEveryChange) {
  Header h;
  EXPECT_EQ(h.get("Host"), nullptr);
  h.addCapitalized("hOST", "a") += "!";
  EXPECT_EQ(std::as_const(h).fields().front().name, "Host");
  h.add("if-range", "b");
  h.set(kContentType, "c");
  h.set("X-Empty", "");
  EXPECT_EQ(h.value("HOST"), "a!");
  EXPECT_EQ(h.value("If-Range"), "b");
  EXPECT_EQ(h.value("content-TYPE"), "c");
  EXPECT_TRUE(h.has("x-empty"));
  EXPECT_EQ(h.count("IF-RANGE"), 1u);
  // Same length and first letter as Content-Type, absent.
  EXPECT_FALSE(h.has("Content-Tipe"));
  EXPECT_FALSE(h.has("Range"));
  EXPECT_FALSE(h.has(""));
  h.set("Content-Tipe", "d");
  h.del("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.value("Content-Tipe"), "d");
  h.fields().push_back({"range", "bytes=0-1"});
  EXPECT_EQ(h.value("Range"), "bytes=0-1");
  const Header copy = h;
  EXPECT_EQ(copy.value("RANGE"), "bytes=0-1");
  h.clear();
  EXPECT_FALSE(h.has("Host"));
  h.fields().push_back({"Expect", "100-continue"});
  EXPECT_EQ(h.value("expect"), "100-continue");
}

// The memory of a long value serves the next header's long value on the
// thread, each value its own bytes whatever the one before held; values too
// long to keep and values given as strings to move in work as before.
TEST(Header, LongValueMemoryServesTheNextHeader) {
  std::thread([] {
    const std::string type = "text/css; charset=utf-8";
    const std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
    const char* first = nullptr;
    std::vector<std::string> hogs;
    for (int round = 0; round < 4; ++round) {
      size_t capacity = 0;
      {
        Header h;
        h.set(kContentType, round % 2 == 0 ? type : date);
        h.set("X-Huge", std::string(1000, 'x'));
        h.addCapitalized("x-moved", "short");
        const std::string& value = *h.get("Content-Type");
        EXPECT_EQ(value, round % 2 == 0 ? type : date);
        EXPECT_EQ(h.value("X-Huge"), std::string(1000, 'x'));
        EXPECT_EQ(h.value("X-Moved"), "short");
        if (round == 0) first = value.data();
        else
          EXPECT_EQ(value.data(), first) << "round " << round;
        capacity = value.capacity();
      }
      // Memory of the same size, taken and held once the header is gone:
      // had the value's memory gone back to the allocator, this would take it.
      hogs.emplace_back().reserve(capacity);
    }
  }).join();
}

TEST(Header, ValueHasToken) {
  struct Case {
    std::string value, token;
    bool has;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"Keep-Alive, Upgrade", "upgrade", true},
      {" close ,x", "close", true},
      {"closed", "close", false},
      {"", "close", false},
      {"clos", "close", false},
      {"", "", true},
      {"a,,b", "", true},
      {"x, keep-alive", "keep-alive", true},
  };
  for (const Case& c : cases) EXPECT_EQ(headerValueHasToken(c.value, c.token), c.has) << c.value << " / " << c.token;
}

}  // namespace
}  // namespace tovrin
