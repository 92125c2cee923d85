#pragma once
// Descriptors 0, 1 and 2 as the process starts.

namespace tovrin {

// Opens /dev/null on each of standard input, output and error that is
// closed. Call it first thing, before anything else opens a descriptor:
// otherwise the next socket or file opened takes the lowest free number, and
// whatever is written to standard error (every log line) lands in it. When
// /dev/null cannot be opened the descriptor stays closed.
void openMissingStandardDescriptors();

}  // namespace tovrin
