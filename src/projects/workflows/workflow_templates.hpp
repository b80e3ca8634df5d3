#pragma once
// zorv::workflows template store: named, versioned copies of chosen workflow nodes of a project's
// board and the edges between them, all of a project's templates in "workflow-templates.json" of
// its folder (pretty, with backups, read with recovery). A template keeps its newest 10 versions.
//
// One process-wide lock serialises every project's read-change-write, so two racing saves or
// deletes both land. The board is read before the lock is taken. Callers hold an account write
// around save_template and delete_template. Any thread may call these; failures throw AppError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "types/board_node.hpp"

namespace zorv::types {
struct Board;
}

namespace zorv::workflows {

inline constexpr std::string_view kTemplatesFile = "workflow-templates.json";
inline constexpr std::size_t kMaxTemplateVersions = 10;
// The largest pretty-printed template file of a project, all templates and versions together.
inline constexpr std::size_t kMaxTemplateStoreBytes = std::size_t{16} << 20;

inline constexpr std::string_view kTemplateNeedsName = "A workflow template needs a name.";
inline constexpr std::string_view kTemplateNeedsNodes =
    "Select at least one workflow node to save as a workflow.";

// One saved board node: its position relative to the selection's smallest x and smallest y.
struct TemplateNode {
  std::string id;
  float dx = 0;
  float dy = 0;
  std::optional<std::string> text;
  std::optional<std::string> src;
  types::BoardNodeData node;
  bool operator==(const TemplateNode&) const = default;
};

struct TemplateGraph {
  std::vector<TemplateNode> nodes;     // in the order of the ids given to the save
  std::vector<types::BoardEdge> edges; // both ends saved, board order, each with a new id
  bool operator==(const TemplateGraph&) const = default;
};

struct TemplateVersion {
  std::uint32_t version = 0;
  std::string created_at;
  TemplateGraph graph;
  std::uint32_t dropped_edges = 0;  // board edges with exactly one end in the selection
  bool operator==(const TemplateVersion&) const = default;
};

struct WorkflowTemplate {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::string created_at;
  std::vector<TemplateVersion> versions;  // oldest first
  bool operator==(const WorkflowTemplate&) const = default;
};

struct TemplateStore {
  std::vector<WorkflowTemplate> templates;  // in the order of first save
};

struct Subgraph {
  TemplateGraph graph;
  std::uint32_t dropped_edges = 0;
};

// The chosen workflow nodes (kind "node" with node data; the first item of each id decides) and
// the board edges between them. Client 400 for an empty list, or naming every id that is not a
// workflow node. Reads no file.
Subgraph serialize_subgraph(const types::Board& board, const std::vector<std::string>& node_ids);

// The stored store, else the newest backup that parses, else an empty store; an unreadable file
// without a good backup is its Io error. Takes the store lock.
TemplateStore load_template_store(std::string_view project_id);
// Writes the whole store through save_with_backup; one over kMaxTemplateStoreBytes is Client 413
// and writes nothing. Takes the store lock.
void save_template_store(std::string_view project_id, const TemplateStore& store);

// Saves the nodes as version 1 of a new template, or as the next version of the first template
// whose name equals the trimmed name in ASCII letters without regard to case. A given (non-blank)
// description or category replaces the stored one. Answers the template as now stored. Client
// 413, and no write, when the file would pass kMaxTemplateStoreBytes.
WorkflowTemplate save_template(std::string_view project_id, std::string_view name,
                               std::optional<std::string_view> description,
                               std::optional<std::string_view> category,
                               const std::vector<std::string>& node_ids);
// Every template with all its versions, stably sorted by the fully lower-cased name.
std::vector<WorkflowTemplate> list_templates(std::string_view project_id);
// Removes every template of that id; Client 404 (and no write) when there is none.
void delete_template(std::string_view project_id, std::string_view template_id);

}  // namespace zorv::workflows

template <> struct zorv::json::Describe<zorv::workflows::TemplateNode> {
  static void read_json(Reader& r, zorv::workflows::TemplateNode& out);
  static void write_json(Writer& w, const zorv::workflows::TemplateNode& v);
};
template <> struct zorv::json::Describe<zorv::workflows::TemplateGraph> {
  static void read_json(Reader& r, zorv::workflows::TemplateGraph& out);
  static void write_json(Writer& w, const zorv::workflows::TemplateGraph& v);
};
template <> struct zorv::json::Describe<zorv::workflows::TemplateVersion> {
  static void read_json(Reader& r, zorv::workflows::TemplateVersion& out);
  static void write_json(Writer& w, const zorv::workflows::TemplateVersion& v);
};
template <> struct zorv::json::Describe<zorv::workflows::WorkflowTemplate> {
  static void read_json(Reader& r, zorv::workflows::WorkflowTemplate& out);
  static void write_json(Writer& w, const zorv::workflows::WorkflowTemplate& v);
};
template <> struct zorv::json::Describe<zorv::workflows::TemplateStore> {
  static void read_json(Reader& r, zorv::workflows::TemplateStore& out);
  static void write_json(Writer& w, const zorv::workflows::TemplateStore& v);
};
