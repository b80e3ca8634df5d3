#pragma once
// zorv::workspace home context digests: the plain-text blocks that tell the home chat's model
// what an organisation holds (an overview, one section per client brain whose memory is shared,
// or one focused project). They only read: the registry and project cards, directions, client
// brains (through neighbour_services.hpp), client scope overlays and the home patterns cache.
//
// Never fail: a store that cannot be read leaves its section empty; the result is nothing or
// text cut to its cap in bytes (on a character boundary, trailing white space removed, "…"
// appended, so at most cap + 3 bytes). Nothing is cached between calls.
// Threads: any thread; no state of their own.

#include <cstddef>
#include <optional>
#include <string>

namespace zorv::workspace {

inline constexpr std::size_t kOverviewCap = 4000;
inline constexpr std::size_t kClientsDigestCap = 4000;
inline constexpr std::size_t kClientSectionCap = 700;
inline constexpr std::size_t kProjectFocusCap = 1500;

// The organisation's overview (counts, recent projects, recent looks, clients, cross-project
// patterns); nothing when it has neither projects nor clients. `org_id` absent: the records
// without an organisation.
std::optional<std::string> assemble_home_context(const std::optional<std::string>& org_id);

// One section for each of the first six clients of the organisation whose memory is shared;
// nothing when the registry cannot be read or no client shares its memory.
std::optional<std::string> assemble_home_clients_digest(const std::optional<std::string>& org_id);

// One project in detail; nothing when the project cannot be got.
std::optional<std::string> assemble_home_project_focus(const std::string& project_id);

}  // namespace zorv::workspace
