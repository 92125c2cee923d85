#pragma once
#include <cstddef>
#include <string_view>

namespace tovrin {

// How many leading bytes of content decide its type: whoever reads content to
// be sniffed (a file's first bytes, a reply's first body bytes) reads at most
// this many, and detectContentType looks at no more.
inline constexpr std::size_t kSniffWindow = 512;

// The media type of content by its first bytes (at most kSniffWindow),
// following the sniffing rules of the WHATWG MIME Sniffing standard as this
// server applies them; "application/octet-stream" when nothing matches.
// Allocates nothing; the result points at static text.
std::string_view detectContentType(std::string_view data);

}  // namespace tovrin
