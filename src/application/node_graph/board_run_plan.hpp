#pragma once
// zorv::node_graph board run planning: which workflow nodes a run of one node renders, in which
// order, and what each receives from the nodes before it (plan_board_run); the saved template
// or registry workflow that the run's nodes came from (run_provenance); the engine plan of every
// generation node (prepare_board_run); and the reference files of a generation node's image
// names (resolve_board_run_references). Planning reads only the board value it is given;
// preparation reads the project registry, the settings' files and the secret store. Nothing here
// writes.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/render_records.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/owned_improver.hpp"
#include "types/board_records.hpp"
#include "types/free_json.hpp"

namespace zorv::node_graph {

inline constexpr std::string_view kBoardRunCycle =
    "The workflow graph contains a cycle - the board data is corrupted.";
inline constexpr std::string_view kBoardRunHosted =
    "Hosted models run on the Looks page - call zorv-media generate (omit model, or pass "
    "zorv:<catalog-id>) instead of run_board_node.";
// Format: the image name exactly as it reached the node.
inline constexpr std::string_view kBoardImageNotContained =
    "Board image input \"{}\" is not a contained project asset.";
// A generation node renders with at most this many reference images; later names are ignored.
inline constexpr std::size_t kBoardRunMaxReferences = 4;

// One wired input of a step: an edge that enters the step's node from another plan node.
struct RunInput {
  std::string port;       // the edge's to_port
  std::string port_type;  // type of the source port ("image", "text", "params"); "image" if unknown
  std::string from;       // the source node's id
  bool operator==(const RunInput&) const = default;
};

struct BoardRunStep {
  types::BoardItem item;         // the node as it stood on the board when planned
  std::vector<RunInput> inputs;  // in the order of the board's edges
};

// The plan for running node `node_id` of `board`: every workflow node upstream of it (through
// edges of any items, plain images and notes included) and the node itself, in dependency order;
// among nodes that are ready together the smallest id in byte order runs first. Throws the
// find_node_item error for a missing or non-node target, and a Stream AppError with
// kBoardRunCycle when the plan's edges form a cycle (a self-loop included).
std::vector<BoardRunStep> plan_board_run(const types::Board& board, std::string_view node_id);

struct RunProvenance {
  std::optional<std::string> template_ref;
  std::optional<std::string> template_name;
  bool operator==(const RunProvenance&) const = default;
};

// Name lookups behind run_provenance: the project's saved template name by template id, and the
// title of the registry workflow by id. A lookup answers nothing for no match and must not throw.
struct ProvenanceLookups {
  std::function<std::optional<std::string>(std::string_view template_id)> template_name;
  std::function<std::optional<std::string>(std::string_view workflow_id)> workflow_title;
};

// The provenance of the last step (from the end) whose params are an object holding a string
// "templateRef" (name from "templateName" when a string, else the lookup) or, failing that, a
// string "workflowRef" (name from the registry lookup). Never fails.
RunProvenance run_provenance(const std::vector<BoardRunStep>& steps, const ProvenanceLookups& lookups);

// The same over the project's template store and the embedded registry; a listing or registry
// error gives no name. Reads the template store file.
RunProvenance run_provenance(std::string_view project_id, const std::vector<BoardRunStep>& steps);

// The engine plan of one generation node. Holds the engine's key: never log or store it.
struct BoardGenerationRuntime {
  imagegen::ImageEngine engine;
  comfy::RenderOpts opts;
  std::string engine_id;  // as resolved, untrimmed; recorded in the render spend log
  std::string negative;
  std::optional<std::string> improver_hint;
  std::optional<types::FreeJson> workflow_template;
  bool prompt_improve = false;
};

// Everything a walk needs, handed to it whole.
struct PreparedBoardRun {
  std::string project_id;
  std::vector<BoardRunStep> steps;
  std::filesystem::path images_dir;  // the project folder's "images"
  imagegen::OwnedImprover improver;
  std::map<std::string, BoardGenerationRuntime, std::less<>> runtimes;  // by generation node id
};

// Checks the project (get_project, then require_active_org; their errors unchanged), takes the
// improvement choice (`prompt_improve`, else the settings'), and builds the engine plan of every
// "generation" step in plan order: resolve_agent_engine(model, render_engine) (its refusal
// unchanged), a hosted id ("auto" or "zorv:…" once trimmed) refused with Client 400
// kBoardRunHosted before anything renders, engine_from_settings, the params without
// "_zorv_allow_external", opts_from_params, negative_from_settings, workflow_template and
// improver_model_hint. A later step with the same id replaces the earlier plan. Errors are
// thrown as AppError; the steps are dropped then.
PreparedBoardRun prepare_board_run(std::string_view project_id, std::vector<BoardRunStep> steps,
                                   const types::Settings& settings, std::optional<bool> prompt_improve);
// The same over the stored settings, read strictly (workspace::get_settings_retrying): a settings
// file that cannot be read is that error, never the default settings (which would switch the
// prompt improver back on).
PreparedBoardRun prepare_board_run(std::string_view project_id, std::vector<BoardRunStep> steps,
                                   std::optional<bool> prompt_improve);

// The port signature a generation node's prompt improver writes for, from its number of
// reference images: "TEXT:IMAGE", "IMAGE:IMAGE", or "IMAGE,IMAGE:IMAGE" for two or more.
std::string_view port_signature(std::size_t references);

// The files of the first kBoardRunMaxReferences names, in order, each a plain file name of one
// segment naming an existing file in `images_dir` (fsutil::resolve_peer_named). The first name
// that does not resolve throws Client 400 kBoardImageNotContained with that name; later names
// are not tried.
std::vector<std::filesystem::path> resolve_board_run_references(const std::filesystem::path& images_dir,
                                                                std::span<const std::string> names);

}  // namespace zorv::node_graph
