#include "base/settings.h"

#include "base/utils.h"

char gComPortName[kPortNameField] = "COM1";
uint32_t gBaudRate = 38400;
const char* const version = "2.40";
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
  gCom = 0;
}
