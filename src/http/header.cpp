#include "http/header.h"

#include <algorithm>

namespace tovrin {

namespace {

// Every method and field name goes through these byte by byte. asUpper and
// asLower map a token byte to its form at the start of a word and inside one,
// and every other byte to 0.
struct TokenTable {
  bool token[256];
  unsigned char asUpper[256];
  unsigned char asLower[256];
};

constexpr TokenTable makeTokenTable() {
  TokenTable t{};
  for (int c = 0; c < 256; ++c) {
    const bool token = isTokenChar(static_cast<unsigned char>(c));
    t.token[c] = token;
    t.asUpper[c] = !token ? 0 : (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : static_cast<unsigned char>(c);
    t.asLower[c] = !token ? 0 : (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
  }
  return t;
}

constexpr TokenTable kTokens = makeTokenTable();

inline bool tokenTable(unsigned char c) { return kTokens.token[c]; }

// Compares an arbitrary name with a canonical one without building a string.
bool equalsCanonical(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(canonical[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    if ((a | 0x20) == (b | 0x20) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z') continue;
    return false;
  }
  return true;
}

bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!tokenTable(c)) return true;  // left unchanged by canonicalHeaderKey
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenTable(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char ch : name) {
    if (!tokenTable(static_cast<unsigned char>(ch))) return out;
  }
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

bool canonicalTokenKey(std::string_view name, std::string& out) {
  if (name.empty()) return false;
  out.resize(name.size());
  char* dst = out.data();
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const unsigned char mapped = upper ? kTokens.asUpper[c] : kTokens.asLower[c];
    if (mapped == 0) return false;
    dst[i] = static_cast<char>(mapped);
    upper = c == '-';
  }
  return true;
}

std::string canonicalKeyOfToken(std::string_view token) {
  std::string out(token);
  if (out.empty()) return out;
  char* p = out.data();
  p[0] = static_cast<char>(kTokens.asUpper[static_cast<unsigned char>(p[0])]);
  for (size_t i = 1; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    p[i] = static_cast<char>(p[i - 1] == '-' ? kTokens.asUpper[c] : kTokens.asLower[c]);
  }
  return out;
}

bool headerValueHasToken(std::string_view value, std::string_view token) {
  // Every item is a part of the value; most values asked about are absent.
  if (value.size() < token.size()) return false;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool same = true;
      for (size_t i = 0; i < item.size() && same; ++i) {
        unsigned char a = static_cast<unsigned char>(item[i]), b = static_cast<unsigned char>(token[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        same = a == b;
      }
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

const std::string* Header::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsCanonical(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string_view Header::value(std::string_view name) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : std::string_view();
}

size_t Header::count(std::string_view name) const {
  size_t n = 0;
  for (const Field& f : fields_) n += equalsCanonical(f.name, name) ? 1 : 0;
  return n;
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  // A reply's handful of fields in one allocation rather than growing by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back(Field{isCanonical(name) ? std::string(name) : canonicalHeaderKey(name), std::string(value)});
}

void Header::addCanonical(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsCanonical(f.name, name); });
}

}  // namespace tovrin
