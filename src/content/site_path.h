#pragma once
// From a request path to the name of a file under the site root: lexical
// cleaning and the checks that keep every request inside the root.
#include <string>
#include <string_view>

namespace tovrin {

// True when s is well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);

// The root in the form that names are built on, cleaned lexically (nothing
// on disk is consulted): runs of "/" become one, "." elements go, each ".."
// goes together with the element before it, a ".." at the start of a rooted
// name goes; then the "/" that leads to an element follows ("./web/" gives
// "web/", "/" stays "/", and the working directory gives ""). A server works
// it out once for its root.
std::string siteNameBase(std::string_view root);

// The name to open for request path `path` under the root whose base is
// `base`: the path is rooted and cleaned, so it can never climb above the
// root, then joined to the root and cleaned again ("./web/" and "/a/b.txt"
// give "web/a/b.txt"), into `name` (what it held before goes; its memory is
// kept, so a caller that keeps the string between requests allocates none).
// False when the name is refused: not UTF-8, or holding a NUL byte, which
// the file system would read as the end of the name.
bool siteFileNameAt(std::string_view base, std::string_view path, std::string& name);

// The same for a path known to be made only of bytes that a path keeps
// unescaped (Url::pathIsPlain): ASCII without NUL, so it passes the checks
// without a look, and one already in clean form (no empty element but a
// last one, no "." or "..") is joined as it stands. Rule: it gives what
// siteFileNameAt gives for every such path.
bool siteFileNameAtPlain(std::string_view base, std::string_view path, std::string& name);

}  // namespace tovrin
