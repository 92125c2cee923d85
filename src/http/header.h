#pragma once
// Header fields of a request or a response: an ordered list of (name, value)
// pairs with names kept in capitalized form ("content-type" -> "Content-Type").
#include <cstdint>
#include <string>
#include <string_view>

#include "base/inline_vector.h"
#include "http/ascii.h"

namespace tovrin {

// The capitalized form of a field name already known to be a non-empty token
// (one that the request parser has checked): the first letter and every
// letter after "-" in upper case, all other letters in lower case.
std::string capitalizedFieldName(std::string_view token);

bool isToken(std::string_view s);

// True when `name` is a non-empty token in capitalized form.
constexpr bool isCapitalizedToken(std::string_view name) {
  if (name.empty()) return false;
  bool upper = true;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    if (c != (upper ? asciiUpper(c) : asciiLower(c))) return false;
    upper = c == '-';
  }
  return true;
}

// A field name written into the code, known when the code is compiled to be
// a capitalized token: a field set under it is stored as the name stands, with
// no check and no conversion while a request waits.
class FieldName {
 public:
  consteval explicit FieldName(std::string_view name) : name_(name) {
    if (!isCapitalizedToken(name)) throw "a field name in the code must be a token in capitalized form";
  }
  constexpr std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// The names that the server's own replies set.
inline constexpr FieldName kAcceptRanges{"Accept-Ranges"};
inline constexpr FieldName kConnection{"Connection"};
inline constexpr FieldName kContentLength{"Content-Length"};
inline constexpr FieldName kContentRange{"Content-Range"};
inline constexpr FieldName kContentType{"Content-Type"};
inline constexpr FieldName kLastModified{"Last-Modified"};
inline constexpr FieldName kLocation{"Location"};
inline constexpr FieldName kXContentTypeOptions{"X-Content-Type-Options"};

// True when the comma-separated list `value` holds `token`, compared without
// regard to ASCII case ("Connection: keep-alive, Upgrade").
bool headerValueHasToken(std::string_view value, std::string_view token);

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // Most requests and replies have a few fields: these live in the header
  // itself.
  static constexpr size_t kInlineFields = 8;
  using Fields = InlineVector<Field, kInlineFields>;

  Header() = default;
  Header(const Header&) = default;
  Header(Header&&) = default;
  Header& operator=(const Header&) = default;
  Header& operator=(Header&&) = default;
  // The memory of values too long for a string's inline room goes back to
  // the thread, for the next fields' values.
  ~Header() {
    if (longValues_) keepValueMemory();
  }

  // The first value of `name` (capitalized), or nullptr when absent. The
  // test of the name's bit is inline: for a name written in the code it is
  // one instruction, and it answers most lookups.
  const std::string* get(std::string_view name) const { return (names_ & nameBit(name)) == 0 ? nullptr : find(name); }
  // The first value, or "" when absent.
  std::string_view value(std::string_view name) const {
    const std::string* v = get(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  bool has(std::string_view name) const { return get(name) != nullptr; }
  size_t count(std::string_view name) const;

  // Replaces every earlier value of `name`. A value given as a temporary
  // string is moved into the field.
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string&& value);
  void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
  // The same under a name known to be capitalized.
  void set(FieldName name, std::string_view value);
  void set(FieldName name, std::string&& value);
  void set(FieldName name, const char* value) { set(name, std::string_view(value)); }
  void add(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string&& value);
  void add(std::string_view name, const char* value) { add(name, std::string_view(value)); }
  // Adds a field under the capitalized form of `token`, a name known to be a
  // token (the parser's fast path), made in place in the list; returns its
  // value, for the parser to join continuation lines to.
  std::string& addCapitalized(std::string_view token, std::string_view value);
  void del(std::string_view name);
  void clear() {
    if (longValues_) keepValueMemory();
    longValues_ = false;
    fields_.clear();
    namesAreTokens_ = true;
    names_ = 0;
  }
  // Room for `n` fields in all.
  void reserve(size_t n) { fields_.reserve(n); }

  bool empty() const { return fields_.empty(); }
  const Fields& fields() const { return fields_; }
  // Names changed through this list are no longer known to be tokens, nor
  // known to be absent.
  Fields& fields() {
    namesAreTokens_ = false;
    names_ = ~uint64_t{0};
    longValues_ = true;
    return fields_;
  }
  // True when every name is known to be a token: all came through set() or
  // add(), which check each byte of a name anyway. The framing then need not
  // check them again before it writes them.
  bool namesAreTokens() const { return namesAreTokens_; }

 private:
  // Hands the memory of the fields' long values to the thread's spares.
  void keepValueMemory();
  // The scan behind get(), for a name whose bit is set.
  const std::string* find(std::string_view name) const;
  // `name` as a field holds it: in capitalized form when it is a token.
  std::string storedName(std::string_view name);
  // A new field at the end, with a name as it is to be stored and a value,
  // each a view or a string to move in.
  template <typename Name, typename Value>
  void append(Name&& name, Value&& value);

  // One bit of a name, the same for every spelling of it in any case: from
  // its length and its first byte with the case bit set.
  static constexpr uint64_t nameBit(std::string_view name) {
    const size_t first = name.empty() ? 0 : (static_cast<unsigned char>(name[0]) | 0x20u);
    return uint64_t{1} << ((name.size() * 7 + first) & 63);
  }

  Fields fields_;
  bool namesAreTokens_ = true;
  // The bits of the names present: a name whose bit is clear is not there,
  // so the lookup of an absent name (most lookups: Expect, Range, Date, ...)
  // scans nothing. Rule: every field added sets its name's bit; a bit may
  // stay set after its field goes, never the other way round.
  uint64_t names_ = 0;
  // A value of a field set or added here may be too long for a string's
  // inline room: only then are the values looked at when the header goes.
  bool longValues_ = false;
};

}  // namespace tovrin
