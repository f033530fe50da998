// The Telnet layer of a serial port server (RFC 854 with the BINARY,
// SUPPRESS-GO-AHEAD and COM-PORT-OPTION options) as a pure codec: bytes in,
// bytes out, no I/O, no clock. The network connection (ioNetworkConnection)
// feeds it what the socket gives and sends what it answers.
//
// On the wire, 0xFF (IAC) starts a command; a data byte 0xFF travels doubled.
// The server mixes commands into the data at any point: option negotiation
// (WILL/WONT/DO/DONT), and subnegotiations (IAC SB option ... IAC SE), among
// them the line and modem state notices a COM-PORT server sends on its own.
// A command may be cut anywhere between two socket reads, so the receive side
// keeps its parser state from one call to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

// Commands (RFC 854).
constexpr uint8_t IAC = 255;   // interpret as command
constexpr uint8_t DONT = 254;  // asks the peer to stop an option
constexpr uint8_t DO = 253;    // asks the peer to start an option
constexpr uint8_t WONT = 252;  // refuses or stops an option of one's own
constexpr uint8_t WILL = 251;  // offers or starts an option of one's own
constexpr uint8_t SB = 250;    // subnegotiation begins
constexpr uint8_t SE = 240;    // subnegotiation ends

// Options.
constexpr uint8_t OPT_BINARY = 0;     // 8-bit data, no CR/NUL stuffing (RFC 856)
constexpr uint8_t OPT_ECHO = 1;       // the peer echoes what it receives (refused)
constexpr uint8_t OPT_SGA = 3;        // no go-ahead signals: full duplex (RFC 858)
constexpr uint8_t OPT_COM_PORT = 44;  // serial port control (RFC 2217)

// COM-PORT-OPTION commands, client to server; the server answers each with
// the command + 100 and the value it now uses.
constexpr uint8_t CPO_SIGNATURE = 0;
constexpr uint8_t CPO_SET_BAUDRATE = 1;       // 4 bytes, network order
constexpr uint8_t CPO_SET_DATASIZE = 2;       // 5..8
constexpr uint8_t CPO_SET_PARITY = 3;         // 1 none, 2 odd, 3 even, 4 mark, 5 space
constexpr uint8_t CPO_SET_STOPSIZE = 4;       // 1, 2, 3 (1.5)
constexpr uint8_t CPO_SET_CONTROL = 5;        // 1: no flow control
constexpr uint8_t CPO_NOTIFY_LINESTATE = 6;   // server notice: line state
constexpr uint8_t CPO_NOTIFY_MODEMSTATE = 7;  // server notice: modem lines
constexpr uint8_t CPO_PURGE_DATA = 12;        // 1 receive, 2 transmit, 3 both
constexpr uint8_t CPO_SERVER_OFFSET = 100;    // server's code = client's + 100
constexpr uint8_t CPO_COMMANDS = 13;          // client codes 0..12

constexpr uint8_t PARITY_NONE = 1;
constexpr uint8_t CONTROL_NO_FLOW = 1;
constexpr uint8_t PURGE_RECEIVED = 1;  // what the server's port received from the line
constexpr uint8_t PURGE_BOTH = 3;

// Appends `data` to `out` with every 0xFF doubled.
void escape(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// Appends IAC SB COM-PORT-OPTION command value... IAC SE to `out`, the value
// escaped.
void comPortCommand(uint8_t command, const std::vector<uint8_t>& value, std::vector<uint8_t>* out);

// One side of one option.
enum class OptionState : uint8_t {
  kOff,        // not in effect, never asked for by us
  kRequested,  // we asked for it and wait for the answer
  kOn,         // in effect
  kRefused,    // we asked for it and the peer said no
};

// The receive side and the option negotiation of one Telnet session.
class Codec {
 public:
  // Longest subnegotiation value kept; the rest of a longer one is dropped
  // (nothing the tool reads is longer than 8 bytes).
  static constexpr size_t kMaxSubnegotiation = 64;

  Codec() = default;

  // The opening requests of a client that wants 8-bit data both ways, no
  // go-aheads and to control the server's serial port: WILL BINARY, DO
  // BINARY, WILL SGA, DO SGA, WILL COM-PORT-OPTION, in that order. The
  // options asked for become kRequested.
  std::vector<uint8_t> start();

  // Parses `size` received bytes. Data bytes (0xFF undoubled) are appended
  // to *data; the answers the session owes the peer (option acknowledgements
  // and refusals) to *replies; COM-PORT answers are kept for takeAnswer().
  // Commands and subnegotiations are never data, wherever they fall; a
  // command cut at the end of `in` completes with the next call. Never loops:
  // a request for a state the option is already in is not answered.
  void receive(const uint8_t* in, size_t size, std::vector<uint8_t>* data,
               std::vector<uint8_t>* replies);

  // Our side of `option` (the peer's DO/DONT decide it) and the peer's side
  // (its WILL/WONT).
  OptionState local(uint8_t option) const { return local_[option]; }
  OptionState remote(uint8_t option) const { return remote_[option]; }

  // True, with the value in *value, once the server's answer to COM-PORT
  // command `command` (a client code, 0..12) came since the last take; the
  // answer is then consumed.
  bool takeAnswer(uint8_t command, std::vector<uint8_t>* value);

  // Subnegotiations received so far, COM-PORT notices included (for tests
  // and diagnostics).
  unsigned subnegotiations() const { return subnegotiations_; }

  // True between an IAC and the end of its command: the parser waits for
  // more bytes of a command, not for data.
  bool inCommand() const { return state_ != State::kData; }

 private:
  enum class State : uint8_t {
    kData,      // plain data
    kIac,       // after IAC
    kOption,    // after IAC WILL/WONT/DO/DONT: the option byte comes
    kSbOption,  // after IAC SB: the option byte comes
    kSb,        // inside a subnegotiation
    kSbIac,     // IAC inside a subnegotiation
  };

  void onCommand(uint8_t byte, std::vector<uint8_t>* data);
  void onOption(uint8_t verb, uint8_t option, std::vector<uint8_t>* replies);
  void onSubnegotiation();

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t sbOption_ = 0;
  std::vector<uint8_t> sb_;
  OptionState local_[256] = {};
  OptionState remote_[256] = {};
  bool answered_[CPO_COMMANDS] = {};
  std::vector<uint8_t> answers_[CPO_COMMANDS];
  unsigned subnegotiations_ = 0;
};

}  // namespace telnet
