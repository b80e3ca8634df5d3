#pragma once
// zorv::brain_sync seam: the memory::BrainOps that the application installs at start-up, so that
// the brain's writers (memory, clients, the brain graph) reach this operation log without
// including it, document additions and re-embeds included.

#include <memory>

namespace zorv::memory {
class BrainOps;
}

namespace zorv::brain_sync {

std::shared_ptr<memory::BrainOps> make_brain_ops();

}  // namespace zorv::brain_sync
