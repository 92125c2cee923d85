#pragma once
// The text of a system error as the service's own log lines show it.
#include <string>

namespace tovrin {

// The C library's message for `err`, in lower case ("address already in
// use"), to stand after the failed call in a line such as
// "listen tcp :8080: bind: address already in use".
std::string lowerErrorText(int err);

}  // namespace tovrin
