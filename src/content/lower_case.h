#pragma once
// Lower-casing of UTF-8 text by the simple Unicode lower-case mapping, as the
// content-type table keys its case-insensitive view.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tovrin {

// Writes the lower-case form of `text` into `out`, as far as it fits, and
// returns the length that the whole form needs: a result larger than
// out.size() means the form did not fit and `out` holds only its beginning.
// Bytes that are not part of well-formed UTF-8 are copied unchanged.
std::size_t lowerCaseInto(std::string_view text, std::span<char> out);

// The same, as a new string.
std::string lowerCase(std::string_view text);

}  // namespace tovrin
