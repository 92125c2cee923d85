// Field names in canonical form, and the token lists of field values.
#include "http/header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin {
namespace {

TEST(Header, CanonicalNames) {
  struct Case {
    std::string name;
    std::optional<std::string> token;  // canonicalTokenKey: none when refused
    std::string any;                   // canonicalHeaderKey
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
    std::string out = "stale";
    const bool ok = canonicalTokenKey(c.name, out);
    EXPECT_EQ(ok, c.token.has_value()) << c.name;
    if (ok) {
      EXPECT_EQ(out, *c.token) << c.name;
    }
    EXPECT_EQ(canonicalHeaderKey(c.name), c.any) << c.name;
  }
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
