// Notification channel of the serial I/O library: one-line notices on
// standard error, "<level>: <module> > <message>\n". A poster names its
// module and level, then posts; the two settings point at the caller's texts
// (string literals), nothing is copied.
#pragma once

// Module becomes the part of `m` after its last '/', or all of `m`.
void ioSetModule(const char* m);

// Level becomes `l` ("WARNING", or "ERROR" with two trailing blanks).
void ioSetLevel(const char* l);

// Formats the message (at most 1024 characters; longer ones are cut) and
// writes the notice line to standard error. Unset settings print as "".
void ioPostNotify(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
