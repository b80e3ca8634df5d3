/*
 * Checks a relative path chosen by a caller and writes a file at it below a project's folder. The
 * path is split into steps, the steps are tested against the exports folder, hidden names and the
 * names the stores own, and a clean path is joined from them. Both writers run this check first,
 * then look up the project folder, then pass folder and checked path separately to an atomic
 * write, whose failure is turned into a thrown AppError. Nothing is kept between calls.
 */
#include "tools/output_path.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "carousel/carousel_fonts.hpp"
#include "carousel/internal_assets.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "design_tokens/tokens_store.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/gen_checkpoint.hpp"
#include "looks_graph/looks_graph.hpp"
#include "planner/planner.hpp"
#include "registry/comments.hpp"
#include "registry/hydration.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_beneath.hpp"
#include "tools/resolve_project.hpp"
#include "workflows/workflow_runs.hpp"
#include "workflows/workflow_templates.hpp"
#include "workspace/paths.hpp"
#include "workspace/workspaces.hpp"

namespace zorv::first_party_mcp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExportsDir = "exports";

// Each store's own constant, so that a renamed document stays covered.
constexpr std::string_view kStoreOwned[] = {
    board::kBoardFile,
    carousel::kCarouselsFile,
    carousel::kInternalAssetsFile,
    carousel_fonts::kFontsDir,
    planner::kProjectFile,
    tokens_store::kTokensFile,
    shotlist::kFileName,
    looks_graph::kFileName,
    directions_store::kDirectionsDir,
    workflows::kRunsFile,
    workflows::kTemplatesFile,
    imagegen::gen_checkpoint::kFileName,
    registry::kProjectFile,
    registry::kMediaPolicyFile,
    registry::comments::kCommentsFile,
    registry::kRatingsFile,
    registry::kVersionsFile,
    registry::kHydrationFile,
    registry::kDeletedMediaFile,
    workspace::kBriefFile,
    workspace::kChatHistoryFile,
    workspace::kDesignSessionsFile,
    workspace::kImagesDir,
    workspace::kChatsDir,
};

// Both sides of every name comparison go through this, so "Exports" and "exports" count as one
// name.
std::string folded(std::string_view name) { return unicode::to_lower_full(name); }

// A store's name, or a backup of one ("<name>.bak.<stamp>" and anything else after the infix:
// the loaders take the greatest such name for the newest backup).
bool owned_by_a_store(std::string_view first_step) {
  const std::string name = folded(first_step);
  for (std::string_view owned : kStoreOwned) {
    // The constants are folded as well, so a store may name its document with capitals and still
    // match.
    const std::string own = folded(owned);
    if (name == own) return true;
    if (name.starts_with(own + std::string(fsutil::kBackupInfix))) return true;
  }
  return false;
}

// Returns the error rather than throwing it, so each check reads as a throw at the point of
// refusal.
AppError overwrites_own_data(std::string_view relative) {
  return AppError::client(400, fmt::format("\"{}\" would overwrite the project's own data: write under "
                                           "exports/ or choose another name.",
                                           relative));
}

}  // namespace

std::span<const std::string_view> store_owned_names() { return kStoreOwned; }

fs::path check_output_path(std::string_view relative) {
  // Absolute paths and ".." first, with the text every writer has answered them with.
  const fs::path given = relative_inside(relative);
  // "./exports//a.html" gives the steps "exports" and "a.html"; a trailing slash yields an empty
  // step, which is dropped here and caught by has_filename below.
  std::vector<std::string> steps;
  for (const fs::path& step : given) {
    if (step.empty() || step == ".") continue;
    steps.push_back(step.native());
  }
  // A NUL would end the name the system sees early: "board.json\0.html" is board.json.
  const bool names_a_file = given.has_filename() && given.filename() != "." && !steps.empty() &&
                            relative.find('\0') == std::string_view::npos;
  // The exports folder is refused only when it is the whole path: "exports" and "./Exports" fail,
  // "exports/a.html" passes.
  if (!names_a_file || (steps.size() == 1 && folded(steps.front()) == kExportsDir)) {
    throw AppError::client(400, fmt::format("\"{}\" does not name a file.", relative));
  }
  // Every step is tested, not just the first, so "exports/.cache/a.html" is refused too.
  for (const std::string& step : steps) {
    if (step.starts_with('.')) throw overwrites_own_data(relative);
  }
  // Stores keep their names directly in the project folder, so only the first step can hit one:
  // "exports/board.json" is allowed.
  if (owned_by_a_store(steps.front())) throw overwrites_own_data(relative);
  fs::path out;
  for (const std::string& step : steps) out /= step;
  return out;
}

// Lenient by design of its result: a missing, non-string or blank argument gives the fallback, not
// an error. The answer is unchecked and still has to pass check_output_path.
std::string output_relative(const nlohmann::json& args, std::string_view fallback) {
  if (!args.is_object()) return std::string(fallback);
  if (const auto op = args.find("outputPath"); op != args.end() && op->is_string()) {
    const std::string_view trimmed = text::trim(op->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

namespace {

// Turns the outcome of a write that has already run into a path or an exception. The caller's own
// text goes into the message, the checked path into the answer.
fs::path written_beneath(std::string_view relative, const fs::path& project, const fs::path& checked,
                         fsutil::Status written) {
  if (!written) {
    const auto* io = written.error().get<app_error::Io>();
    // ELOOP is how a refused link shows up; other errors are passed on unchanged.
    if (io && io->os_code == ELOOP) throw outside_path_error(relative);
    throw std::move(written.error());
  }
  return project / checked;
}

}  // namespace

fs::path write_project_output(std::string_view project_id, std::string_view relative,
                              std::string_view bytes) {
  // Checking comes before the project lookup, so a bad path gets its own refusal whatever the
  // project id is.
  const fs::path checked = check_output_path(relative);
  const fs::path project = registry::project_dir_path(project_id);
  return written_beneath(relative, project, checked, fsutil::write_atomic_beneath(project, checked, bytes));
}

fs::path write_project_output_streamed(
    std::string_view project_id, std::string_view relative,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  // The check also precedes any call of `produce`, so no content is generated for a path that will
  // be refused.
  const fs::path checked = check_output_path(relative);
  const fs::path project = registry::project_dir_path(project_id);
  return written_beneath(relative, project, checked,
                         fsutil::write_atomic_beneath_streamed(project, checked, produce));
}

}  // namespace zorv::first_party_mcp
