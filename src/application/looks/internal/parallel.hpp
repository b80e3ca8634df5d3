#pragma once
// Splits a range of independent items among a few threads of the caller's own: used by the
// pixel passes of looks_tools on whole pictures.

#include <cstddef>
#include <functional>

namespace zorv::looks_tools::internal {

// Calls work(begin, end) on consecutive slices of [0, items) that together cover it, on up to
// eight threads (one per core, at least `min_per_thread` items each; the calling thread alone
// when that makes one). Every thread is joined before it returns; the first exception thrown
// by a slice is thrown again here.
void split_among_threads(std::size_t items, std::size_t min_per_thread,
                         const std::function<void(std::size_t begin, std::size_t end)>& work);

}  // namespace zorv::looks_tools::internal
