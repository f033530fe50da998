// Run settings: process-wide values set from the command line by the driver
// and read by the device operations and scripts. One instance each, alive for
// the whole process. Text settings are fixed-size fields; a longer text is cut
// to the field's capacity (see copyToField).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/handle.h"

constexpr size_t kPortNameField = 255;  // at most 254 characters
constexpr size_t kCodeFileNameField = 256;
constexpr size_t kFileNameField = 512;  // update, script and DataFlash file names

extern char gComPortName[kPortNameField];           // -c; "COM1" until set
extern uint32_t gBaudRate;                          // always 38400
extern const char* const version;                   // the project version: banner and -v
extern bool rebootRequired;                         // cleared by -n and -s
extern bool isBeta;                                 // -b: write the BETA marker
extern bool stepScript;                             // -s, and script "STEP" lines
extern bool output_Code;                            // -o: translate the script into C
extern char output_Code_fname[kCodeFileNameField];  // -o file name
extern char updateMode;                             // -u letter (M, N, A, ...)
extern char updateFile[kFileNameField];             // firmware file of -u
extern char scriptFile[kFileNameField];             // -f script file
extern const char* cmd;                             // -q console command, or null
extern HANDLE gCom;                                 // handed to the port adapter; stays 0

// Puts every run setting back to its initial value (tests run several
// command lines in one process).
void resetRunSettings();
