#include "request_kind.h"

#include <iterator>

#include "protocol/requests.h"

namespace {

// The binary kinds in enum order, each with its opcode: names come from the
// request catalogue, so a rule names a request as the tool's codec does.
struct BinaryKind {
  RequestKind kind;
  uint8_t opcode;
};
constexpr BinaryKind kBinaryKinds[] = {
    {KIND_MICRO_START, OP_MICRO_UPDATE_START},
    {KIND_MICRO_DATA, OP_MICRO_DATA},
    {KIND_JUMP, OP_JUMP_TO_APP},
    {KIND_COMPLETE, OP_UPDATE_COMPLETE},
    {KIND_REBOOT, OP_REBOOT},
    {KIND_DF_WRITE, OP_DF_WRITE},
    {KIND_DF_READ, OP_DF_READ},
    {KIND_BUF1_WRITE, OP_DF_BUFFER1_WRITE},
    {KIND_BUF2_WRITE, OP_DF_BUFFER2_WRITE},
    {KIND_BUF1_TO_PAGE, OP_DF_BUFFER1_TO_PAGE},
    {KIND_BUF2_TO_PAGE, OP_DF_BUFFER2_TO_PAGE},
    {KIND_PAGE_SIZE, OP_DF_PAGE_SIZE},
    {KIND_DF_STATUS, OP_DF_STATUS},
};

// Compares opcodes, not catalogue pointers: a sanitizer build does not take
// a pointer comparison as a constant expression.
constexpr bool isCatalogued(uint8_t opcode) {
  for (const RequestInfo& info : kRequestCatalogue) {
    if (info.opcode == opcode) return true;
  }
  return false;
}

constexpr bool everyOpcodeHasItsKind() {
  int index = 0;
  for (const BinaryKind& entry : kBinaryKinds) {
    if (entry.kind != index++ || !isCatalogued(entry.opcode)) return false;
  }
  return index == KIND_UNKNOWN && index == static_cast<int>(std::size(kRequestCatalogue));
}
static_assert(everyOpcodeHasItsKind(),
              "each catalogued opcode needs one binary kind, in the order of RequestKind");

// The kinds that are no catalogued opcode, from KIND_UNKNOWN on.
constexpr const char* kOtherKindNames[] = {"unknown", "fpga", "i2c", "console-other"};
static_assert(std::size(kOtherKindNames) == KIND_COUNT - KIND_UNKNOWN, "a kind has no name");

}  // namespace

const char* requestKindName(RequestKind kind) {
  if (kind >= 0 && kind < KIND_UNKNOWN) return requestInfo(kBinaryKinds[kind].opcode).name;
  if (kind >= KIND_UNKNOWN && kind < KIND_COUNT) return kOtherKindNames[kind - KIND_UNKNOWN];
  return "?";
}

RequestKind requestKindOf(uint8_t opcode) {
  for (const BinaryKind& entry : kBinaryKinds) {
    if (entry.opcode == opcode) return entry.kind;
  }
  return KIND_UNKNOWN;
}
