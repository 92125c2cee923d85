#pragma once
// Site names through the public functions of content/site_path.h: the
// lexical cleaning of a name is what siteNameBase does to a root (without the
// "/" that it adds to lead to an element), and the name of a path under a root
// is siteFileNameAt over that root's base.
#include <optional>
#include <string>
#include <string_view>

#include "content/site_path.h"

namespace tovrin::testing {

// Runs of "/" become one, "." elements go, each ".." goes together with the
// element before it, a ".." at the start of a rooted name goes, and a
// trailing "/" goes except for "/" itself. An empty result is ".".
inline std::string cleanPath(std::string_view name) {
  std::string base = siteNameBase(name);
  if (base.empty()) return ".";
  if (base != "/") base.pop_back();
  return base;
}

inline std::optional<std::string> siteFileName(std::string_view root, std::string_view path) {
  std::string name;
  if (!siteFileNameAt(siteNameBase(root), path, name)) return std::nullopt;
  return name;
}

}  // namespace tovrin::testing
