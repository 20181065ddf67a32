#include "broker/dispatch_ops.h"

#include "broker/op_table.h"

namespace qx {

namespace ops {

const Row* FindRow(uint8_t code) {
  for (auto family : kFamilies)
    for (const Row& row : family())
      if (row.code == code) return &row;
  return nullptr;
}

}  // namespace ops

bool RunOperation(CKeyContext& ctx, uint8_t code, const uint8_t* request, size_t count,
                  const rec::RequestHeader& header, uint8_t* answer, uint32_t* length, const Requester& who) {
  const ops::Row* row = ops::FindRow(code);
  if (row == nullptr) return false;
  row->run({ctx, request, count, header, answer, length, who});
  return true;
}

}  // namespace qx
