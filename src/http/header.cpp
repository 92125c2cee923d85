#include "http/header.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "http/ascii.h"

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
    t.asUpper[c] = !token ? 0 : static_cast<unsigned char>(asciiUpper(static_cast<char>(c)));
    t.asLower[c] = !token ? 0 : static_cast<unsigned char>(asciiLower(static_cast<char>(c)));
  }
  return t;
}

constexpr TokenTable kTokens = makeTokenTable();

inline bool tokenTable(unsigned char c) { return kTokens.token[c]; }

enum class NameForm { Capitalized, Token, NotToken };

// One pass over a name that add() is given: most are constants already in
// capitalized form and are taken as they stand.
NameForm nameForm(std::string_view name) {
  if (name.empty()) return NameForm::NotToken;
  bool capitalized = true;
  bool upper = true;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const unsigned char mapped = upper ? kTokens.asUpper[c] : kTokens.asLower[c];
    if (mapped == 0) return NameForm::NotToken;
    capitalized = capitalized && mapped == c;
    upper = c == '-';
  }
  return capitalized ? NameForm::Capitalized : NameForm::Token;
}

// The memory of field values longer than a string's inline room, kept by
// the thread for the next such values: a reply's long values (a media type
// with its charset, a modification time) are made when its handler runs and
// dropped once it is sent, so a few strings serve the thread's replies one
// after the other and most make no allocation. Only small strings are kept,
// and only a few: 16 of at most 128 bytes.
struct SpareStrings {
  static constexpr size_t kCount = 16;
  static constexpr size_t kLargest = 128;
  std::string strings[kCount];
  size_t count = 0;
  ~SpareStrings();
};

// Set once the thread's spares are gone (a header dropped later in the
// thread's exit frees its values as usual): a plain flag, still there then.
thread_local bool sparesGone = false;
thread_local SpareStrings spares;

SpareStrings::~SpareStrings() { sparesGone = true; }

// What a string holds without memory of its own (folded to a constant by
// the compiler).
size_t inlineCapacity() { return std::string().capacity(); }

// A spare string's memory is moved, never swapped: a slot given up is left
// empty (a moved-from string holds nothing), and a string handed back goes
// into an empty slot, so a move is all either needs.

// `to` = `value`, in a spare string's memory when `to` has too little.
void assignValue(std::string& to, std::string_view value) {
  if (to.capacity() < value.size() && !sparesGone && spares.count > 0 &&
      spares.strings[spares.count - 1].capacity() >= value.size()) {
    to = std::move(spares.strings[--spares.count]);
  }
  to.assign(value);
}

void keepValue(std::string& value) {
  const size_t c = value.capacity();
  if (c <= inlineCapacity() || c > SpareStrings::kLargest || sparesGone || spares.count == SpareStrings::kCount) return;
  spares.strings[spares.count++] = std::move(value);
}

}  // namespace

void Header::keepValueMemory() {
  for (Field& f : fields_) keepValue(f.value);
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenTable(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// Capitalizes the token `s` in place: the first letter and every letter
// after "-" in upper case, all others in lower case.
void capitalizeInPlace(std::string& s) {
  if (s.empty()) return;
  char* p = s.data();
  p[0] = static_cast<char>(kTokens.asUpper[static_cast<unsigned char>(p[0])]);
  for (size_t i = 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    p[i] = static_cast<char>(p[i - 1] == '-' ? kTokens.asUpper[c] : kTokens.asLower[c]);
  }
}

// The capitalized form of the token bytes in `w`, a word of a name: each
// letter upper case when it starts the name (`startsName`, for the word's
// first byte) or follows "-", lower case otherwise. Rule that keeps it equal
// to capitalizeInPlace: every byte of a token is below 0x80, so adding a
// constant below 0x80 to a byte never carries into the next one, and each
// byte's high bit then tells on which side of a bound it lies; a byte's form
// depends only on the byte and the one before it, so words that overlap
// give their shared bytes the same form, and a byte in its form stays so.
template <typename Word>
Word capitalizedWord(Word w, bool startsName) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word kHighs = kOnes * 0x80;
  const Word upper = (w + kOnes * (0x80 - 'A')) & ~(w + kOnes * (0x80 - 'Z' - 1)) & kHighs;
  const Word lowered = w | (upper >> 2);
  const Word isLower = (lowered + kOnes * (0x80 - 'a')) & ~(lowered + kOnes * (0x80 - 'z' - 1)) & kHighs;
  const Word x = lowered ^ (kOnes * '-');
  const Word dash = ~(x + kOnes * 0x7F) & kHighs;
  // The case bit (0x20) of each byte that starts a word of the name: the
  // first of the name, and each after a "-" (its high bit moved up to the
  // case bit of the next byte).
  const Word starts = static_cast<Word>(dash << 6) | (startsName ? Word{0x20} : Word{0});
  return lowered & ~(starts & (isLower >> 2));
}

// The capitalized form of the `n` token bytes at `p`, in place, a word at a
// time: the same bytes as capitalizeInPlace gives.
template <typename Word>
void capitalizeWord(char* p, bool startsName) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  w = capitalizedWord(w, startsName);
  std::memcpy(p, &w, sizeof w);
}

[[gnu::always_inline]] inline void capitalizeTokenInPlace(char* p, size_t n) {
  static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
  if (n >= 8) {
    capitalizeWord<uint64_t>(p, true);
    size_t i = 8;
    for (; i + 8 <= n; i += 8) capitalizeWord<uint64_t>(p + i, p[i - 1] == '-');
    // The last bytes, in a word that overlaps the one before.
    if (i < n) capitalizeWord<uint64_t>(p + n - 8, p[n - 9] == '-');
  } else if (n >= 4) {
    capitalizeWord<uint32_t>(p, true);
    if (n > 4) capitalizeWord<uint32_t>(p + n - 4, p[n - 5] == '-');
  } else if (n > 0) {
    p[0] = static_cast<char>(kTokens.asUpper[static_cast<unsigned char>(p[0])]);
    for (size_t i = 1; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      p[i] = static_cast<char>(p[i - 1] == '-' ? kTokens.asUpper[c] : kTokens.asLower[c]);
    }
  }
}

}  // namespace

std::string capitalizedToken(std::string_view token) {
  std::string out(token);
  capitalizeTokenInPlace(out.data(), out.size());
  return out;
}

std::string capitalizedFieldName(std::string_view token) {
  std::string out(token);
  capitalizeInPlace(out);
  return out;
}

bool headerValueHasToken(std::string_view value, std::string_view token) {
  // Every item is a part of the value; most values asked about are absent.
  if (value.size() < token.size()) return false;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view item = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    item = trimOws(item);
    if (equalsIgnoreCase(token, item)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

const std::string* Header::find(std::string_view name) const {
  // Names are stored capitalized and mostly asked for so: the bytes are
  // compared as they stand first, and in any case only where that fails.
  for (const Field& f : fields_) {
    if (f.name.size() != name.size()) continue;
    if (std::string_view(f.name) == name || equalsIgnoreCase(name, f.name)) return &f.value;
  }
  return nullptr;
}

size_t Header::count(std::string_view name) const {
  if ((names_ & nameBit(name)) == 0) return 0;
  size_t n = 0;
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(name, f.name)) ++n;
  }
  return n;
}

void Header::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Header::set(std::string_view name, std::string&& value) {
  del(name);
  add(name, std::move(value));
}

void Header::set(FieldName name, std::string_view value) {
  del(name.view());
  append(name.view(), value);
}

void Header::set(FieldName name, std::string&& value) {
  del(name.view());
  append(name.view(), std::move(value));
}

void Header::set(FieldName name, ServerValue value) {
  del(name.view());
  append(name.view(), value.view());
  if (fields_.size() <= kPlainBits) plainValues_ |= uint32_t{1} << (fields_.size() - 1);
}

void Header::set(std::span<const ServerField> list) {
  // Mostly none of the names is there yet, nor one twice in the list: then
  // nothing is deleted, and the fields are appended one after the other,
  // each as set() appends it. Otherwise each is set in turn.
  uint64_t bits = 0;
  bool repeated = false;
  for (const ServerField& f : list) {
    const uint64_t bit = nameBit(f.name.view());
    repeated = repeated || (bits & bit) != 0;
    bits |= bit;
  }
  if (repeated || (names_ & bits) != 0) {
    for (const ServerField& f : list) set(f.name, f.value);
    return;
  }
  fields_.reserve(fields_.size() + list.size());
  for (const ServerField& f : list) {
    const std::string_view name = f.name.view();
    const std::string_view value = f.value.view();
    if (inOrder_ && !fields_.empty()) inOrder_ = !nameSortsBefore(name, fields_.back().name);
    if (value.size() <= inlineCapacity()) {
      fields_.emplace_back(name, value, std::in_place);
    } else {
      Field& added = fields_.emplace_back(name, std::string_view(), std::in_place);
      assignValue(added.value, value);
      longValues_ = longValues_ || added.value.capacity() > inlineCapacity();
    }
    if (fields_.size() <= kPlainBits) plainValues_ |= uint32_t{1} << (fields_.size() - 1);
  }
  names_ |= bits;
}

void Header::add(std::string_view name, std::string_view value) { append(storedName(name), value); }

void Header::add(std::string_view name, std::string&& value) { append(storedName(name), std::move(value)); }

template <typename Name, typename Value>
void Header::append(Name&& name, Value&& value) {
  if (inOrder_ && !fields_.empty()) inOrder_ = !nameSortsBefore(name, fields_.back().name);
  // Filled in place: no field is built only to be moved into the list. A
  // name and a short value given as bytes are made as the field is; a long
  // value goes into spare memory, a string is moved in.
  constexpr bool nameIsView = std::is_same_v<std::decay_t<Name>, std::string_view>;
  constexpr bool valueIsView = std::is_same_v<std::decay_t<Value>, std::string_view>;
  Field* added;
  if constexpr (nameIsView && valueIsView) {
    if (value.size() <= inlineCapacity()) {
      added = &fields_.emplace_back(name, value, std::in_place);
    } else {
      added = &fields_.emplace_back(name, std::string_view(), std::in_place);
      assignValue(added->value, value);
    }
  } else {
    added = &fields_.emplace_back();
    added->name = std::forward<Name>(name);
    if constexpr (valueIsView) assignValue(added->value, value);
    else
      added->value = std::forward<Value>(value);
  }
  Field& f = *added;
  names_ |= nameBit(f.name);
  longValues_ = longValues_ || f.value.capacity() > inlineCapacity();
}

std::string Header::storedName(std::string_view name) {
  switch (nameForm(name)) {
    case NameForm::Capitalized: return std::string(name);
    case NameForm::Token: return capitalizedFieldName(name);
    case NameForm::NotToken: break;
  }
  // Kept as it is; the framing leaves it out.
  namesAreTokens_ = false;
  return std::string(name);
}

std::string& Header::addCapitalized(std::string_view token, std::string_view value) {
  // Made in place, name and value as they stand, the name capitalized a word
  // at a time where it is; a long value goes into spare memory.
  Field* added;
  if (value.size() <= inlineCapacity()) {
    added = &fields_.emplace_back(token, value, std::in_place);
  } else {
    added = &fields_.emplace_back(token, std::string_view(), std::in_place);
    assignValue(added->value, value);
    longValues_ = longValues_ || added->value.capacity() > inlineCapacity();
  }
  Field& f = *added;
  capitalizeTokenInPlace(f.name.data(), f.name.size());
  // The bit is the same for every spelling of the name.
  names_ |= nameBit(token);
  namesAreTokens_ = false;
  inOrder_ = false;
  return f.value;
}

std::string& Header::addCapitalized(std::string_view token, std::string_view value, const char* readableEnd) {
  // A name or a short value of at most a string's inline room, with that
  // many bytes readable from its start, is made from exactly that many bytes
  // (a copy whose size is known when compiling, made in line) and then cut
  // to its length. Rule that keeps it equal to addCapitalized(token, value):
  // the bytes past the length are only ever in the string's own room, and
  // the cut leaves the string exactly the name or the value; anything else
  // goes the general way.
  constexpr size_t kRoom = kInlineRoom;
  const auto fits = [readableEnd](std::string_view text) {
    return text.size() <= kRoom && readableEnd - text.data() >= static_cast<std::ptrdiff_t>(kRoom);
  };
  if (!fits(token)) return addCapitalized(token, value);
  const std::string_view nameRoom(token.data(), kRoom);
  Field* added;
  if (fits(value)) {
    added = &fields_.emplace_back(nameRoom, std::string_view(value.data(), kRoom), std::in_place);
    added->value.resize(value.size());
  } else {
    added = &fields_.emplace_back(nameRoom, std::string_view(), std::in_place);
    assignValue(added->value, value);
    longValues_ = longValues_ || added->value.capacity() > inlineCapacity();
  }
  Field& f = *added;
  f.name.resize(token.size());
  capitalizeTokenInPlace(f.name.data(), f.name.size());
  names_ |= nameBit(token);
  namesAreTokens_ = false;
  inOrder_ = false;
  return f.value;
}

void Header::delPresent(std::string_view name) {
  // Nothing is moved until a field of the name is found.
  auto matches = [&](const Field& f) { return equalsIgnoreCase(name, f.name); };
  auto first = std::find_if(fields_.begin(), fields_.end(), matches);
  if (first == fields_.end()) return;
  fields_.erase(std::remove_if(first, fields_.end(), matches), fields_.end());
  plainValues_ = 0;
}

}  // namespace tovrin
