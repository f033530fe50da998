// The serial port before it is opened: its name under /dev and its line
// settings (interface, speed, parity, character size, stop bits, access mode,
// blocking), kept as enumerations and converted to and from the numbers and
// words callers use. The settings reach the line only when IoSerialConnection
// opens or configures the port.
#pragma once

#include <string>

#include "io/ioDescriptor.h"

class IoSerialDescriptor : public IoDescriptor {
 public:
  // Every enumeration has an _UNDEFINED member of value -1: what an
  // unrecognised number or word converts to.
  enum Interface { INTERFACE_UNDEFINED = -1, INTERFACE_RS232 = 0, INTERFACE_RS422 = 1 };
  enum Speed {
    SPEED_UNDEFINED = -1,
    SPEED_MINIMUM = 0,
    SPEED_50 = 0,
    SPEED_75 = 1,
    SPEED_110 = 2,
    SPEED_134 = 3,
    SPEED_150 = 4,
    SPEED_200 = 5,
    SPEED_300 = 6,
    SPEED_600 = 7,
    SPEED_1200 = 8,
    SPEED_1800 = 9,
    SPEED_2400 = 10,
    SPEED_4800 = 11,
    SPEED_9600 = 12,
    SPEED_19200 = 13,
    SPEED_38400 = 14,
    SPEED_57600 = 15,
    SPEED_76800 = 16,
    SPEED_115200 = 17,
    SPEED_MAXIMUM = 17
  };
  enum Parity { PARITY_UNDEFINED = -1, PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };
  enum Size { SIZE_UNDEFINED = -1, SIZE_5 = 0, SIZE_6 = 1, SIZE_7 = 2, SIZE_8 = 3 };
  enum StopBits { STOPBITS_UNDEFINED = -1, STOPBITS_1 = 0, STOPBITS_2 = 1 };
  enum Mode { MODE_UNDEFINED = -1, MODE_READ_ONLY = 0, MODE_WRITE_ONLY = 1, MODE_READ_WRITE = 2 };

  // No name; RS232, 9600 baud, no parity, 8 data bits, 1 stop bit,
  // read-write, blocking. Holds no handle.
  IoSerialDescriptor();

  // Name `portName` (null reads as empty), interface from its word, then
  // setParameters(...) with its result ignored. Holds no handle.
  IoSerialDescriptor(const char* portName, const char* interface, int speed, const char* parity,
                     int size, int stopBits, const char* mode, bool block);

  // Releases the name; the base destructor closes any held handle.
  ~IoSerialDescriptor() override;

  // The name becomes a copy of `p` (null reads as empty). Any length is kept
  // here; IoSerialConnection::open refuses names whose device path would not
  // fit its 511 characters.
  void setPort(const char* p);

  // The name, zero-terminated, never null (empty when none was set). Valid
  // until the next setPort or destruction.
  const char* port() const;

  // Stores every setting converted from its number or word, recognised or
  // not (an unrecognised one becomes its _UNDEFINED member, replacing the
  // previous value). Returns true when all five were recognised. The
  // interface and the name are not touched.
  bool setParameters(int speed, const char* parity, int size, int stopBits, const char* mode,
                     bool block);

  Interface interface() const { return interface_; }
  Speed speed() const { return speed_; }
  Speed maxSpeed() const { return maxSpeed_; }
  Parity parity() const { return parity_; }
  Size size() const { return size_; }
  StopBits stopBits() const { return stopBits_; }
  Mode mode() const { return mode_; }
  bool isBlocking() const { return isBlocking_; }

  void setInterface(Interface value) { interface_ = value; }
  void setSpeed(Speed value) { speed_ = value; }
  void setParity(Parity value) { parity_ = value; }
  void setSize(Size value) { size_ = value; }
  void setStopBits(StopBits value) { stopBits_ = value; }
  void setMode(Mode value) { mode_ = value; }
  void setBlocking(bool value) { isBlocking_ = value; }

  // Conversions, each one scan of its value table. Words match ignoring case
  // ("None", "RW"); "undefined" is never recognised as input. Misses give the
  // _UNDEFINED member, -1 or "undefined". Returned texts are constants of the
  // tables (never null, never to be freed). A null word is a miss.
  static Interface stringToInterface(const char* str);
  static const char* interfaceToString(Interface value);
  static Speed intToSpeed(int baud);
  static int speedToInt(Speed value);
  static Parity stringToParity(const char* str);
  static const char* parityToString(Parity value);
  static Size intToSize(int bits);
  static int sizeToInt(Size value);
  static StopBits intToStopBits(int bits);
  static int stopBitsToInt(StopBits value);
  static Mode stringToMode(const char* str);
  static const char* modeToString(Mode value);

  // Prints the name and the settings on standard output ("Port Configuration
  // Dump"); undefined settings print as "undefined" or -1.
  void dump() const;

 private:
  std::string port_;
  Interface interface_;
  Speed speed_;
  Speed maxSpeed_;  // highest speed of the port; nothing sets or reads it yet
  Parity parity_;
  Size size_;
  StopBits stopBits_;
  Mode mode_;
  bool isBlocking_;
};
