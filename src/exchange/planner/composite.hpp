#pragma once
// zorv::planner composite: removal of a post's superseded composed picture. After a write has
// replaced a post's composed_path, cleared it or deleted the post, the old "planner-" file is
// removed once no post of the organisation names it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/post.hpp"

namespace zorv::planner {

// Removes `superseded` when its file name begins with "planner-", it lies (by components, none
// of them "..") inside the folder of a live project of the organisation or inside the
// organisation's home folder "home/<org id>" under the data root, and no post of `posts` (the
// organisation's posts as just written) names it byte for byte. Never fails: a missing file is
// silent, any other failure is logged as a warning on target zorv_lib::planner. Runs under the
// caller's planner write locks, after its bucket writes succeeded.
void cleanup_composite(std::string_view org_id, const std::vector<PlannedPost>& posts,
                       const std::optional<std::string>& superseded);

}  // namespace zorv::planner
