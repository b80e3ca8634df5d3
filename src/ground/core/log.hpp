#pragma once
// Process logger: spdlog to standard error, one named logger per module target.
// Level from ZORV_LOG ("trace", "debug", "info", "warn", "error", "off"); errors only by default.
// Call init_logging() first thing at start-up; logger() is safe from any thread afterwards
// (and before: it initialises on first use).

#include <memory>
#include <string_view>

namespace spdlog { class logger; }

namespace zorv::log {

void init_logging();

// The logger whose target is `module` (for example "fsutil", "zorv_lib").
std::shared_ptr<spdlog::logger> logger(std::string_view module);

}  // namespace zorv::log
