#pragma once
// How the process's allocator keeps and hands back freed memory (glibc's malloc; elsewhere both
// calls do nothing). Any thread; cheap enough to call after any long piece of work.

#include <cstddef>

namespace zorv::heap {

// Blocks of this size and more are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{4} << 20;

// Fixes the allocator's thresholds for the rest of the process: blocks of kMappedBlockBytes and
// more are mapped on their own, and a heap gives back the free memory at its top beyond that
// size. Without this, glibc raises both to the largest block freed so far (a board file read
// whole, a decoded photo), after which every worker's heap keeps up to twice that size of freed
// memory resident for good. Smaller thresholds would make a run of page renders fault the same
// few megabytes in again for every page. Call early, before the first large free.
void keep_large_blocks_mapped() noexcept;

// Hands every heap's wholly free pages back to the system (malloc_trim). For the end of a long
// piece of work whose garbage is gone: a few milliseconds when the heaps are large.
void return_free_memory() noexcept;

}  // namespace zorv::heap
