#pragma once
// The one writer that answers a failed folder flush after its rename, for the account archive:
// its transaction puts the old state back itself before it answers an error, so it must hear of
// every failure, and it does not accept a step whose flush is only owed.

#include <string_view>

#include "store/fsutil.hpp"

namespace zorv::fsutil::internal {

// write_atomic, except that a failure of the folder flush after the rename is answered (the new
// content is then in place and the caller undoes it).
[[nodiscard]] Status write_atomic_flush_reported(const fs::path& target, std::string_view bytes);

}  // namespace zorv::fsutil::internal
