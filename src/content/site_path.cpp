#include "content/site_path.h"

#include <vector>

namespace tovrin {

std::string cleanPath(std::string_view name) {
  if (name.empty()) return ".";
  const bool rooted = name.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos < name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view element = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // A relative name may lead upwards; a rooted one stops at "/".
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  out.reserve(name.size());
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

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

std::optional<std::string> siteFileName(std::string_view root, std::string_view path) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string cleaned = cleanPath(rooted);
  std::string_view rest = std::string_view(cleaned).substr(1);
  if (!isValidUtf8(rest) || rest.find('\0') != std::string_view::npos) return std::nullopt;
  // An empty root would turn the join into an absolute name; it means the
  // working directory.
  std::string joined(root.empty() ? std::string_view(".") : root);
  joined.push_back('/');
  joined.append(rest);
  return cleanPath(joined);
}

}  // namespace tovrin
