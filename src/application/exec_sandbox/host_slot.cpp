// The per-thread slot of the host context. Apart from host_context.cpp, which the engine module
// also builds: the module reaches this one slot through its links, so that the program and the
// module see the same context on a thread.
#include "exec_sandbox/host_context.hpp"

namespace zorv::exec_sandbox::internal {

HostSlot& host_slot() {
  thread_local HostSlot slot;
  return slot;
}

}  // namespace zorv::exec_sandbox::internal
