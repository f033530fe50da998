// Option negotiation follows the rule of RFC 854 that keeps two parties from
// answering each other forever: a request is answered only when it would
// change the option's state, and an answer to a request of our own is taken
// as the answer, not as a new request. Of the peer's offers, only those the
// tool needs are accepted; everything else (the ECHO that servers offer to
// make terminal programs send characters at once, most of all) is refused,
// so nothing comes back that the board did not send.
#include "io/ioTelnet.h"

namespace telnet {
namespace {

// What the tool takes: 8-bit data and no go-aheads both ways, and control of
// the server's port on our side.
bool wantLocal(uint8_t option) {
  return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}
bool wantRemote(uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void put(std::vector<uint8_t>* out, uint8_t verb, uint8_t option) {
  out->push_back(IAC);
  out->push_back(verb);
  out->push_back(option);
}

// One side of an option meets the peer's "on" (DO for ours, WILL for its own)
// or "off" (DONT, WONT). Returns the verb to answer with, or 0 for none.
uint8_t negotiate(OptionState* state, bool wanted, bool on, uint8_t yes, uint8_t no) {
  if (on) {
    if (!wanted) return no;  // refused; our state stays off
    switch (*state) {
      case OptionState::kOn:
        return 0;
      case OptionState::kRequested:
        *state = OptionState::kOn;  // the answer to our request
        return 0;
      default:
        *state = OptionState::kOn;
        return yes;
    }
  }
  switch (*state) {
    case OptionState::kOn:
      *state = OptionState::kOff;
      return no;  // acknowledge the change
    case OptionState::kRequested:
      *state = OptionState::kRefused;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void escape(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < size; ++i) {
    out->push_back(data[i]);
    if (data[i] == IAC) out->push_back(IAC);
  }
}

void comPortCommand(uint8_t command, const std::vector<uint8_t>& value, std::vector<uint8_t>* out) {
  out->push_back(IAC);
  out->push_back(SB);
  out->push_back(OPT_COM_PORT);
  out->push_back(command);
  escape(value.data(), value.size(), out);
  out->push_back(IAC);
  out->push_back(SE);
}

std::vector<uint8_t> Codec::start() {
  std::vector<uint8_t> out;
  put(&out, WILL, OPT_BINARY);
  put(&out, DO, OPT_BINARY);
  put(&out, WILL, OPT_SGA);
  put(&out, DO, OPT_SGA);
  put(&out, WILL, OPT_COM_PORT);
  local_[OPT_BINARY] = OptionState::kRequested;
  remote_[OPT_BINARY] = OptionState::kRequested;
  local_[OPT_SGA] = OptionState::kRequested;
  remote_[OPT_SGA] = OptionState::kRequested;
  local_[OPT_COM_PORT] = OptionState::kRequested;
  return out;
}

void Codec::receive(const uint8_t* in, size_t size, std::vector<uint8_t>* data,
                    std::vector<uint8_t>* replies) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = in[i];
    switch (state_) {
      case State::kData:
        if (byte == IAC) {
          state_ = State::kIac;
        } else {
          data->push_back(byte);
        }
        break;
      case State::kIac:
        onCommand(byte, data);
        break;
      case State::kOption:
        state_ = State::kData;
        onOption(verb_, byte, replies);
        break;
      case State::kSbOption:
        sbOption_ = byte;
        sb_.clear();
        state_ = State::kSb;
        break;
      case State::kSb:
        if (byte == IAC) {
          state_ = State::kSbIac;
        } else if (sb_.size() < kMaxSubnegotiation) {
          sb_.push_back(byte);
        }
        break;
      case State::kSbIac:
        if (byte == IAC) {
          if (sb_.size() < kMaxSubnegotiation) sb_.push_back(IAC);
          state_ = State::kSb;
        } else if (byte == SE) {
          state_ = State::kData;
          onSubnegotiation();
        } else {
          // A command inside a subnegotiation: the peer broke it off. The
          // subnegotiation is dropped and the command taken as it stands.
          onCommand(byte, data);
        }
        break;
    }
  }
}

void Codec::onCommand(uint8_t byte, std::vector<uint8_t>* data) {
  switch (byte) {
    case IAC:
      data->push_back(IAC);  // a doubled data byte
      state_ = State::kData;
      break;
    case WILL:
    case WONT:
    case DO:
    case DONT:
      verb_ = byte;
      state_ = State::kOption;
      break;
    case SB:
      state_ = State::kSbOption;
      break;
    default:
      // NOP, GA, DM, BRK, AYT and the like: nothing a serial line carries.
      state_ = State::kData;
      break;
  }
}

void Codec::onOption(uint8_t verb, uint8_t option, std::vector<uint8_t>* replies) {
  uint8_t answer = 0;
  if (verb == DO || verb == DONT) {
    answer = negotiate(&local_[option], wantLocal(option), verb == DO, WILL, WONT);
  } else {
    answer = negotiate(&remote_[option], wantRemote(option), verb == WILL, DO, DONT);
  }
  if (answer != 0) put(replies, answer, option);
}

void Codec::onSubnegotiation() {
  ++subnegotiations_;
  if (sbOption_ != OPT_COM_PORT || sb_.empty()) return;
  const uint8_t code = sb_[0];
  if (code < CPO_SERVER_OFFSET || code >= CPO_SERVER_OFFSET + CPO_COMMANDS) return;
  const uint8_t command = static_cast<uint8_t>(code - CPO_SERVER_OFFSET);
  answered_[command] = true;
  answers_[command].assign(sb_.begin() + 1, sb_.end());
}

bool Codec::takeAnswer(uint8_t command, std::vector<uint8_t>* value) {
  if (command >= CPO_COMMANDS || !answered_[command]) return false;
  answered_[command] = false;
  *value = answers_[command];
  return true;
}

}  // namespace telnet
