/*
 * Holds the single copy of each run setting and the reset that restores the starting values. The
 * defaults stand twice, in the initializers and in resetRunSettings, so a changed default must be
 * changed in both.
 */
#include "base/settings.h"

#include "base/utils.h"

#ifndef BOARDCTL_VERSION
#error "BOARDCTL_VERSION comes from the build: the project version in CMakeLists.txt"
#endif

char gComPortName[kPortNameField] = "COM1";
uint32_t gBaudRate = 38400;
// The project's version (CMakeLists.txt), which the package carries too.
const char* const version = BOARDCTL_VERSION;
bool rebootRequired = true;
bool isBeta = false;
bool stepScript = false;
bool output_Code = false;
char output_Code_fname[kCodeFileNameField] = "";
char updateMode = '\0';
char updateFile[kFileNameField] = "";
char scriptFile[kFileNameField] = "";
const char* cmd = nullptr;
HANDLE gCom = 0;

void resetRunSettings() {
  copyToField(gComPortName, sizeof gComPortName, "COM1");
  gBaudRate = 38400;
  rebootRequired = true;
  isBeta = false;
  stepScript = false;
  output_Code = false;
  output_Code_fname[0] = '\0';
  updateMode = '\0';
  updateFile[0] = '\0';
  scriptFile[0] = '\0';
  cmd = nullptr;
  // Only overwrites the handle; nothing is closed here.
  gCom = 0;
}
