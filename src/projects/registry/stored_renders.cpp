/*
 * Stores rendered images under names not yet taken in a project and passes stored ones to an
 * optional, process-wide tagging callback. Saving and tagging are separate calls, so a caller tags
 * with the name that the save returned. The callback slot is shared between threads and is
 * accessed under one mutex.
 */
#include "registry/stored_renders.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "registry/assets_save.hpp"

namespace zorv::registry {

namespace {

constexpr int kMaxNameTries = 1000;

std::mutex& tagger_mutex() {
  static std::mutex m;
  return m;
}

RenderTagger& tagger_slot() {
  static RenderTagger tagger;
  return tagger;
}

}  // namespace

// The last suffix without its dot: "a.tar.gz" gives "gz", while "shot", "shot." and ".png" give
// "png".
std::string render_extension(const std::string& file_name) {
  std::string ext = std::filesystem::path(file_name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !text::is_valid_utf8(ext)) return "png";
  return ext;
}

std::string save_asset_without_replacing(std::string_view project_id, const std::string& base,
                                         const std::string& ext,
                                         std::span<const std::uint8_t> bytes) {
  // The bytes are staged once; each try changes only the name to publish under.
  StagedAsset staged = stage_asset_with_name(project_id, base + "." + ext, bytes);
  try {
    for (int n = 1; n <= kMaxNameTries; ++n) {
      // The first try keeps the staged name; base "shot" then gives "shot-2.png" up to
      // "shot-1000.png", before filtering.
      if (n > 1) staged.name = filter_asset_name(fmt::format("{}-{}.{}", base, n, ext));
      if (publish_staged_asset_no_replace(staged)) return staged.name;
    }
  } catch (...) {
    discard_staged_asset(staged);
    throw;
  }
  discard_staged_asset(staged);
  throw AppError::client(409,
                         fmt::format("No free asset name for {}.{} in this project.", base, ext));
}

void set_render_tagger(RenderTagger tagger) {
  const std::lock_guard lock(tagger_mutex());
  tagger_slot() = std::move(tagger);
}

bool render_tagger_installed() {
  const std::lock_guard lock(tagger_mutex());
  return static_cast<bool>(tagger_slot());
}

void tag_stored_render(const std::string& project_id, const std::string& name,
                       std::uint64_t generation, std::string_view log_target) {
  RenderTagger tagger;
  {
    // Copied so that the callback runs unlocked: one calling set_render_tagger would otherwise
    // deadlock.
    const std::lock_guard lock(tagger_mutex());
    tagger = tagger_slot();
  }
  if (!tagger) return;
  try {
    tagger(project_id, name, generation);
  } catch (const std::exception& e) {
    log::logger(std::string(log_target))->warn("tagging {} did not start: {}", name, e.what());
  }
}

}  // namespace zorv::registry
