/*
 * Registers the explore vault commands with the dispatcher and gives the prompt code a way to read
 * the vault. Each handler takes its arguments by position, makes one call into the explore code
 * and turns the result into an answer. Commands that change the vault mostly go through
 * edit_answer, which reuses text the edit has already produced, while vault_answer renders a
 * loaded vault itself. Expected errors from the explore calls are thrown, so a handler returns
 * only on success.
 */
#include "app/explore_commands.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "explore/records.hpp"
#include "explore_vault/edits.hpp"
#include "explore_vault/import.hpp"
#include "explore_vault/mirror.hpp"
#include "explore_vault/packs.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "json/json.hpp"
#include "prompt/surface_sources.hpp"

namespace zorv::app {

namespace {

// A record as the caller sent it when it came as text (a repeated member is seen only there),
// else from the parsed value that the reader already checked.
template <class Record>
Record record_arg(const Args& args, std::size_t i) {
  // For a record sent as {"id":"a","id":"b"}, a parsed value can hold just one id, so the text is
  // preferred to let the reader see both.
  auto read = args.sent_text(i) ? json::from_text<Record>(*args.sent_text(i))
                                : json::from_value<Record>(args.json(i));
  // This call must not return: the next line takes the value out without checking again.
  if (!read) args.reject(i, read.error().message());
  return std::move(*read);
}

explore::ExploreVault vault_arg(const Args& args, std::size_t i) { return record_arg<explore::ExploreVault>(args, i); }

Answer vault_answer(std::expected<explore::ExploreVault, AppError> vault) {
  if (!vault) throw std::move(vault.error());
  return Answer::json_text(explore::vault_answer_text(*vault));
}

// The answer of an edit: the committed vault's text, which the edit wrote beside the vault file;
// the vault itself is gone before the answer is sent.
template <class Edit>
Answer edit_answer(Edit&& edit) {
  std::string text;
  // The returned vault serves only to tell success from failure. On failure the text is discarded
  // and the error thrown, so a partly filled answer is never sent.
  if (auto vault = edit(&text); !vault) throw std::move(vault.error());
  return Answer::json_text(std::move(text));
}

}  // namespace

void register_explore_commands(Dispatcher& dispatcher) {
  // These are the three record types that the handlers below read through record_arg.
  dispatcher.register_record<explore::ExploreCollection>("ExploreCollection");
  dispatcher.register_record<explore::ExploreSavedSearch>("ExploreSavedSearch");
  dispatcher.register_record<explore::ExploreVault>("ExploreVault");

  dispatcher.register_handler("explore_load_vault_cmd", [](const Args&) {
    return vault_answer(explore::load_vault());
  });

  dispatcher.register_handler("explore_import_bytes_cmd", [](const Args& args) {
    // The bytes and the text after them take positions 0 and 1, so the optional arguments start at
    // 2.
    const std::vector<std::uint8_t> data = args.bytes(0);
    auto result = explore::import_bytes(data, args.text(1), args.opt_text(2), args.opt_text(3),
                                        args.opt_texts(4), args.opt_text(5), args.opt_text(6),
                                        args.opt_text(7));
    if (!result) throw std::move(result.error());
    return Answer::json_text(json::to_compact(*result));
  });

  dispatcher.register_handler("explore_import_paths_cmd", [](const Args& args) {
    const std::vector<std::string> paths = args.texts(0);
    // The optional arguments start at 1 here, one place earlier than in the bytes import, because
    // no separate text follows the paths. The list argument is therefore at 3 instead of 4; keep
    // the two handlers apart when changing positions.
    auto result = explore::import_paths(paths, args.opt_text(1), args.opt_text(2), args.opt_texts(3),
                                        args.opt_text(4), args.opt_text(5), args.opt_text(6));
    if (!result) throw std::move(result.error());
    return Answer::json_text(json::to_compact(*result));
  });

  dispatcher.register_handler("explore_patch_item_cmd", [](const Args& args) {
    // Capturing by reference is sound because edit_answer calls the function before it returns,
    // while the arguments are still alive.
    return edit_answer([&](std::string* text) { return explore::patch_item(args.text(0), args.json(1), text); });
  });
  dispatcher.register_handler("explore_remove_item_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) { return explore::remove_item(args.text(0), text); });
  });
  dispatcher.register_handler("explore_upsert_collection_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) {
      // The record is read inside the edit, before the upsert is called, so a rejected argument
      // changes nothing in the vault.
      return explore::upsert_collection(record_arg<explore::ExploreCollection>(args, 0), text);
    });
  });
  dispatcher.register_handler("explore_delete_collection_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) { return explore::delete_collection(args.text(0), text); });
  });
  dispatcher.register_handler("explore_upsert_saved_search_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) {
      return explore::upsert_saved_search(record_arg<explore::ExploreSavedSearch>(args, 0), text);
    });
  });
  dispatcher.register_handler("explore_delete_saved_search_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) { return explore::delete_saved_search(args.text(0), text); });
  });
  dispatcher.register_handler("explore_merge_vault_cmd", [](const Args& args) {
    return edit_answer([&](std::string* text) { return explore::merge_imported_vault(vault_arg(args, 0), text); });
  });
  dispatcher.register_handler("explore_queue_mirror_cmd", [](const Args& args) {
    const std::vector<std::string> ids = args.texts(0);
    // This call has no text output to fill, so the vault it returns is rendered by vault_answer
    // instead of edit_answer.
    return vault_answer(explore::queue_mirror(ids));
  });
  dispatcher.register_handler("explore_flush_mirror_cmd", [](const Args&) {
    auto result = explore::flush_mirror();
    if (!result) throw std::move(result.error());
    return Answer::json_text(json::to_compact(*result));
  });

  dispatcher.register_handler("explore_install_pack_cmd", [](const Args& args) {
    auto result = explore::install_discovery_pack(args.text(0), args.text(1));
    if (!result) throw std::move(result.error());
    return Answer::json_text(json::to_compact(*result));
  });

  dispatcher.register_handler("explore_export_sync_cmd", [](const Args& args) {
    return Answer(explore::export_sync_envelope(args.opt_text(0)));
  });

  dispatcher.register_handler("explore_save_vault_cmd", [](const Args& args) {
    // Unlike the merge command, a save answers null on success and does not send the vault back.
    if (auto saved = explore::save_vault_queued(vault_arg(args, 0)); !saved) {
      throw std::move(saved.error());
    }
    return Answer(nullptr);
  });
}

void install_explore_surface_source() {
  // Starts from a copy of the current sources and replaces one slot, so sources installed by other
  // code are kept when the whole set is put back.
  prompt::SurfaceSources sources = *prompt::surface_sources();
  sources.load_vault = [] {
    auto vault = explore::load_vault();
    // The slot returns a plain vault with no room for an error, so a failed load has to leave as
    // an exception.
    if (!vault) throw std::move(vault.error());
    prompt::ExploreVault out;
    // Only the id, name and project id of each item are passed on. The strings can be moved
    // because the loaded vault is local to this call, and each call loads it again.
    for (explore::ExploreItem& item : vault->items) {
      out.items.push_back({std::move(item.id), std::move(item.name), std::move(item.project_id)});
    }
    return out;
  };
  (void)prompt::set_surface_sources(std::move(sources));
}

}  // namespace zorv::app
