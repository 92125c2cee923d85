#pragma once
#include <string>
#include <string_view>

namespace tovrin {

// Replaces & < > " ' by &amp; &lt; &gt; &#34; &#39;; every other byte stays.
std::string htmlEscape(std::string_view s);
// htmlEscape(s) appended to `out`.
void appendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace tovrin
