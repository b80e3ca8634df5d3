/*
 * Answers the file-level questions of the agent by treating each project as a file. A tool first
 * settles which project is meant, either from its arguments through resolve_project or, when
 * opening, from an explicit reference. Opening then stores that project as the session default and
 * returns the same summary that the info tool builds, with two extra fields. Listing sorts the
 * active organisation's projects before cutting them to the limit, and creating leaves the session
 * default as it was.
 */
#include "canvas_tools/file_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_tools/internal/args.hpp"
#include "design_tokens/tokens_store.hpp"
#include "directions/directions_store.hpp"
#include "fonts/fontinfo.hpp"
#include "registry/comments.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/resolve_project.hpp"
#include "types/board_records.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;

// Limits for list_files: a missing or unusable limit gives 50, and a usable one is held within 1
// to 200.
constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::uint64_t kMaxLimit = 200;
constexpr std::size_t kMaxTokens = 200;

constexpr std::string_view kFontsNote =
    "The app-bundled families only (always available). get_font_family_info answers per-family "
    "availability on this machine, offline.";
constexpr std::string_view kMapping =
    "An Zorv file is a project; its canvas is the project board (single page).";
constexpr std::string_view kOpenedNote =
    "This file is now the session default: later calls that omit fileId act on it.";
constexpr std::string_view kCreatedNote = "Call open_file with this id to start working in the new file.";
constexpr std::string_view kSelectionNote =
    "The live selection lives in the desktop UI and is not readable in-process. Inspect a known "
    "frame or item with get_node_info using its nodeId, or list Board items with get_children "
    "using nodeId root. fileId is the containing project ID.";
constexpr std::string_view kCloneRefused =
    "cloneFileId is not supported by the in-process server yet - create an empty file and build on "
    "it instead.";

// Only a JSON number read as unsigned counts: a sign, a decimal point or an exponent (even on a
// whole value such as 10.0) or any other type gives the default.
std::uint64_t limit_of(const Json& args) {
  const auto it = args.find("limit");
  if (it == args.end() || !it->is_number_unsigned()) return kDefaultLimit;
  // A limit of 0 becomes 1 and 500 becomes 200. A value put into the JSON from a signed C++
  // integer is not stored as unsigned, so even 20 given that way yields the default.
  return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxLimit);
}


}  // namespace

// The counting keys are views into the items, so they are copied to strings for the result. The
// hash order does not show, because a JSON object keeps its keys sorted.
Json kinds_histogram(const std::vector<types::BoardItem>& items) {
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const types::BoardItem& item : items) ++counts[item.kind];
  Json out = Json::object();
  for (const auto& [kind, count] : counts) out[std::string(kind)] = count;
  return out;
}

Json basic_info(std::string_view project_id) {
  // The organisation check comes before any store is read, so a project that it refuses yields no
  // part of the summary.
  const types::Project project = registry::require_active_org(registry::get_project(project_id));
  const board::Board board = board::load_board(project.id);

  // Looks and comments are side counts, each with its own try block, so that one failing leaves
  // the other intact.
  std::uint64_t looks = 0;
  try {
    looks = directions_store::list_directions(project.id).size();
  } catch (...) {
  }
  std::uint64_t threads = 0;
  try {
    for (const auto& c : registry::comments::load(project.id).comments) {
      // Replies carry a parent, so a root with three replies adds one, not four.
      if (!c.parent_id) ++threads;
    }
  } catch (...) {
  }

  // Unlike the two counts above, a token store that cannot be read ends the call: the store
  // reports through its return value, and the error is thrown on from here.
  auto store = tokens_store::load_store(project.id);
  if (!store) throw store.error();
  Json tokens = Json::array();
  // The list is cut but the count is not: with 250 tokens, 200 are listed, tokenCount is 250 and
  // tokensTruncated is true. With exactly 200 nothing is cut and the flag is false.
  for (std::size_t i = 0; i < store->tokens.size() && i < kMaxTokens; ++i) {
    tokens.push_back(tokens_store::token_value(store->tokens[i]));
  }

  Json fonts = Json::array();
  for (const fontinfo::BundledFamily& family : fontinfo::bundled_families()) {
    Json styles = Json::array();
    for (const fontinfo::StyleEntry& s : family.styles) {
      styles.push_back(Json{{"style", s.style}, {"weight", s.weight}});
    }
    fonts.push_back(Json{{"family", family.name}, {"styles", std::move(styles)}});
  }

  Json out = Json::object();
  out["commentThreads"] = threads;
  out["fileId"] = project.id;
  out["fonts"] = std::move(fonts);
  out["fontsNote"] = kFontsNote;
  out["groups"] = static_cast<std::uint64_t>(board.groups.size());
  out["kinds"] = kinds_histogram(board.items);
  out["looks"] = looks;
  out["mapping"] = kMapping;
  out["name"] = project.title;
  out["nodeCount"] = static_cast<std::uint64_t>(board.items.size());
  out["status"] = project.status;
  out["tokenCount"] = static_cast<std::uint64_t>(store->tokens.size());
  out["tokens"] = std::move(tokens);
  out["tokensTruncated"] = store->tokens.size() > kMaxTokens;
  out["updatedAt"] = project.updated_at;
  return out;
}

Json h_list_files(const Json& args) {
  const std::uint64_t limit = limit_of(args);
  std::vector<types::ProjectCard> cards = first_party_mcp::active_org_projects();
  std::stable_sort(cards.begin(), cards.end(),
                   [](const types::ProjectCard& a, const types::ProjectCard& b) {
                     return a.updated_at > b.updated_at;
                   });
  // Must follow the sort, or the cut would drop recent projects. The count in the answer is the
  // number listed after the cut, not the number that exist.
  if (cards.size() > limit) cards.resize(limit);
  Json files = Json::array();
  for (const types::ProjectCard& card : cards) {
    Json entry = Json::object();
    entry["clientName"] = card.client_name ? Json(*card.client_name) : Json(nullptr);
    entry["id"] = card.id;
    entry["name"] = card.title;
    entry["status"] = card.status;
    entry["updatedAt"] = card.updated_at;
    files.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["count"] = static_cast<std::uint64_t>(files.size());
  out["files"] = std::move(files);
  out["sessionFile"] = first_party_mcp::session_file_json();
  return out;
}

Json h_open_file(const Json& args) {
  const std::optional<std::string> reference = internal::text_arg(args, "fileId");
  if (!reference) throw AppError::client(400, "open_file requires fileId.");
  const std::string id = first_party_mcp::resolve_file_ref(*reference);
  // Checked before the session slot is written, so that a project refused here does not become the
  // default for later calls.
  const types::Project project = registry::require_active_org(registry::get_project(id));
  first_party_mcp::set_session_file(project.id);
  Json out = basic_info(project.id);
  out["note"] = kOpenedNote;
  out["opened"] = true;
  return out;
}

Json h_create_file(const Json& args) {
  // Refused before anything is created, so the caller is not left with an empty project in place
  // of a copy. A blank cloneFileId counts as not given.
  if (internal::text_arg(args, "cloneFileId")) throw AppError::client(400, std::string(kCloneRefused));
  const std::string title = internal::text_arg(args, "name").value_or("Untitled");
  // The active organisation, so that the new file is one that list_files and open_file accept.
  const std::optional<std::string> org = workspace::active_org_in(fsutil::data_root());
  std::optional<std::string_view> org_view;
  // The view points into org, which therefore has to live until the create call returns.
  if (org) org_view = *org;
  const types::Project project = registry::create_project_inner(title, org_view, false);
  Json out = Json::object();
  out["fileId"] = project.id;
  out["name"] = project.title;
  out["note"] = kCreatedNote;
  return out;
}

Json h_get_basic_info(const Json& args) { return basic_info(first_party_mcp::resolve_project(args)); }

// The selection is a fixed empty list; the project is still resolved, so that the answer names the
// file the note refers to.
Json h_get_selection(const Json& args) {
  Json out = Json::object();
  out["fileId"] = first_party_mcp::resolve_project(args);
  out["note"] = kSelectionNote;
  out["selection"] = Json::array();
  return out;
}

// The keys are the handler names as text. The entry adapter supplies an empty object when the call
// carried no arguments, so the handlers can search args without a check.
void add_file_tool_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_list_files"] = &internal::entry<&h_list_files>;
  table["h_open_file"] = &internal::entry<&h_open_file>;
  table["h_create_file"] = &internal::entry<&h_create_file>;
  table["h_get_basic_info"] = &internal::entry<&h_get_basic_info>;
  table["h_get_selection"] = &internal::entry<&h_get_selection>;
}

}  // namespace zorv::canvas_tools
