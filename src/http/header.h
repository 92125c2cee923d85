#pragma once
// Header fields of a request or a response: an ordered list of (name, value)
// pairs with names kept in capitalized form ("content-type" -> "Content-Type").
#include <cassert>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/inline_vector.h"
#include "http/ascii.h"

namespace tovrin {

// The capitalized form of a field name already known to be a non-empty token
// (one that the request parser has checked): the first letter and every
// letter after "-" in upper case, all other letters in lower case.
std::string capitalizedFieldName(std::string_view token);
// The same, made a word at a time as the parser's fields are (see
// Header::addCapitalized): for every token, equal to capitalizedFieldName.
std::string capitalizedToken(std::string_view token);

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
  // A name a FieldName gave before: the fields a reply record holds as they
  // stand (http/reply.h) keep only its bytes.
  friend class HeldFields;
  friend class ReplyRecord;
  struct Held {};
  constexpr FieldName(std::string_view name, Held) : name_(name) {}
  static FieldName held(std::string_view name) {
    assert(isCapitalizedToken(name));
    return FieldName(name, Held{});
  }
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

// A field value that the server made itself and that the framing may write
// as it stands: no CR or LF anywhere in it, and no blank or tab at either
// end, so the framing's cleaning (line ends to blanks, blanks and tabs off
// both ends) would leave it unchanged. A constant is checked when the code is
// compiled; text made at run time is the caller's promise (`made`), given
// only for text of a fixed form: a date the server formats, digits, a media
// type of the table. Debug builds check the promise.
class ServerValue {
 public:
  consteval explicit ServerValue(const char* literal) : text_(literal) {
    if (!needsNoCleaning(text_)) throw "a server value must need no cleaning";
  }
  static ServerValue made(std::string_view text);
  constexpr std::string_view view() const { return text_; }

  static constexpr bool needsNoCleaning(std::string_view v) {
    if (!v.empty() &&
        (isOwsOrLineEnd(static_cast<unsigned char>(v.front())) || isOwsOrLineEnd(static_cast<unsigned char>(v.back()))))
      return false;
    for (char c : v) {
      if (c == '\r' || c == '\n') return false;
    }
    return true;
  }

 private:
  struct Made {};
  constexpr ServerValue(std::string_view text, Made) : text_(text) {}
  std::string_view text_;
};

inline ServerValue ServerValue::made(std::string_view text) {
  assert(needsNoCleaning(text));
  return ServerValue(text, Made{});
}

// A field that the server sets with a value it made: see Header::set.
struct ServerField {
  FieldName name;
  ServerValue value;
};

// True when the comma-separated list `value` holds `token`, compared without
// regard to ASCII case ("Connection: keep-alive, Upgrade").
bool headerValueHasToken(std::string_view value, std::string_view token);

// The order in which the framing writes field names: ascending byte order
// (bytes compare as unsigned, as in the strings).
constexpr bool nameSortsBefore(std::string_view a, std::string_view b) {
  // Most names differ in their first byte, which settles the order without
  // a call to compare the rest.
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

class Header {
 public:
  struct Field {
    Field() = default;
    Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    // Made from the bytes of a name and a value, each string constructed
    // as it stands in the list.
    Field(std::string_view n, std::string_view v, std::in_place_t) : name(n), value(v) {}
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
  // A value the server made: the framing writes it with no cleaning.
  void set(FieldName name, ServerValue value);
  // Sets each of `fields` in turn, as set(name, value) would, in one pass:
  // the fields a handler sets together, best given in the framing's order.
  void set(std::span<const ServerField> fields);
  void add(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string&& value);
  void add(std::string_view name, const char* value) { add(name, std::string_view(value)); }
  // Adds a field under the capitalized form of `token`, a name known to be a
  // token (the parser's fast path), made in place in the list; returns its
  // value, for the parser to join continuation lines to.
  std::string& addCapitalized(std::string_view token, std::string_view value);
  // The same for a name and a value that lie in memory that may be read
  // from each up to `readableEnd` (the rest of the parser's block): short
  // ones are made a string's whole inline room at a time.
  std::string& addCapitalized(std::string_view token, std::string_view value, const char* readableEnd);
  // The bytes a string holds without memory of its own (libstdc++'s).
  static constexpr size_t kInlineRoom = 15;
  // Most names deleted are not there: the test of the name's bit is inline.
  void del(std::string_view name) {
    if ((names_ & nameBit(name)) != 0) delPresent(name);
  }
  void clear() {
    if (longValues_) keepValueMemory();
    longValues_ = false;
    fields_.clear();
    namesAreTokens_ = true;
    inOrder_ = true;
    plainValues_ = 0;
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
    inOrder_ = false;
    plainValues_ = 0;
    names_ = ~uint64_t{0};
    longValues_ = true;
    return fields_;
  }
  // True when every name is known to be a token: all came through set() or
  // add(), which check each byte of a name anyway. The framing then need not
  // check them again before it writes them.
  bool namesAreTokens() const { return namesAreTokens_; }
  // True when the fields are in the framing's order already: by name in
  // ascending byte order, fields of one name in the order they were added
  // (a stable sort would leave them as they are). Handlers that set their
  // fields in that order spare the framing its sort.
  bool inOrder() const { return inOrder_; }
  // True when the value of field `i` is known to need no cleaning: it was
  // set as a ServerValue. False promises nothing.
  bool valueIsPlain(size_t i) const { return i < kPlainBits && (plainValues_ >> i & 1u) != 0; }

  // One bit of a name, the same for every spelling of it in any case: from
  // its length and its first byte with the case bit set. The factor keeps
  // the names that most requests carry (Host, User-Agent, Accept, ...) off
  // the bits of the names the server looks up and mostly does not find
  // (Expect, Range, the conditions, Transfer-Encoding, ...): see the test
  // of nameBit before changing it.
  static constexpr uint64_t nameBit(std::string_view name) {
    const size_t first = name.empty() ? 0 : (static_cast<unsigned char>(name[0]) | 0x20u);
    return uint64_t{1} << ((name.size() * 49 + first) & 63);
  }
  // False when no field of any name whose bits are in `bits` (nameBit of
  // each, or-ed) is present: one test for a group of lookups that mostly
  // find nothing. True promises nothing.
  bool mayHaveAny(uint64_t bits) const { return (names_ & bits) != 0; }

 private:
  // Hands the memory of the fields' long values to the thread's spares.
  void keepValueMemory();
  // The work of del() for a name whose bit is set.
  void delPresent(std::string_view name);
  // The scan behind get(), for a name whose bit is set.
  const std::string* find(std::string_view name) const;
  // `name` as a field holds it: in capitalized form when it is a token.
  std::string storedName(std::string_view name);
  // A new field at the end, with a name as it is to be stored and a value,
  // each a view or a string to move in.
  template <typename Name, typename Value>
  void append(Name&& name, Value&& value);

  static constexpr size_t kPlainBits = 32;

  Fields fields_;
  // Bit i: the value of fields_[i] needs no cleaning (valueIsPlain). Rules:
  // a bit is set only when its field is added with a ServerValue, and no
  // bit is set at or beyond fields_.size(); anything that removes or moves
  // fields clears them all (the framing then cleans, which changes no byte
  // of a plain value).
  uint32_t plainValues_ = 0;
  bool namesAreTokens_ = true;
  // See inOrder(). Rule: every field added at the end keeps it only when its
  // name does not sort before the last one's; removing fields keeps it (the
  // others keep their order); anything else clears it.
  bool inOrder_ = true;
  // A value of a field set or added here may be too long for a string's
  // inline room: only then are the values looked at when the header goes.
  bool longValues_ = false;
  // The bits of the names present: a name whose bit is clear is not there,
  // so the lookup of an absent name (most lookups: Expect, Range, Date, ...)
  // scans nothing. Rule: every field added sets its name's bit; a bit may
  // stay set after its field goes, never the other way round.
  uint64_t names_ = 0;
};

}  // namespace tovrin
