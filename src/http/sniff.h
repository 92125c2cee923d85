#pragma once
#include <string_view>

namespace tovrin {

// The media type of content by its first bytes (at most 512 are looked at),
// following the sniffing rules of the WHATWG MIME Sniffing standard as this
// server applies them; "application/octet-stream" when nothing matches.
// Allocates nothing; the result points at static text.
std::string_view detectContentType(std::string_view data);

}  // namespace tovrin
