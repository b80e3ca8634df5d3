#pragma once
// The brain blocks of clients and talent that a chat turn places ahead of the user's message.
// The client brains install their builders here at start-up; in a process that installs none,
// each call fails with Config kBrainBlocksNotInstalled, which the context prefix leaves out.
//
// Builders throw AppError. set_brain_context_sources may run at any time; callers keep the set
// they took while they use it. Any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorv::app {

inline constexpr const char* kBrainBlocksNotInstalled =
    "assemble_context: the client brains are not installed in this process";

struct BrainContextSources {
  // The client's brain block for the query, scoped to the project when one is given.
  std::function<std::string(const std::string& client_id, const std::string& query,
                            const std::optional<std::string>& project_id)>
      assemble_context_scoped;
  // An entity's brain block under its display name and kind label ("TALENT"), within
  // `budget_chars` characters.
  std::function<std::string(const std::string& entity_id, const std::string& name,
                            const std::string& kind_label, std::size_t budget_chars,
                            const std::string& query, const std::optional<std::string>& project_id)>
      assemble_context_as;
};

std::shared_ptr<const BrainContextSources> brain_context_sources();
// Installs `sources` (an empty function keeps its failing default); answers the previous set.
std::shared_ptr<const BrainContextSources> set_brain_context_sources(BrainContextSources sources);
// True when both builders in use are something other than the failing defaults.
bool brain_context_sources_installed();

}  // namespace zorv::app
