#pragma once
// The check that a killed process group is gone, before work that must not overlap it (an
// account change, a new child with other secrets) goes on.
//
// Threads: any thread; blocks the caller, probing every 10 ms on zorv::clock() (a fake clock
// moves instead of sleeping). No state except the test seam below.

#include <cstdint>
#include <expected>
#include <functional>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace zorv::backends {

// Success once no process of the group is left: signal 0 to the group answers ESRCH, or every
// member left is a zombie (state Z in /proc), which the system's first process may never reap
// in a container. EPERM counts as present. Config errors: group id 0, an id above the largest
// signed 32-bit number, another probe error, and the deadline reached with the group present.
[[nodiscard]] std::expected<void, AppError> wait_for_process_tree_exit_until(
    std::uint64_t process_group_id, MonoTime deadline);

// Tests only: answers the probe instead of the system (0: present, else the errno). Empty:
// the system again.
void set_process_group_probe_for_test(std::function<int(int pgid)> probe);

}  // namespace zorv::backends
