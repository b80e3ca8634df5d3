/*
 * Registers the handlers of the board commands and shapes what the board functions return into
 * answers. A handler typically reads its arguments, opens an account write for the project, calls
 * the board functions and builds its answer while the write is still open as a local. Setting
 * statuses has a second step: the saved board is used to record or clear outcomes in the client's
 * memory, and failed memory calls do not undo the stored statuses. Those outcomes are described by
 * the item's text, the file's stored description or a cleaned file name.
 */
#include "app/board_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "board/board_transforms.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/client_outcomes.hpp"
#include "platform/shell.hpp"
#include "registry/hydration.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

using Ordered = nlohmann::ordered_json;

// Takes the generation at the moment of this call, so a switch that happened before the handler
// ran goes unnoticed here. A command that must fail in that case needs origin_guard, which works
// with the generation the front end sent.
AccountWrite now_guard(const std::string& project_id) {
  return opened(begin_active_project_command_at(project_id, account_boundary::generation()));
}

// The dispatcher has read the value with the record's reader before the handler runs.
template <class Record> Record record_of(const Args& args, const nlohmann::json& value,
                                         std::size_t i) {
  auto read = json::from_value<Record>(value);
  // The index goes into the refusal and the return below relies on reject not coming back, since a
  // failed read holds no value.
  if (!read) args.reject(i, read.error().message());
  return std::move(*read);
}

template <class Record> Record record_arg(const Args& args, std::size_t i) {
  return record_of<Record>(args, args.json(i), i);
}

template <class Record> std::vector<Record> record_list(const Args& args, std::size_t i) {
  std::vector<Record> out;
  // An element that does not read is refused under the index of the whole list argument, not under
  // its own place in the list.
  for (const nlohmann::json& value : args.json(i)) out.push_back(record_of<Record>(args, value, i));
  return out;
}

// A whole board argument, read from the call's text where the call came as text (no free value
// of a board that can run to megabytes is built), else from its value; the refusal carries the
// reader's words either way, without a place in a text the caller never saw as such.
board::Board board_arg(const Args& args, std::size_t i) {
  const std::optional<std::string_view> text = args.sent_text(i);
  if (!text) return record_arg<board::Board>(args, i);
  auto read = board::read_board(*text);
  if (!read) args.reject(i, std::move(read.error().text));
  return std::move(*read);
}

Ordered items_answer(const std::vector<board::BoardItem>& items) {
  // Starts as an array because a default JSON value is null: a board without photos answers []
  // this way.
  Ordered out = Ordered::array();
  for (const board::BoardItem& item : items) out.push_back(record_answer(item));
  return out;
}

// A fixed set instead of std::isspace, which depends on the locale and is undefined for negative
// char values such as the bytes of non-ASCII UTF-8 text.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// "2024" is dropped as decimal and "a3f9c2d1" as hexadecimal with 8 characters, while "cafe" stays
// because it has only 4. An ordinary word made of the letters a to f, such as "facade", is dropped
// as well. An empty word would count as decimal, since all_of holds for an empty range, so the
// caller tests for that first.
bool droppable_word(std::string_view word) {
  const bool decimal = std::all_of(word.begin(), word.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  const bool hex = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  return decimal || (hex && word.size() > 5);
}

// The name under which an item's verdict is kept: the last path segment of its file, else the
// item key.
std::string outcome_reference(const board::BoardItem* item, const std::string& item_key) {
  // Without an item or a file the key itself is returned, and the caller compares the two to see
  // whether a separate file name is in use.
  if (!item || !item->src) return item_key;
  const std::string& src = *item->src;
  // Either kind of slash ends a folder name, so "assets/a\b.png" gives "b.png". A name without one
  // is returned whole.
  const std::size_t cut = src.find_last_of("/\\");
  return cut == std::string::npos ? src : src.substr(cut + 1);
}

// Tries the sources in order: an item without a file gives its own text, a file gives its stored
// description, and a file without a description gives its cleaned name. An item that is not on the
// board gives nothing, which the caller turns into an empty description.
std::optional<std::string> outcome_description(std::string_view project_id,
                                               const board::BoardItem* item) {
  if (!item) return std::nullopt;
  if (!item->src) return item->text;
  if (auto described = registry::asset_description(project_id, *item->src)) return described;
  return clean_asset_name(*item->src);
}

// A verdict reaches the client's memory; any other status forgets the item's verdict. Errors of
// the memory calls are dropped: the statuses are stored already.
void record_client_outcomes(const std::string& project_id, const std::vector<std::string>& item_ids,
                            const std::optional<std::string>& status, const board::Board& saved) {
  // Outcomes are kept per client, so a project without one has nothing to record or clear.
  const std::optional<std::string> client_id = registry::client_for_project(project_id);
  if (!client_id) return;
  const std::shared_ptr<client_outcomes::OutcomeHook> hook = client_outcomes::hook();
  const bool verdict = status && (*status == "approved" || *status == "denied");
  for (const std::string& id : item_ids) {
    auto found = std::find_if(saved.items.begin(), saved.items.end(),
                              [&](const board::BoardItem& i) { return i.id == id; });
    // An id that is not on the saved board is not skipped: the item stays null, its key serves as
    // the reference, and a verdict is recorded with an empty description.
    const board::BoardItem* item = found == saved.items.end() ? nullptr : &*found;
    const std::string item_key = project_id + ":" + id;
    const std::string reference = outcome_reference(item, item_key);
    // Wraps each memory call by itself, so a clear that fails does not prevent the record after
    // it, nor does one item stop the rest.
    auto dropped = [](auto&& call) {
      try {
        call();
      } catch (const std::exception&) {
      }
    };
    if (verdict) {
      const std::string description = outcome_description(project_id, item).value_or("");
      // An outcome kept under a file name must not remain under the item key as well. For project
      // "p1" and item "i7" with the file "assets/hero.png", "p1:i7" is cleared and the outcome is
      // recorded under "hero.png". Without a file both names are the same, and the clear is left
      // out.
      if (reference != item_key) dropped([&] { hook->clear_outcome(*client_id, item_key); });
      dropped([&] {
        hook->record_outcome_meta(*client_id, reference, description, *status == "approved");
      });
    } else {
      // The outcome may be kept under either name, so both are cleared; when they are the same,
      // the call below is enough.
      if (reference != item_key) dropped([&] { hook->clear_outcome(*client_id, item_key); });
      dropped([&] { hook->clear_outcome(*client_id, reference); });
    }
  }
}

void register_document(Dispatcher& d) {
  d.register_handler("load_board_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    return record_text_answer(board::load_board(args.text(0)));
  });
  d.register_handler("save_board_cmd", [](const Args& args) {
    // Read before the guard is opened, so an account transition does not have to wait while a
    // large board is parsed, and a refused board opens no guard at all.
    board::Board board = board_arg(args, 1);
    const AccountWrite write = now_guard(args.text(0));
    // The board as stored is the text just written, less its white space.
    return Answer::json_text(zorv::json::compact_of_pretty(board::save_board(args.text(0), board)));
  });
  d.register_handler("list_board_images_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    board::Board board = board::load_board(args.text(0));
    // Filters the loaded copy only. Nothing is saved in this handler, so the stored board keeps
    // its other items.
    std::erase_if(board.items, [](const board::BoardItem& i) { return i.kind != "photo"; });
    return items_answer(board.items);
  });
  d.register_handler("get_board_references", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    return Ordered(board::get_selected_references(args.text(0), args.texts(1)));
  });
  d.register_handler("cleanup_dangling_refs_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite write = now_guard(project_id);
    // Photos whose files sync has still to bring in keep their items.
    const registry::HydrationMarkers pending = registry::load_hydration_markers(project_id);
    return Ordered(board::cleanup_dangling_refs(project_id, [&](std::string_view file) {
      return pending.contains(std::string(file));
    }));
  });
}

void register_items(Dispatcher& d) {
  d.register_handler("update_board_item_cmd", [](const Args& args) {
    const auto item = record_arg<board::BoardItem>(args, 1);
    const AccountWrite write = now_guard(args.text(0));
    board::update_board_item(args.text(0), item);
    // An empty JSON value is null, which is the answer of the commands that have nothing to
    // report.
    return Ordered();
  });
  d.register_handler("batch_update_items_cmd", [](const Args& args) {
    const auto items = record_list<board::BoardItem>(args, 1);
    const AccountWrite write = now_guard(args.text(0));
    board::batch_update_items(args.text(0), items);
    return Ordered();
  });
  d.register_handler("delete_board_item_cmd", [](const Args& args) {
    // The number is the position of the first argument after the command's own, here 2 because the
    // project and the item take 0 and 1. It has to move when the command gains an argument.
    const AccountWrite write = origin_guard(args, 2);
    board::delete_board_item(args.text(0), args.text(1));
    return Ordered();
  });
  d.register_handler("delete_board_item_if_fingerprint_cmd", [](const Args& args) {
    const AccountWrite write = origin_guard(args, 3);
    return Ordered(
        board::delete_board_item_if_fingerprint(args.text(0), args.text(1), args.text(2)));
  });
  d.register_handler("batch_delete_items_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    board::batch_delete_items(args.text(0), args.texts(1));
    return Ordered();
  });
  d.register_handler("rename_board_item_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& item_id = args.text(1);
    const std::string& new_name = args.text(2);
    const AccountWrite write = now_guard(project_id);
    // Checked before the board is loaded and whatever kind the item is, so a name over the cap
    // changes nothing.
    board::check_text_cap("newName", new_name, board::kNoteTextCap);
    board::Board board = board::load_board(project_id);
    auto item = std::find_if(board.items.begin(), board.items.end(),
                             [&](const board::BoardItem& i) { return i.id == item_id; });
    // Only a note takes the new name as its text. With an unknown id or another kind of item no
    // text changes, yet the board is still saved with a new time and the command succeeds.
    if (item != board.items.end() && item->kind == "note") item->text = new_name;
    board.updated_at = timefmt::now_rfc3339();
    board::save_board(project_id, board);
    return Ordered();
  });
  d.register_handler("set_board_status_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::vector<std::string> item_ids = args.texts(1);
    const std::optional<std::string> status = args.opt_text(2);
    const AccountWrite write = origin_guard(args, 3);
    const board::Board saved = board::set_items_status(project_id, item_ids, status);
    // Runs after the save and on the board as saved, so no outcome is recorded for statuses that
    // could not be stored.
    record_client_outcomes(project_id, item_ids, status, saved);
    return record_answer(saved);
  });
}

void register_notes_and_edges(Dispatcher& d) {
  d.register_handler("add_board_note_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    // The project id serves the guard alone; add_board_note is given just the text.
    return record_answer(board::add_board_note(args.text(1)));
  });
  d.register_handler("add_item_note_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    return record_text_answer(board::add_item_note(args.text(0), args.text(1), args.text(2)));
  });
  d.register_handler("delete_item_note_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    return record_text_answer(board::delete_item_note(args.text(0), args.text(1), args.text(2)));
  });
  d.register_handler("add_board_edge_cmd", [](const Args& args) {
    // Read ahead of the guard, so an edge that does not read is refused before any account write
    // is opened.
    const auto edge = record_arg<board::BoardEdge>(args, 1);
    const AccountWrite write = now_guard(args.text(0));
    return record_text_answer(board::add_board_edge(args.text(0), edge));
  });
  d.register_handler("delete_board_edge_cmd", [](const Args& args) {
    const AccountWrite write = now_guard(args.text(0));
    return record_text_answer(board::delete_board_edge(args.text(0), args.text(1)));
  });
}

void register_transforms(Dispatcher& d) {
  d.register_handler("run_board_transform_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite write = now_guard(project_id);
    // A list of items that was left out is passed on as an empty one.
    const board::TransformMarker marker =
        board::run_local_transform(project_id, args.text(1), args.opt_texts(2).value_or(std::vector<std::string>{}));
    // Only a run marked "local" sends the event; with any other path the marker is answered and
    // the windows are told nothing.
    if (marker.path == "local") {
      // Every window reloads the board it shows; a window that misses the event keeps its copy
      // until its next load, so a failed emit does not fail the run.
      try {
        // The cast does not check the type, so app_handle must hold a shell::AppHandle or be
        // empty. When it is empty no event is sent.
        if (const auto app = std::static_pointer_cast<shell::AppHandle>(args.context().app_handle))
          app->emit("board-synced", Ordered{{"projectId", project_id}});
      } catch (const std::exception&) {
      }
    }
    return board::to_json(marker);
  });
}

}  // namespace

// Cuts out the stem, turns the separators into spaces, then joins the words worth keeping.
// "x/IMG_0042-final.jpg" becomes "IMG_0042-final", then "IMG 0042 final", and comes out as "IMG
// final".
std::string clean_asset_name(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // Only the last dot cuts, so "a.b.png" leaves "a.b". A name like ".png" leaves an empty stem,
  // and the result is then empty too.
  if (const std::size_t dot = segment.rfind('.'); dot != std::string_view::npos) {
    segment = segment.substr(0, dot);
  }
  std::string spaced(segment);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
  std::string joined;
  // Each turn skips white space, takes the word from at up to end and continues from end, so runs
  // of spaces shrink to one. White space at the end of the name yields one last empty word, which
  // the test below leaves out.
  for (std::size_t at = 0; at < spaced.size();) {
    while (at < spaced.size() && is_ascii_space(spaced[at])) ++at;
    std::size_t end = at;
    while (end < spaced.size() && !is_ascii_space(spaced[end])) ++end;
    const std::string_view word = std::string_view(spaced).substr(at, end - at);
    if (!word.empty() && !droppable_word(word)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    at = end;
  }
  // "2024_0001.png" loses both of its words, so "2024 0001" is returned instead of an empty name.
  return joined.empty() ? spaced : joined;
}

void register_board_commands(Dispatcher& dispatcher) {
  // No reader for "Board": save_board_cmd reads its board once, in the handler (a whole board
  // can run to megabytes), and refuses one that does not read as the reader would.
  dispatcher.register_record<board::BoardItem>("BoardItem");
  dispatcher.register_record<board::BoardEdge>("BoardEdge");
  register_document(dispatcher);
  register_items(dispatcher);
  register_notes_and_edges(dispatcher);
  register_transforms(dispatcher);
}

}  // namespace zorv::app
