/*
 * Produces board texts of limited length and fetches the board guidelines. Both snapshots peek at
 * the board, build a JSON array in board order and pass it through one dump step that cuts it to a
 * character limit. The first lists items without regard to ownership, the second only those
 * claimed by the given team. Failures while reading the board or fetching guidelines turn into an
 * empty array or list, so callers cannot tell them from an empty board or an absence of
 * guidelines.
 */
#include "subagents/board_texts.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "store/account_boundary.hpp"
#include "subagents/classify.hpp"
#include "tools/dispatch.hpp"

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

// A coordinate as its shortest float text reads back as a double (0.1f is written 0.1, not
// 0.10000000149011612), null when not finite.
Json texts_number(float v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return nullptr;
  // Whole numbers without the ".0" a double would be written with; board coordinates are
  // bounded far inside the 64-bit range, and a value beyond it stays a double.
  if (std::trunc(v) == v && std::fabs(v) < 9.0e18F) return static_cast<std::int64_t>(v);
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Falls back to plain widening, which may show more digits but keeps the value.
  if (ec != std::errc()) return static_cast<double>(v);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

void texts_put_rect(Json& o, const board::BoardItem& item) {
  o["x"] = texts_number(item.x);
  o["y"] = texts_number(item.y);
  o["w"] = texts_number(item.w);
  o["h"] = texts_number(item.h);
}

std::string texts_dump(const Json& array, std::size_t limit) {
  // The replace handler puts a replacement character where a string holds invalid UTF-8; the
  // default handler would throw, and one bad text would cost the whole snapshot.
  return summarize_text(array.dump(-1, ' ', false, Json::error_handler_t::replace), limit);
}

}  // namespace

std::string board_snapshot(std::string_view project_id) {
  try {
    const board::Board board = board::peek_board(project_id);
    Json out = Json::array();
    for (const board::BoardItem& item : board.items) {
      // Checked before appending, so the array holds at most kBoardSnapshotItems entries.
      if (out.size() == kBoardSnapshotItems) break;
      Json o = Json::object();
      o["kind"] = item.kind;
      texts_put_rect(o, item);
      out.push_back(std::move(o));
    }
    return texts_dump(out, kBoardSnapshotChars);
  } catch (...) {
    return "[]";
  }
}

std::string claimed_layout_snapshot(std::string_view project_id, const ClaimRegistry& registry,
                                    const std::vector<AgentSpec>& team) {
  std::unordered_set<std::string> ids;
  // A local map of the claims, so the ids can be moved out of it below. Agents in the registry
  // that are not on the team are ignored.
  auto claims = registry.claims_by_agent();
  for (const AgentSpec& agent : team) {
    const auto claimed = claims.find(agent.id);
    if (claimed == claims.end()) continue;
    for (std::string& id : claimed->second) ids.insert(std::move(id));
  }
  try {
    const board::Board board = board::peek_board(project_id);
    Json out = Json::array();
    for (const board::BoardItem& item : board.items) {
      if (!ids.contains(item.id)) continue;
      Json o = Json::object();
      o["id"] = item.id;
      o["kind"] = item.kind;
      texts_put_rect(o, item);
      // Each text is cut on its own first, so one long text cannot use up the limit for the whole
      // array. An item without text keeps the key with null.
      o["text"] = item.text ? Json(summarize_text(*item.text, kLayoutTextChars)) : Json(nullptr);
      out.push_back(std::move(o));
    }
    return texts_dump(out, kLayoutSnapshotChars);
  } catch (...) {
    return "[]";
  }
}

std::vector<std::string> board_guidelines() {
  try {
    auto result = first_party_mcp::call_tool_at_with_design_context(
        "zorv-canvas", "get_guidelines", Json::object(), account_boundary::generation(),
        std::nullopt);
    if (!result || !result->is_object()) return {};
    // Only a JSON true counts as a failed call; a missing or false isError goes on to the content.
    if (const auto err = result->find("isError"); err != result->end() && *err == true) return {};
    const auto structured = result->find("structuredContent");
    if (structured == result->end() || !structured->is_object()) return {};
    const auto guidelines = structured->find("guidelines");
    if (guidelines == structured->end()) return {};
    return string_list(*guidelines);
  } catch (...) {
    return {};
  }
}

}  // namespace zorv::subagents
