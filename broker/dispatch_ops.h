#pragma once
// The request codes that run a key operation: unpack the body, run the operation, pack the answer.
#include <cstddef>
#include <cstdint>

#include "keys/key_context.h"
#include "records/record_layout.h"

namespace qx {

// Runs the operation of code on ctx for who (its row in broker/op_table.h) and packs its answer
// record into answer (*length: capacity in, record length out). false, with nothing packed, for a
// code that has no row.
bool RunOperation(CKeyContext& ctx, uint8_t code, const uint8_t* request, size_t count,
                  const rec::RequestHeader& header, uint8_t* answer, uint32_t* length,
                  const Requester& who = Requester::None());

}  // namespace qx
