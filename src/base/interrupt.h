// Ctrl-C, SIGTERM and a hang-up of the terminal end a run at once: the
// process dies of the signal, as it would without a handler, whatever
// exchange with the board it was waiting on. The kernel releases the port
// (and its locks) with the process. One thing is done first: a file that a
// transfer is filling is removed, so that an interrupted read never leaves a
// file that looks like a whole image.
#pragma once

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. The boardctl program
// calls it once, before it opens the port.
void installInterruptHandlers();

// Names the file a transfer is filling, or null once it is whole (or kept as
// it is after a failure). `path` must stay valid until the next call.
void setFileInProgress(const char* path);
