// Field names in capitalized form, and the token lists of field values.
#include "http/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// The parser's names are capitalized a word at a time; that way must give
// the bytes the byte-by-byte way gives for every token: names of every
// length around the word sizes, a "-" at each place a word ends or starts,
// every token byte, and many names drawn from all of them.
TEST(Header, CapitalizedByWordsAsByBytes) {
  const std::string_view tokenBytes = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> names = {
      "a",
      "-",
      "--",
      "a-b",
      "HOST",
      "hOsT",
      "x-y-z",
      "-abc",
      "abc-",
      "ab--cd",
      "accept-ENCODING",
      "upgrade-insecure-requests",
      "sec-fetch-mode",
      "1-a",
      "a-1b",
      "^-z",
      "`-a",
      "z-`",
      "~-a",
      "Z-z",
  };
  // A "-" at every place of names of 1 to 40 bytes, in each case.
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t dash = 0; dash < n; ++dash) {
      std::string lower(n, 'q'), upper(n, 'Q');
      lower[dash] = upper[dash] = '-';
      names.push_back(lower);
      names.push_back(upper);
    }
  }
  // Each token byte after a "-", at the start of a word and inside one.
  for (char c : tokenBytes) {
    names.push_back(std::string("-") + c + c + "-" + c + "abcdefg-" + c);
    names.push_back(std::string(1, c) + "xY-" + c);
  }
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string name(1 + next() % 36, ' ');
    // Half the names are mostly letters and "-", where the words are.
    for (char& c : name) c = i % 2 == 0 ? tokenBytes[next() % tokenBytes.size()] : "-aZ"[next() % 3];
    names.push_back(name);
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(isToken(name)) << name;
    const std::string byBytes = capitalizedFieldName(name);
    EXPECT_EQ(capitalizedToken(name), byBytes) << name;
    Header h;
    h.addCapitalized(name, "v");
    EXPECT_EQ(std::as_const(h).fields().front().name, byBytes) << name;
    EXPECT_EQ(h.value(byBytes), "v") << name;
  }
}

// The parser's fields are made a string's inline room at a time where the
// bytes after a name or a value may be read: every length of name and value
// around that room, with each count of bytes readable after them, must give
// the header the general way gives.
TEST(Header, FieldsFromABlockAsTheGeneralWay) {
  std::string block(80, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = "aB-c:D e"[i % 8];
  for (size_t nameLength = 1; nameLength <= 20; ++nameLength) {
    for (size_t valueLength = 0; valueLength <= 20; ++valueLength) {
      for (size_t readable = 0; readable <= 20; ++readable) {
        // The name, then the value, each followed by `readable` more bytes
        // at most (the value's end is the end of what may be read).
        std::string bytes = std::string(nameLength, 'n') + std::string(readable, '-') + block.substr(0, valueLength) +
                            std::string(readable, 'z');
        const std::string_view token(bytes.data(), nameLength);
        const std::string_view value(bytes.data() + nameLength + readable, valueLength);
        Header general, fast;
        general.add("Accept", "x");
        fast.add("Accept", "x");
        general.addCapitalized(token, value) += "!";
        fast.addCapitalized(token, value, bytes.data() + bytes.size()) += "!";
        SCOPED_TRACE(::testing::Message() << nameLength << " " << valueLength << " " << readable);
        const Header& g = general;
        const Header& f = fast;
        ASSERT_EQ(f.fields().size(), g.fields().size());
        for (size_t i = 0; i < g.fields().size(); ++i) {
          EXPECT_EQ(f.fields()[i].name, g.fields()[i].name);
          EXPECT_EQ(f.fields()[i].value, g.fields()[i].value);
          EXPECT_EQ(f.fields()[i].value.c_str()[f.fields()[i].value.size()], '\0');
        }
        EXPECT_EQ(f.value(token), std::string(value) + "!");
        EXPECT_EQ(f.namesAreTokens(), g.namesAreTokens());
        EXPECT_EQ(f.inOrder(), g.inOrder());
        if (::testing::Test::HasFailure()) return;
      }
    }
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

namespace tovrin {
namespace {

// What the framing may skip rests on two promises of the header: that its
// fields are in name order (inOrder) and that a value needs no cleaning
// (valueIsPlain). Each case changes a header step by step; after each step
// the promises must hold of the fields as they are, whatever was promised
// before.
TEST(Header, OrderAndPlainValuesFollowEveryChange) {
  using Step = std::function<void(Header&)>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool inOrder;             // what the header should claim at the end
    std::vector<bool> plain;  // valueIsPlain per field at the end
  };
  const Step acceptRanges = [](Header& h) { h.set(kAcceptRanges, ServerValue("bytes")); };
  const Step length = [](Header& h) { h.set(kContentLength, ServerValue("10")); };
  const Step type = [](Header& h) { h.set(kContentType, ServerValue::made("text/css; charset=utf-8")); };
  const Step modified = [](Header& h) { h.set(kLastModified, ServerValue("Tue, 14 Nov 2023 22:13:20 GMT")); };
  const Case cases[] = {
      {"set in name order", {acceptRanges, length, type, modified}, true, {true, true, true, true}},
      {"set out of order", {modified, type, acceptRanges}, false, {true, true, true}},
      {"a plain string value", {acceptRanges, [](Header& h) { h.set(kContentLength, "10"); }}, true, {true, false}},
      {"added by name, not plain", {[](Header& h) { h.add("Vary", " a "); }, modified}, false, {false, true}},
      {"the same name twice keeps the order",
       {acceptRanges, [](Header& h) { h.add("Accept-Ranges", "none"); }},
       true,
       {true, false}},
      {"a set again moves the field to the end", {length, type, length}, false, {false, true}},
      {"a delete keeps the order, not the plain values",
       {acceptRanges, length, type, [](Header& h) { h.del("Content-Length"); }},
       true,
       {false, false}},
      {"a delete of an absent name changes nothing",
       {acceptRanges, type, [](Header& h) { h.del("Content-Length"); }},
       true,
       {true, true}},
      {"the list changed by hand", {acceptRanges, [](Header& h) { h.fields(); }}, false, {false}},
      {"after a change by hand, new plain values count again",
       {type, [](Header& h) { h.fields(); }, modified},
       false,
       {false, true}},
      {"cleared", {modified, type, [](Header& h) { h.clear(); }, acceptRanges}, true, {true}},
      {"the parser's fields", {[](Header& h) { h.addCapitalized("accept", "*/*"); }}, false, {false}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const Step& s : c.steps) s(h);
    EXPECT_EQ(h.inOrder(), c.inOrder) << c.name;
    ASSERT_EQ(h.fields().size(), c.plain.size()) << c.name;
    // (fields() above forgets both promises, so they are read from a copy.)
    Header copy;
    for (const Step& s : c.steps) s(copy);
    for (size_t i = 0; i < c.plain.size(); ++i) EXPECT_EQ(copy.valueIsPlain(i), c.plain[i]) << c.name << " #" << i;
    // A header that claims its order is sorted, stably.
    if (copy.inOrder()) {
      const Header::Fields& f = std::as_const(copy).fields();
      for (size_t i = 1; i < f.size(); ++i) EXPECT_FALSE(nameSortsBefore(f[i].name, f[i - 1].name)) << c.name;
    }
    // A plain value is one the framing's cleaning would leave as it is.
    for (size_t i = 0; i < c.plain.size(); ++i) {
      if (copy.valueIsPlain(i)) {
        EXPECT_TRUE(ServerValue::needsNoCleaning(std::as_const(copy).fields()[i].value));
      }
    }
  }
}

TEST(Header, ServerValuesNeedNoCleaning) {
  const std::pair<std::string_view, bool> cases[] = {
      {"bytes", true},   {"", true},      {"a b", true},   {"text/x; q=\"a\tb\"", true},
      {" a", false},     {"a ", false},   {"\ta", false},  {"a\t", false},
      {"a\r\nb", false}, {"a\rb", false}, {"a\nb", false}, {"\r", false},
  };
  for (const auto& [value, plain] : cases) EXPECT_EQ(ServerValue::needsNoCleaning(value), plain) << value;
}

// A lookup of an absent name costs no scan only while no field present
// shares its bit. The names that most requests and replies carry must not
// share one with the names the server looks up and mostly does not find
// (two names of one length and first letter always share it, so
// Cache-Control, looked up in error replies only, shares Content-Range's).
TEST(Header, CommonNamesKeepOffTheBitsOfNamesLookedUp) {
  struct Case {
    const char* side;
    std::vector<std::string_view> carried, lookedUp;
  };
  const Case cases[] = {
      {"request",
       {"Host",
        "User-Agent",
        "Accept",
        "Accept-Encoding",
        "Accept-Language",
        "Connection",
        "Cookie",
        "Referer",
        "Upgrade-Insecure-Requests",
        "Sec-Fetch-Site",
        "Sec-Fetch-Mode",
        "Sec-Fetch-Dest",
        "Sec-Fetch-User",
        "Pragma",
        "Origin",
        "Priority",
        "Sec-Ch-Ua",
        "Sec-Ch-Ua-Mobile",
        "Sec-Ch-Ua-Platform",
        "Content-Length",
        "Content-Type"},
       {"Expect", "Range", "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range",
        "Transfer-Encoding", "Trailer", "Date", "Content-Encoding"}},
      {"reply",
       {"Accept-Ranges", "Content-Length", "Content-Type", "Last-Modified", "X-Content-Type-Options", "Location"},
       {"Connection", "Date", "Transfer-Encoding", "Trailer", "Content-Encoding", "Cache-Control"}},
  };
  for (const Case& c : cases) {
    for (std::string_view carried : c.carried) {
      for (std::string_view looked : c.lookedUp) {
        EXPECT_NE(Header::nameBit(carried), Header::nameBit(looked)) << c.side << ": " << carried << ", " << looked;
      }
    }
  }
}

// Setting fields in one pass must leave the header as setting them one
// after the other does: the same fields in the same order, the same
// promises, the same lookups, whatever was there before (nothing, other
// fields, some of the same names) and whatever the list holds (in order or
// not, a name twice, long values).
TEST(Header, FieldsSetInOnePassAsOneAfterTheOther) {
  const std::string longDate = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::vector<std::vector<ServerField>> lists = {
      {{kAcceptRanges, ServerValue("bytes")},
       {kContentLength, ServerValue("4096")},
       {kContentType, ServerValue("text/css; charset=utf-8")},
       {kLastModified, ServerValue::made(longDate)}},
      {{kLastModified, ServerValue::made(longDate)}, {kAcceptRanges, ServerValue("bytes")}},
      {{kContentLength, ServerValue("1")}, {kContentLength, ServerValue("2")}},
      {{kContentType, ServerValue("a/b")}},
      {},
  };
  using Before = std::function<void(Header&)>;
  const std::vector<std::pair<const char*, Before>> befores = {
      {"nothing", [](Header&) {}},
      {"another field", [](Header& h) { h.set("Vary", "Accept"); }},
      {"one of the names", [](Header& h) { h.set("Content-Type", "x/y"); }},
      {"a name of the same bit", [](Header& h) { h.set("Cache-Control", "no-store"); }},
      {"fields in order", [](Header& h) { h.set(kAcceptRanges, ServerValue("none")); }},
  };
  for (const auto& [beforeName, before] : befores) {
    for (size_t l = 0; l < lists.size(); ++l) {
      Header onePass, oneByOne;
      before(onePass);
      before(oneByOne);
      onePass.set(std::span<const ServerField>(lists[l]));
      for (const ServerField& f : lists[l]) oneByOne.set(f.name, f.value);
      const std::string what = std::string(beforeName) + ", list " + std::to_string(l);
      const Header::Fields& a = std::as_const(onePass).fields();
      const Header::Fields& b = std::as_const(oneByOne).fields();
      ASSERT_EQ(a.size(), b.size()) << what;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name) << what << " #" << i;
        EXPECT_EQ(a[i].value, b[i].value) << what << " #" << i;
        EXPECT_EQ(onePass.valueIsPlain(i), oneByOne.valueIsPlain(i)) << what << " #" << i;
      }
      EXPECT_EQ(onePass.inOrder(), oneByOne.inOrder()) << what;
      for (const char* name : {"Accept-Ranges", "Content-Length", "Content-Type", "Last-Modified", "Vary",
                               "Cache-Control", "Content-Range"}) {
        EXPECT_EQ(onePass.count(name), oneByOne.count(name)) << what << " " << name;
        EXPECT_EQ(onePass.value(name), oneByOne.value(name)) << what << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace tovrin
