// The tool's own option scanner. It scans options in order and never
// reorders arguments: scanning stops at the first argument that is not an
// option, at "-" and after "--". Options without an argument may share one
// word ("-bn"); the last option of such a cluster may take its argument from
// the rest of the word or from the next word ("-uM", "-u M", "-bc com2").
//
// Its state is process-wide, as the driver advances `optind` itself to take
// the values that follow -r, -w and -u. Kept in a namespace so that it can
// never be confused with the C library's getopt state of the same names.
#pragma once

namespace cli {

extern int optind;    // next argument to examine; starts at 1
extern char* optarg;  // argument of the option just returned, or null
extern int optopt;    // option character examined last

// Returns the next option character, '?' for an option outside `optstring`
// or a missing option argument (after printing "%s: illegal option -- %c\n"
// or "%s: option requires an argument -- %c\n" with argv[0] on standard
// error), or -1 at the end of the options.
int mygetopt(int argc, char* const argv[], const char* optstring);

// Puts the scanner back to its initial state (optind 1, no optarg, sp 1).
void resetOptionScanner();

}  // namespace cli
