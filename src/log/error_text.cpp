/*
 * Turns an errno value into strerror's message, lower-cased as ASCII.
 */
#include "log/error_text.h"

#include <cstring>

#include "http/ascii.h"

namespace tovrin {

std::string lowerErrorText(int err) { return asciiLowerCase(std::strerror(err)); }

}  // namespace tovrin
