#include "content/site_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/site_names.h"

namespace tovrin {
namespace {

using testing::cleanPath;
using testing::siteFileName;

TEST(CleanPath, ResolvesElementsLexically) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/", "/a/b"},
      {"/..a/b..", "/..a/b.."},  // dots inside a name are no element of their own
      {"./web/", "web"},
      {"./web//a/b.txt", "web/a/b.txt"},
      {"../site/a", "../site/a"},  // a relative root may lie above the working directory
      {"a/../..", ".."},
      {".", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << '"' << c.in << '"';
}

TEST(IsValidUtf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"plain.txt", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xFF", false},
      {"\x80", false},  // stray continuation byte
      {"\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xF0\x80\x80\xAF", false},  // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3\x28", false},          // continuation byte missing
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.in), c.valid) << ::testing::PrintToString(c.in);
}

TEST(SiteFileName, StaysUnderTheRoot) {
  struct Case {
    std::string root, path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"./web/", "/", "web"},
      {"./web/", "", "web"},
      {"./web/", "/a/b.txt", "web/a/b.txt"},
      {"./web/", "a/b.txt", "web/a/b.txt"},
      {"./web/", "/docs/", "web/docs"},
      {"./web/", "/../../etc/passwd", "web/etc/passwd"},
      {"./web/", "../secret", "web/secret"},
      {"./web/", "/a/../../b", "web/b"},
      {"/srv/site/", "//x//y/", "/srv/site/x/y"},
      {"", "/a", "a"},
      {"./web/", "/caf\xC3\xA9", "web/caf\xC3\xA9"},
      {"./web/", "/\xFF", std::nullopt},
      {"./web/", std::string("/a\0b", 4), std::nullopt},
      // The checks look at the cleaned name: a bad element that cleaning
      // removes does not refuse the request.
      {"./web/", "/\xFF/../a", "web/a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siteFileName(c.root, c.path), c.name) << c.root << " + " << ::testing::PrintToString(c.path);
  }
}

// The root worked out once: cleaned, with the "/" that leads to an element,
// and names built on it in one buffer are what joining the cleaned root and
// the cleaned rooted path and cleaning the whole gives, for every form of
// root.
TEST(SiteFileName, BuildsOnTheRootWorkedOutOnce) {
  struct Case {
    std::string root, base;
  };
  const Case cases[] = {
      {"./web/", "web/"}, {"web", "web/"},    {"/srv//site/", "/srv/site/"},
      {"/", "/"},         {"//", "/"},        {"/..", "/"},
      {".", ""},          {"", ""},           {"./", ""},
      {"a/../..", "../"}, {"../x/", "../x/"},
  };
  // One string for every name, as the static site keeps one: nothing of an
  // earlier name may be left in it.
  std::string name = "left over";
  auto nameAt = [&name](std::string_view base, std::string_view path) -> std::optional<std::string> {
    if (!siteFileNameAt(base, path, name)) return std::nullopt;
    return name;
  };
  for (const Case& c : cases) {
    const std::string base = siteNameBase(c.root);
    EXPECT_EQ(base, c.base) << '"' << c.root << '"';
    for (const char* path : {"/", "", "/a/b.txt", "/docs/", "/../x", "/\xFF"}) {
      const std::string joined = cleanPath(c.root.empty() ? "." : c.root) + "/" + cleanPath("/" + std::string(path));
      const std::optional<std::string> expected =
          isValidUtf8(path) ? std::optional<std::string>(cleanPath(joined)) : std::nullopt;
      EXPECT_EQ(nameAt(base, path), expected) << '"' << c.root << "\" + " << path;
    }
  }
  EXPECT_EQ(nameAt("/", "/"), "/");
  EXPECT_EQ(nameAt("", "/"), ".");
  EXPECT_EQ(nameAt("../", "/a"), "../a");
}

// A plain path (bytes a path keeps unescaped only) takes the short way
// when it is clean already; every such path, clean or not, must get the
// name and the verdict the general way gives. The paths are every join of
// up to four elements from a set that holds each kind cleaning treats
// apart, with and without the leading and the trailing "/", on roots of
// every form.
TEST(SiteFileName, PlainPathsGetTheNamesOfTheGeneralWay) {
  const std::vector<std::string> elements = {"", ".", "..", "a", ".b", "c.", "...", "a..b", "x.txt", "-_~"};
  std::vector<std::string> paths = {"", "/", "//", "///"};
  std::vector<std::string> joins = {""};
  for (int depth = 1; depth <= 4; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& j : joins) {
      for (const std::string& e : elements) longer.push_back(j.empty() && depth == 1 ? e : j + "/" + e);
    }
    for (const std::string& j : longer) {
      paths.push_back(j);
      paths.push_back("/" + j);
      paths.push_back("/" + j + "/");
    }
    joins = std::move(longer);
  }
  std::string general, plain = "left over";
  for (const std::string root : {"./web/", "/", "", "/srv/site/", "../x/"}) {
    const std::string base = siteNameBase(root);
    for (const std::string& path : paths) {
      const bool expected = siteFileNameAt(base, path, general);
      ASSERT_EQ(siteFileNameAtPlain(base, path, plain), expected) << '"' << root << "\" + " << path;
      if (expected) {
        ASSERT_EQ(plain, general) << '"' << root << "\" + " << path;
      }
    }
  }
}

}  // namespace
}  // namespace tovrin
