// Line settings and their value tables. Each setting converts through one
// constexpr table scanned by one of four small lookups; every table closes
// with an entry whose id is -1, which ends the scan without being examined,
// so "undefined" is never taken as input and an id of -1 is a miss.
#include "io/ioSerialDescriptor.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>

namespace {

// The ids are the enumerator values of the header's enumerations, and the conversions cast between
// the two without a check, so a changed enumerator needs the same change in its row.
struct IOstrValueEntry {
  int32_t id;
  const char* value;
};

struct IOintValueEntry {
  int32_t id;
  int32_t value;
};

constexpr const char* IO_UNDEFINED_STR = "undefined";
constexpr int32_t IO_UNDEFINED_VAL = -1;

// Recognising a word here does not mean the line can use it: "rs422" converts to 1, and
// IoSerialConnection::configure() then refuses that interface.
constexpr IOstrValueEntry interfaceTable[] = {
    {0, "rs232"},
    {1, "rs422"},
    {IO_UNDEFINED_VAL, IO_UNDEFINED_STR},
};

// A new rate needs a Speed enumerator with the same id and a row above the closing one, since the
// scan stops there. It also needs an entry in kSpeedConstants, or TermioSpeed() falls back to
// 115200.
constexpr IOintValueEntry speedTable[] = {
    {0, 50},
    {1, 75},
    {2, 110},
    {3, 134},
    {4, 150},
    {5, 200},
    {6, 300},
    {7, 600},
    {8, 1200},
    {9, 1800},
    {10, 2400},
    {11, 4800},
    {12, 9600},
    {13, 19200},
    {14, 38400},
    {15, 57600},
    {16, 76800},
    {17, 115200},
    {IO_UNDEFINED_VAL, IO_UNDEFINED_VAL},
};

// Rows are found by id, not by position, so even (2) may stand before odd (1); indexing this table
// with a Parity would mix the two up.
constexpr IOstrValueEntry parityTable[] = {
    {0, "none"},
    {2, "even"},
    {1, "odd"},
    {IO_UNDEFINED_VAL, IO_UNDEFINED_STR},
};

constexpr IOintValueEntry sizeTable[] = {
    {0, 5}, {1, 6}, {2, 7}, {3, 8}, {IO_UNDEFINED_VAL, IO_UNDEFINED_VAL},
};

constexpr IOintValueEntry stopBitsTable[] = {
    {0, 1},
    {1, 2},
    {IO_UNDEFINED_VAL, IO_UNDEFINED_VAL},
};

constexpr IOstrValueEntry modeTable[] = {
    {0, "r"},
    {1, "w"},
    {2, "rw"},
    {IO_UNDEFINED_VAL, IO_UNDEFINED_STR},
};

const char* findStrValue(const IOstrValueEntry* table, int32_t id) {
  for (; table->id != IO_UNDEFINED_VAL; ++table) {
    if (table->id == id) return table->value;
  }
  return IO_UNDEFINED_STR;
}

int32_t findEnum(const IOstrValueEntry* table, const char* str) {
  // strcasecmp() must not be given a null pointer, so a null word becomes a miss before the scan.
  if (str == nullptr) return IO_UNDEFINED_VAL;
  for (; table->id != IO_UNDEFINED_VAL; ++table) {
    // The whole word has to match: "RW" passes over "r" and "w" and returns 2 from the third row
    // of modeTable.
    if (strcasecmp(table->value, str) == 0) return table->id;
  }
  return IO_UNDEFINED_VAL;
}

int32_t findIntValue(const IOintValueEntry* table, int32_t id) {
  for (; table->id != IO_UNDEFINED_VAL; ++table) {
    if (table->id == id) return table->value;
  }
  return IO_UNDEFINED_VAL;
}

// The table's type selects this overload. Only exact numbers match, with no rounding to a
// neighbour: 9600 returns id 12, while 9601 runs to the closing row and returns -1.
int32_t findEnum(const IOintValueEntry* table, int32_t value) {
  for (; table->id != IO_UNDEFINED_VAL; ++table) {
    if (table->value == value) return table->id;
  }
  return IO_UNDEFINED_VAL;
}

}  // namespace

IoSerialDescriptor::IoSerialDescriptor()
    : interface_(INTERFACE_RS232),
      speed_(SPEED_9600),
      maxSpeed_(SPEED_UNDEFINED),
      parity_(PARITY_NONE),
      size_(SIZE_8),
      stopBits_(STOPBITS_1),
      mode_(MODE_READ_WRITE),
      isBlocking_(true) {}

// Delegating first gives every member a value, so maxSpeed_, which nothing below assigns, is still
// SPEED_UNDEFINED. A caller who needs to know whether the settings were recognised has to look at
// the getters.
IoSerialDescriptor::IoSerialDescriptor(const char* portName, const char* interface, int speed,
                                       const char* parity, int size, int stopBits, const char* mode,
                                       bool block)
    : IoSerialDescriptor() {
  setPort(portName);
  interface_ = stringToInterface(interface);
  setParameters(speed, parity, size, stopBits, mode, block);
}

IoSerialDescriptor::~IoSerialDescriptor() = default;

// Assigning a null pointer to a std::string is undefined, hence the substitution of an empty text.
void IoSerialDescriptor::setPort(const char* p) { port_.assign(p != nullptr ? p : ""); }

const char* IoSerialDescriptor::port() const { return port_.c_str(); }

bool IoSerialDescriptor::setParameters(int speed, const char* parity, int size, int stopBits,
                                       const char* mode, bool block) {
  speed_ = intToSpeed(speed);
  parity_ = stringToParity(parity);
  size_ = intToSize(size);
  stopBits_ = intToStopBits(stopBits);
  mode_ = stringToMode(mode);
  isBlocking_ = block;
  // The test comes after all the assignments, so its short circuit cannot leave a setting
  // unconverted. With speed 9600 and size 9, speed_ becomes SPEED_9600, size_ becomes
  // SIZE_UNDEFINED and the result is false; nothing is rolled back.
  return speed_ != SPEED_UNDEFINED && parity_ != PARITY_UNDEFINED && size_ != SIZE_UNDEFINED &&
         stopBits_ != STOPBITS_UNDEFINED && mode_ != MODE_UNDEFINED;
}

IoSerialDescriptor::Interface IoSerialDescriptor::stringToInterface(const char* str) {
  return static_cast<Interface>(findEnum(interfaceTable, str));
}

const char* IoSerialDescriptor::interfaceToString(Interface value) {
  return findStrValue(interfaceTable, value);
}

IoSerialDescriptor::Speed IoSerialDescriptor::intToSpeed(int baud) {
  return static_cast<Speed>(findEnum(speedTable, baud));
}

int IoSerialDescriptor::speedToInt(Speed value) { return findIntValue(speedTable, value); }

IoSerialDescriptor::Parity IoSerialDescriptor::stringToParity(const char* str) {
  return static_cast<Parity>(findEnum(parityTable, str));
}

const char* IoSerialDescriptor::parityToString(Parity value) {
  return findStrValue(parityTable, value);
}

IoSerialDescriptor::Size IoSerialDescriptor::intToSize(int bits) {
  return static_cast<Size>(findEnum(sizeTable, bits));
}

int IoSerialDescriptor::sizeToInt(Size value) { return findIntValue(sizeTable, value); }

IoSerialDescriptor::StopBits IoSerialDescriptor::intToStopBits(int bits) {
  return static_cast<StopBits>(findEnum(stopBitsTable, bits));
}

int IoSerialDescriptor::stopBitsToInt(StopBits value) { return findIntValue(stopBitsTable, value); }

IoSerialDescriptor::Mode IoSerialDescriptor::stringToMode(const char* str) {
  return static_cast<Mode>(findEnum(modeTable, str));
}

const char* IoSerialDescriptor::modeToString(Mode value) { return findStrValue(modeTable, value); }

// The arguments must stay in the order of the format's fields. The lookups return a text even for
// an undefined setting, so no %s receives null; an undefined speed prints as "-1 baud".
void IoSerialDescriptor::dump() const {
  std::printf(
      "\n\nPort Configuration Dump: \n==========================================\n"
      "  Port (filename) : %s\n  Interface       : %s\n  Speed           : %d baud\n"
      "  Parity          : %s\n  Character Size  : %d\n  Stop Bits       : %d\n"
      "  Mode            : %s\n  Blocking        : %s\n",
      port(), interfaceToString(interface_), speedToInt(speed_), parityToString(parity_),
      sizeToInt(size_), stopBitsToInt(stopBits_), modeToString(mode_),
      isBlocking_ ? "true" : "false");
}
