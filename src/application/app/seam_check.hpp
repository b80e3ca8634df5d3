#pragma once
// The start-up check of the seams the application installs: after install_services and the
// managed state's installs, every slot should hold its real implementation and not the default a
// process without it keeps (the "... is not installed in this process" answers). What still holds
// its default is named, one error line each.
//
// Threads: any; reads the slots' current values.

#include <cstddef>
#include <string>
#include <vector>

namespace zorv::app {

class Dispatcher;

// The seams whose slot holds no implementation, in a fixed order: the named seams first, then
// "tool handler SERVER/TOOL" for each routed built-in tool without a handler, then
// "command handler NAME" for each table command that `dispatcher` has no handler for.
std::vector<std::string> seams_without_implementation(const Dispatcher& dispatcher);

// Logs "start-up: the seam NAME has no implementation installed" at error level (target
// "zorv_lib") for each of seams_without_implementation, or, when there is none, "start-up: every
// seam has its implementation installed" at info level; answers how many it named.
std::size_t report_seams_without_implementation(const Dispatcher& dispatcher);

}  // namespace zorv::app
