#pragma once
// zorv::registry media policy: whether a project keeps a full local copy of every media file
// that media sync brings in, stored as {"keep_local": flag} in "media-policy.json" in the
// project folder. Written without a lock (last writer wins; atomic replacement gives readers a
// whole file).

#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace zorv::registry {

inline constexpr std::string_view kMediaPolicyFile = "media-policy.json";

struct MediaPolicy {
  bool keep_local = false;
  bool operator==(const MediaPolicy&) const = default;
};

// The stored policy ("keep_local" missing reads as true). Without a readable file: true when
// "images" holds a regular file (links count by their target) whose name does not begin with
// "."; false otherwise. That default is then stored when the project folder exists. An id that
// cannot name a project folder gives false. Never fails.
MediaPolicy media_policy(std::string_view project_id) noexcept;
// The same answer, storing nothing (for a caller that may not write now).
MediaPolicy peek_media_policy(std::string_view project_id) noexcept;
// Writes the policy; throws AppError (path-segment error, JSON, write failure).
MediaPolicy set_media_policy(std::string_view project_id, bool keep_local);

}  // namespace zorv::registry

template <>
struct zorv::json::Describe<zorv::registry::MediaPolicy> {
  using T = zorv::registry::MediaPolicy;
  static constexpr std::string_view name = "MediaPolicy";
  static constexpr auto fields = ::zorv::json::field_table(field("keep_local", &T::keep_local));
};
