/*
 * Applies single edits to one project's board and answers a few read-only questions about its
 * items. Most writers go through load_edit_save: the board is loaded, a lambda changes the copy in
 * memory, and the whole board is saved. A lambda that throws skips the save, so a refusal never
 * leaves a half-made change. Two writers differ: the fingerprint delete compares and deletes
 * inside mutate_board_with_snapshot, and the clean-up of photo items saves only after a removal.
 * Ids are matched through find_item or a set of views over the caller's list.
 */
#include "board/board_edits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/hash_args.hpp"
#include "json/json.hpp"
#include "media/media_claim.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "workspace/paths.hpp"

namespace zorv::board {

namespace {

namespace fs = std::filesystem;

// Exact, case-sensitive match; set_items_status turns a false answer into a cleared status.
bool is_review_status(std::string_view status) {
  return status == "approved" || status == "maybe" || status == "denied" || status == "review";
}

// Points into board.items, so the pointer holds only until an item is added or erased. With
// duplicate ids the first in board order wins.
BoardItem* find_item(Board& board, std::string_view id) {
  auto it = std::find_if(board.items.begin(), board.items.end(),
                         [&](const BoardItem& i) { return i.id == id; });
  return it == board.items.end() ? nullptr : &*it;
}

// Kind and node data are both required; an item that merely calls itself "node" cannot be wired.
bool is_workflow_node(const BoardItem& item) { return item.kind == "node" && item.node; }

// The transparent hash, together with std::equal_to<>, lets NameSet look up a string_view without
// building a std::string first.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The entries of `dir` that a stat of their path finds (a link counts when its target exists),
// read in one listing instead of one stat per name; empty when the folder cannot be listed.
NameSet existing_names(const fs::path& dir) {
  NameSet out;
  // Owns the handle, so the folder is closed on every way out, also when adding a name throws.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    // Only links and entries whose type the file system does not report cost a stat. Flag 0 makes
    // fstatat follow a link, so a link with a missing target fails here and is left out.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, 0) != 0) continue;
    }
    out.emplace(e->d_name);
  }
  return out;
}

// fsutil::resolve_peer_named's answer over a listing taken before: the name, else its local
// form, when it is one plain component that the listing holds.
bool lists_peer_named(const NameSet& names, std::string_view name) {
  // Both spellings pass the same test: no backslash, one contained component, then the lookup in
  // the listing. The disk is not touched again.
  auto listed = [&](std::string_view n) {
    return n.find('\\') == std::string_view::npos && fsutil::is_host_contained_segment(n) &&
           names.contains(n);
  };
  if (listed(name)) return true;
  // The local form gets its own lookup only when it differs from the name, since the first lookup
  // has already failed.
  const std::string host = fsutil::host_name_for_peer(name);
  return host != name && listed(host);
}

// Removes the items whose id `gone` accepts and every edge into or out of them.
template <class Gone> void remove_items_and_edges(Board& board, Gone gone) {
  // One predicate judges item ids and both ends of an edge, so no edge to a removed item stays
  // behind.
  std::erase_if(board.items, [&](const BoardItem& i) { return gone(i.id); });
  std::erase_if(board.edges, [&](const BoardEdge& e) { return gone(e.from) || gone(e.to); });
}

// A replaced item keeps its place in board order; a new one goes to the end. Order matters because
// find_item and get_selected_references follow it.
void upsert(Board& board, const BoardItem& item) {
  if (BoardItem* existing = find_item(board, item.id)) {
    *existing = item;
  } else {
    board.items.push_back(item);
  }
}

// load_board, the edit, save_board; answers the saved board.
template <class Edit> Board load_edit_save(std::string_view project_id, Edit edit) {
  Board board = load_board(project_id);
  edit(board);
  save_board(project_id, board);
  return board;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

}  // namespace

// Depth-first walk with its own stack, reading the whole edge list once per visited id. With A→B
// and B→C, a walk from A visits B, then C, and answers true for target C. The views point into
// `edges` and the arguments, which must not change meanwhile.
bool edges_reachable(const std::vector<BoardEdge>& edges, std::string_view start,
                     std::string_view target) {
  std::vector<std::string_view> stack{start};
  std::unordered_set<std::string_view> seen{start};
  while (!stack.empty()) {
    const std::string_view at = stack.back();
    stack.pop_back();
    if (at == target) return true;
    for (const BoardEdge& e : edges) {
      // An id is pushed only the first time it is seen, so the walk ends even on a board that
      // already holds a cycle.
      if (e.from == at && seen.insert(e.to).second) stack.push_back(e.to);
    }
  }
  return false;
}

Board add_board_edge(std::string_view project_id, const BoardEdge& edge) {
  return load_edit_save(project_id, [&](Board& b) {
    if (edge.from == edge.to) throw AppError::client(400, "A node can't feed itself");
    const BoardItem* from = find_item(b, edge.from);
    const BoardItem* to = find_item(b, edge.to);
    if (!from || !to) throw AppError::client(400, "Both edge endpoints must exist on the board");
    if (!is_workflow_node(*from) || !is_workflow_node(*to)) {
      throw AppError::client(400, "Edges only connect workflow nodes");
    }
    for (const BoardEdge& e : b.edges) {
      // Ports count too: the same two nodes may be joined again through other ports. This test
      // precedes the next one, which would also refuse an exact duplicate but with the less
      // precise text.
      if (e.from == edge.from && e.from_port == edge.from_port && e.to == edge.to &&
          e.to_port == edge.to_port) {
        throw AppError::client(400, "That connection already exists");
      }
    }
    for (const BoardEdge& e : b.edges) {
      // An input port takes one edge, while an output port may feed several inputs.
      if (e.to == edge.to && e.to_port == edge.to_port) {
        throw AppError::client(400, "That input already has a connection");
      }
    }
    // The new edge runs from→to, so it closes a loop exactly when `from` can already be reached
    // from `to`. With A→B and B→C present, adding C→A asks whether A leads to C; it does, so the
    // edge is refused.
    if (edges_reachable(b.edges, edge.to, edge.from)) {
      throw AppError::client(400, "That connection would create a cycle");
    }
    b.edges.push_back(edge);
  });
}

Board delete_board_edge(std::string_view project_id, std::string_view edge_id) {
  return load_edit_save(project_id, [&](Board& b) {
    std::erase_if(b.edges, [&](const BoardEdge& e) { return e.id == edge_id; });
  });
}

BoardItem add_board_note(std::string_view text) {
  check_text_cap("text", text, kNoteTextCap);
  BoardItem note;
  note.id = ids::short_id();
  note.kind = "note";
  note.text = std::string(text);
  note.x = 50;
  note.y = 50;
  note.w = 180;
  note.h = 100;
  return note;
}

Board add_item_note(std::string_view project_id, std::string_view item_id,
                    std::string_view text) {
  // The cap is measured before trimming, so surrounding white space counts. This check and the
  // blank check run before the board is loaded.
  check_text_cap("text", text, kNoteTextCap);
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) throw AppError::client(400, "Note text cannot be empty");
  return load_edit_save(project_id, [&](Board& b) {
    BoardItem* item = find_item(b, item_id);
    if (!item) throw AppError::client(404, "Board item " + std::string(item_id) + " not found");
    const identity::User user = identity::current_user();
    types::BoardNote note;
    note.id = ids::short_id();
    note.text = std::string(trimmed);
    note.created_at = timefmt::now_rfc3339();
    note.user_id = user.id;
    // The name is stored beside the id, so the note keeps the name held at the time of writing.
    note.user_name = user.name;
    item->notes.push_back(std::move(note));
  });
}

Board delete_item_note(std::string_view project_id, std::string_view item_id,
                       std::string_view note_id) {
  return load_edit_save(project_id, [&](Board& b) {
    if (BoardItem* item = find_item(b, item_id)) {
      std::erase_if(item->notes, [&](const types::BoardNote& n) { return n.id == note_id; });
    }
  });
}

Board set_items_status(std::string_view project_id, const std::vector<std::string>& item_ids,
                       std::optional<std::string> status) {
  // An unknown word becomes "no status" before the loop: "Approved" with a capital clears the
  // field instead of failing.
  if (status && !is_review_status(*status)) status.reset();
  const std::unordered_set<std::string_view> listed(item_ids.begin(), item_ids.end());
  return load_edit_save(project_id, [&](Board& b) {
    for (BoardItem& item : b.items) {
      if (listed.contains(item.id)) item.status = status;
    }
  });
}

void delete_board_item(std::string_view project_id, std::string_view item_id) {
  (void)load_edit_save(project_id, [&](Board& b) {
    remove_items_and_edges(b, [&](std::string_view id) { return id == item_id; });
  });
}

void batch_delete_items(std::string_view project_id, const std::vector<std::string>& item_ids) {
  const std::unordered_set<std::string_view> gone(item_ids.begin(), item_ids.end());
  (void)load_edit_save(project_id, [&](Board& b) {
    remove_items_and_edges(b, [&](std::string_view id) { return gone.contains(id); });
  });
}

void update_board_item(std::string_view project_id, const BoardItem& item) {
  if (auto valid = validate_item(item); !valid) throw std::move(valid.error());
  (void)load_edit_save(project_id, [&](Board& b) { upsert(b, item); });
}

void batch_update_items(std::string_view project_id, const std::vector<BoardItem>& items) {
  (void)load_edit_save(project_id, [&](Board& b) {
    // All items are checked before the first upsert. If the list repeats an id, the later entry
    // replaces the earlier one.
    for (const BoardItem& item : items) {
      if (auto valid = validate_item(item); !valid) throw std::move(valid.error());
    }
    for (const BoardItem& item : items) upsert(b, item);
  });
}

std::string item_fingerprint(const BoardItem& item) {
  // Covers the item's JSON as a whole, so a change to any field that JSON carries ends a match,
  // not just a change to the text.
  return json::hash_args(json::to_value(item));
}

bool delete_board_item_if_fingerprint(std::string_view project_id, std::string_view item_id,
                                      std::string_view expected) {
  // Set inside the lambda, because the result of the mutate call is dropped and this flag alone
  // carries the answer.
  bool deleted = false;
  // The read, the check and the write under one hold of the account write and write_lock: no
  // other writer can change the item between the check and the delete.
  (void)mutate_board_with_snapshot(project_id, [&](Board& b) {
    const BoardItem* item = find_item(b, item_id);
    if (!item || item_fingerprint(*item) != expected) return false;
    remove_items_and_edges(b, [&](std::string_view id) { return id == item_id; });
    deleted = true;
    return true;
  });
  return deleted;
}

std::uint32_t cleanup_dangling_refs(std::string_view project_id, const PendingMedia& pending) {
  // Files sync is still bringing in must not cost the board their items: claim them first and
  // keep what is pending.
  media_claim::claim_referenced_from_cache(project_id);
  Board board = load_board(project_id);
  // Listed once and after the claim, so that files the claim may have put there are seen.
  const NameSet images = existing_names(workspace::project_dir_path(project_id) / "images");
  const std::size_t before = board.items.size();
  std::erase_if(board.items, [&](const BoardItem& item) {
    if (item.kind != "photo") return false;
    if (!item.src) return true;
    if (lists_peer_named(images, *item.src)) return false;
    // `pending` is asked last and only about a plain file name. The bool test comes first because
    // calling an empty std::function throws.
    return !(pending && fsutil::is_host_contained_segment(*item.src) && pending(*item.src));
  });
  const auto removed = static_cast<std::uint32_t>(before - board.items.size());
  if (removed == 0) return 0;
  save_board(project_id, board);
  return removed;
}

bool is_stale_claim_frame(const BoardItem& item) {
  if (!ascii_iequal(item.kind, "frame")) return false;
  if (item.src && !item.src->empty()) return false;
  if (!item.notes.empty()) return false;
  // The id prefix is enough by itself; text and size are then not looked at.
  if (item.id.starts_with("ds-")) return true;
  const bool no_text = !item.text || text::trim(*item.text).empty();
  const float w = item.w, h = item.h;
  // The limit is strict: a width of 559.2 is off by 0.8 and counts, while 561 is off by exactly 1
  // and does not.
  return no_text && std::fabs(w - 560.0f) < 1.0f && std::fabs(h - 360.0f) < 1.0f;
}

std::vector<std::string> get_selected_references(std::string_view project_id,
                                                 const std::vector<std::string>& item_ids) {
  // Read before the check for an empty list, so load_board's errors reach the caller in that case
  // too.
  const Board board = load_board(project_id);
  const fs::path images = workspace::project_dir_path(project_id) / "images";
  std::vector<std::string> out;
  if (item_ids.empty()) return out;
  const std::unordered_set<std::string_view> listed(item_ids.begin(), item_ids.end());
  // Walking the board instead of the list gives board order and makes a repeated id count once.
  for (const BoardItem& item : board.items) {
    if (item.kind != "node" && item.kind != "photo") continue;
    if (!item.src || !listed.contains(item.id)) continue;
    if (auto path = fsutil::resolve_peer_named(images, *item.src)) {
      out.push_back(text::from_utf8_lossy(path->native()));
    }
  }
  return out;
}

}  // namespace zorv::board
