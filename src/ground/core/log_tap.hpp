#pragma once
// Further destinations of every process logger's lines besides standard error (the tests' log
// capture). A tap sees each line that passes its logger's level. Safe while other threads log:
// once remove_tap() has returned, the tap is not called any more. (A logger's own sink list
// must not change while the logger is in use, which is why a capture is a tap.)

#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace zorv::log {

void add_tap(std::shared_ptr<spdlog::sinks::sink> tap);
void remove_tap(const std::shared_ptr<spdlog::sinks::sink>& tap);

}  // namespace zorv::log
