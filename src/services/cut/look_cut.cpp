/*
 * Turns a Look, or an ordered list of block ids, into a finished cut. The canvas is loaded, the
 * blocks are resolved against it, each footage block is measured into an intake, and the intake
 * goes to the renderer. Every step returns its error at once, so the renderer gets only an intake
 * without refusals. The account generation read at the start is carried along untouched until the
 * save.
 */
#include "cut/look_cut.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "looks_graph/looks_graph.hpp"
#include "looks_graph/view.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "video/video.hpp"
#include "workspace/paths.hpp"

namespace zorv::cut {

std::expected<CutResult, AppError> render_look_cut(std::string_view workspace_id,
                                                   std::optional<std::string_view> look_id,
                                                   std::vector<std::string> node_ids,
                                                   std::optional<std::string_view> preset,
                                                   const CancelToken& cancel) {
  // Read before the canvas is loaded; taken later, an account change during the load would go
  // unnoticed by the save.
  const std::uint64_t generation = account_boundary::generation();
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(std::move(ok.error()));
  const nlohmann::ordered_json graph = looks_graph::load(workspace_id);

  // A graph that is no object, a missing "nodes" key, a value that is no array and an empty array
  // all end in the same message.
  bool has_nodes = false;
  if (graph.is_object()) {
    const auto it = graph.find("nodes");
    has_nodes = it != graph.end() && it->is_array() && !it->empty();
  }
  if (!has_nodes)
    return std::unexpected(
        AppError(app_error::Stream{"This file has no Looks canvas yet, so there is nothing to cut."}));

  const looks_graph::GraphView view = looks_graph::view(graph);
  auto assembly = resolve_assembly(view, look_id, std::move(node_ids));
  if (!assembly) return std::unexpected(std::move(assembly.error()));

  auto images = workspace::chat_images_dir(workspace_id);
  if (!images) return std::unexpected(std::move(images.error()));
  CutIntake intake = sources_from_nodes(
      *images, view.nodes, assembly->node_ids,
      [&cancel](const std::filesystem::path& p) { return video::probe_meta(p, cancel); });
  // A stopped probe measures nothing; that is the cancellation, not a clip without a size.
  cancel.check();
  // Only refusals stop the cut; skipped blocks do not. All refusals are joined with "; " so the
  // user sees every problem in one go.
  if (!intake.refusals.empty()) {
    std::string items;
    for (std::size_t i = 0; i < intake.refusals.size(); ++i) items += (i ? "; " : "") + intake.refusals[i];
    return std::unexpected(AppError(app_error::Stream{
        "This cut is missing something it names: " + items +
        ". A file with a clip missing still plays and still looks complete, so this stops rather than "
        "quietly shipping a shorter edit."}));
  }
  return render_cut_to_project(workspace_id, assembly->name, std::move(intake), preset, generation, cancel);
}

}  // namespace zorv::cut
