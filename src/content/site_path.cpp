#include "content/site_path.h"

#include <cstring>

namespace tovrin {

namespace {

// Appends the elements of `name` to `out` and resolves them as it goes: `out`
// beyond `floor` is the stack of elements kept so far, joined by "/", so a
// ".." takes back what was appended last and nothing before `floor` is ever
// touched. Where nothing is left to take back, `climb` keeps the ".." (a
// relative name may lead upwards) and otherwise it is dropped (a rooted name
// stops at its root). One pass, no allocation beyond `out` itself.
//
// The router cleans paths by rules of its own (cleanMatchPath in
// route/router.cpp), and the two must stay apart: a file name has no
// trailing "/" and may be relative (the root "../web" keeps its ".."), while
// the router matches encoded, rooted paths and keeps the trailing "/" that
// tells a subtree from a file.
void appendCleanElements(std::string& out, size_t floor, std::string_view name, bool climb) {
  // out[floor, upEnd) is the leading run of kept ".." elements, which no
  // later ".." can take back.
  size_t upEnd = floor;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view element = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > upEnd) {
        const size_t last = out.rfind('/');
        out.resize(last == std::string::npos || last < floor ? floor : last);
        continue;
      }
      if (!climb) continue;
    }
    if (out.size() > floor) out.push_back('/');
    out.append(element);
    if (element == "..") upEnd = out.size();
  }
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (c == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong below U+10000
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string siteNameBase(std::string_view root) {
  std::string base;
  const bool rooted = !root.empty() && root.front() == '/';
  if (rooted) base.push_back('/');
  // An empty root means the working directory.
  appendCleanElements(base, base.size(), root, !rooted);
  // A root of "." leaves names relative, with nothing in front of the
  // path's elements.
  if (!base.empty() && base != "/") base.push_back('/');
  return base;
}

namespace {

// A rooted path that cleaning leaves as it is but for a trailing "/": every
// element but the last is non-empty, and none is "." or "..".
bool isCleanRootedPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  const char* const end = path.data() + path.size();
  // Each "/" is judged by what follows it, and memchr finds the next one.
  for (const char* slash = path.data(); slash != nullptr;) {
    const char* element = slash + 1;
    const size_t left = static_cast<size_t>(end - element);
    if (left == 0) return true;  // a trailing "/"
    if (element[0] == '/') return false;
    if (element[0] == '.') {
      if (left == 1 || element[1] == '/') return false;
      if (element[1] == '.' && (left == 2 || element[2] == '/')) return false;
    }
    slash = static_cast<const char*>(std::memchr(element, '/', left));
  }
  return true;
}

bool fileNameAt(std::string_view base, std::string_view path, std::string& name, bool plain) {
  // Joining the clean root and the clean rooted path, then cleaning the
  // whole, gives the same name as appending the path's elements to the clean
  // root: they hold no "." or "..", so they never reach back into the root.
  // So the name is built in one buffer.
  name.clear();
  // (Most calls find the room there: only then is the call left out.)
  if (name.capacity() < base.size() + path.size()) name.reserve(base.size() + path.size());
  name.append(base);
  if (plain && isCleanRootedPath(path)) {
    // Its elements are those cleaning would append, joined as they are.
    std::string_view elements = path.substr(1);
    if (!elements.empty() && elements.back() == '/') elements.remove_suffix(1);
    name.append(elements);
  } else {
    // The path counts as rooted whether or not it begins with "/": it can
    // never climb above the root.
    appendCleanElements(name, base.size(), path, false);
  }

  const std::string_view rest = std::string_view(name).substr(base.size());
  // Cleaning only drops bytes: what is left of a plain path is plain.
  if (!plain && (!isValidUtf8(rest) || rest.find('\0') != std::string_view::npos)) return false;
  if (rest.empty()) {
    // The root itself, without the "/" that would have led to an element.
    if (base.size() > 1) name.pop_back();
    if (name.empty()) name = ".";
  }
  return true;
}

}  // namespace

bool siteFileNameAt(std::string_view base, std::string_view path, std::string& name) {
  return fileNameAt(base, path, name, false);
}

bool siteFileNameAtPlain(std::string_view base, std::string_view path, std::string& name) {
  return fileNameAt(base, path, name, true);
}

}  // namespace tovrin
