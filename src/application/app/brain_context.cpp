/*
 * Keeps one process-wide, immutable set of builder functions behind a mutex and hands it out as a
 * shared pointer. A reader takes the pointer under the lock and calls the builders without it, so
 * a swap during a slow build neither waits for the build nor frees the set in use. Gaps in a new
 * set are filled with functions that throw, so a published set holds no empty function.
 */
#include "app/brain_context.hpp"

#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/seam.hpp"

namespace zorv::app {

namespace {

BrainContextSources failing_brain_sources() {
  BrainContextSources s;
  s.assemble_context_scoped = [](const std::string&, const std::string&,
                                 const std::optional<std::string>&) -> std::string {
    throw AppError::config(kBrainBlocksNotInstalled);
  };
  s.assemble_context_as = [](const std::string&, const std::string&, const std::string&, std::size_t,
                             const std::string&, const std::optional<std::string>&) -> std::string {
    throw AppError::config(kBrainBlocksNotInstalled);
  };
  return s;
}

std::mutex& brain_sources_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const BrainContextSources>& brain_sources_slot() {
  static std::shared_ptr<const BrainContextSources> slot =
      std::make_shared<const BrainContextSources>(failing_brain_sources());
  return slot;
}

}  // namespace

std::shared_ptr<const BrainContextSources> brain_context_sources() {
  std::lock_guard lock(brain_sources_mutex());
  return brain_sources_slot();
}

std::shared_ptr<const BrainContextSources> set_brain_context_sources(BrainContextSources sources) {
  BrainContextSources defaults = failing_brain_sources();
  if (!sources.assemble_context_scoped)
    sources.assemble_context_scoped = std::move(defaults.assemble_context_scoped);
  if (!sources.assemble_context_as) sources.assemble_context_as = std::move(defaults.assemble_context_as);
  // The new set is complete before the lock is taken, so the lock covers only the pointer swap.
  auto next = std::make_shared<const BrainContextSources>(std::move(sources));
  std::lock_guard lock(brain_sources_mutex());
  // After the swap `next` holds the earlier set, which the caller can keep to restore it.
  std::swap(brain_sources_slot(), next);
  return next;
}

bool brain_context_sources_installed() {
  const std::shared_ptr<const BrainContextSources> used = brain_context_sources();
  const BrainContextSources fallback = failing_brain_sources();
  // Both builders must differ, so a set installed with just one of them answers false.
  return seam::replaces(used->assemble_context_scoped, fallback.assemble_context_scoped) &&
         seam::replaces(used->assemble_context_as, fallback.assemble_context_as);
}

}  // namespace zorv::app
