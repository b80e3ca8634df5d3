#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#include <nlohmann/json.hpp>
// The two JSON value types are instantiated once, in cmake/json_instances.cpp; every other unit
// that sees this header calls those members instead of compiling its own copies.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#include <spdlog/spdlog.h>
// fmt's formatting loop for char: every unit that logs reached it through spdlog and compiled a
// copy of its own (about 2.7 s a unit in the test build). It is compiled once, in
// cmake/json_instances.cpp; libfmt's own copy cannot serve, since GCC and clang mangle its
// signature apart.
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                          basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                          locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

// The project's own ground: included by nearly every unit, and changed rarely.
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
