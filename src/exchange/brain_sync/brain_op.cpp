/*
 * Builds a new operation with a random id and the current time, leaving optional fields absent.
 */
#include "brain_sync/brain_op.hpp"

#include "core/ids.hpp"
#include "core/time.hpp"

namespace zorv::brain_sync {

BrainOp BrainOp::make(std::string_view kind) {
  BrainOp op;
  op.op_id = ids::uuid_v4();
  op.kind = std::string(kind);
  op.created_at = timefmt::now_rfc3339();
  return op;
}

}  // namespace zorv::brain_sync
