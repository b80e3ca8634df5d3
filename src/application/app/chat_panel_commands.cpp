/*
 * Registers the chat panel's command handlers with a Dispatcher and turns their positional
 * arguments into calls on the chat, layout and migration stores. A handler runs in a fixed order:
 * arguments that need converting are read, an AccountWrite is opened and kept in a local, the
 * store is called, and the result becomes ordered JSON. The local named write looks unused but is
 * what holds the account write open, so it must stay in scope until the last store call has
 * returned. The handlers share no state of their own. Failures leave as exceptions, and commands
 * with nothing to report answer with an empty Ordered value.
 */
#include "app/chat_panel_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat_context.hpp"
#include "app/chat_post_arg.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "board/chat_layout_store.hpp"
#include "chat/chat_layout.hpp"
#include "chat_sync/contexts.hpp"
#include "chat_sync/posting.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/thread_ops.hpp"
#include "chat_sync/transcripts.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "migrate/split_threads.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::app {

namespace {

using Ordered = nlohmann::ordered_json;

// The context guard over the call's generation and organisation parameters at `gen`, `gen` + 1.
AccountWrite panel_context_write(const Args& args, const std::string& context_id, std::size_t gen) {
  // The organisation must directly follow the generation in the argument list. For the list
  // command gen is 1, so the generation is argument 1 and the organisation argument 2; a new
  // argument placed before them means raising gen in that handler.
  return opened(begin_chat_context_command(context_id, args.opt_unsigned_int(gen),
                                           view(args.opt_text(gen + 1))));
}

// The project guard of the layout commands, at the current generation.
AccountWrite panel_project_write(const std::string& project_id) {
  // The generation is read at the moment of the call, because the layout commands take none from
  // the caller.
  return opened(begin_active_project_command_at(project_id, account_boundary::generation()));
}

// The split-thread repairs: an account write on the current generation (refused while an
// account transition runs), then the context's folder.
template <class Repair>
Ordered panel_split_thread(const Args& args, Repair&& repair) {
  // Opened before the folder is resolved and destroyed only after the repair's result has been
  // built, so both steps fall under the same account write.
  const AccountWrite write = opened(account_boundary::begin_current_write());
  auto dir = chat_review_context_dir(args.text(0));
  // The folder lookup reports its error as a value; here it is rethrown, as the handlers pass
  // failures on by exception.
  if (!dir) throw std::move(dir.error());
  return repair(*dir, args.text(1));
}

// A stored message value as it is.
Ordered panel_value(const nlohmann::json& value) {
  // The value goes through its compact text because the stores hold plain nlohmann::json while
  // answers are ordered_json.
  return ordered_from_record_text(json::dump_compact(value));
}

Ordered panel_values(const chat_sync::Messages& values) {
  // Starting from an explicit array makes an empty thread answer [] and not null.
  Ordered out = Ordered::array();
  for (const nlohmann::json& v : values) out.push_back(panel_value(v));
  return out;
}

// Converts the whole list or nothing: the first bad element rejects the argument. Positions count
// from 0, so a fault in the third message is reported as "element 2: ...". The dereference after
// the check relies on reject not returning.
std::vector<chat::Message> panel_messages_arg(const Args& args, std::size_t i) {
  std::vector<chat::Message> out;
  const nlohmann::json& list = args.json(i);
  out.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    auto read = json::from_value<chat::Message>(list[k]);
    if (!read) args.reject(i, "element " + std::to_string(k) + ": " + read.error().message());
    out.push_back(std::move(*read));
  }
  return out;
}

chat::ChatLayout panel_layout_arg(const Args& args, std::size_t i) {
  auto layout = json::from_value<chat::ChatLayout>(args.json(i));
  if (!layout) args.reject(i, layout.error().message());
  return std::move(*layout);
}

// The third argument of panel_context_write is the number of arguments the command itself takes: 1
// for list, 2 for create and 3 for rename, archive and set agent.
void panel_register_threads(Dispatcher& d) {
  d.register_handler("chat_thread_list_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 1);
    return record_answer(chat_sync::list_threads(args.text(0)));
  });
  d.register_handler("chat_thread_create_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 2);
    return record_answer(chat_sync::thread_create(args.text(0), args.text(1)));
  });
  d.register_handler("chat_thread_rename_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 3);
    return record_answer(chat_sync::thread_rename(args.text(0), args.text(1), args.text(2)));
  });
  d.register_handler("chat_thread_archive_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 3);
    // The boolean is the new state, so the same command archives with true and restores with
    // false.
    return record_answer(
        chat_sync::thread_set_archived(args.text(0), args.text(1), args.boolean(2)));
  });
  d.register_handler("chat_thread_set_agent_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 3);
    return record_answer(chat_sync::thread_set_agent(args.text(0), args.text(1), args.opt_text(2)));
  });
}

void panel_register_history(Dispatcher& d) {
  d.register_handler("load_chat_history", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 1);
    return record_answer(chat_sync::load_general_messages(args.text(0)));
  });
  d.register_handler("save_chat_history", [](const Args& args) {
    // Converted before the guard opens, so a malformed message ends the command before any store
    // is touched.
    std::vector<chat::Message> messages = panel_messages_arg(args, 1);
    const AccountWrite write = panel_context_write(args, args.text(0), 2);
    chat_sync::save_general_messages(args.text(0), messages);
    return Ordered();
  });
  d.register_handler("load_chat_history_thread_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 2);
    // Thread messages travel as raw JSON values in both directions, without the conversion to
    // chat::Message that the general history uses.
    return panel_values(chat_sync::load_thread(args.text(0), args.text(1)));
  });
  d.register_handler("save_chat_history_thread_cmd", [](const Args& args) {
    const AccountWrite write = panel_context_write(args, args.text(0), 4);
    const nlohmann::json& list = args.json(2);
    chat_sync::Messages messages(list.begin(), list.end());
    // Argument 3 is an optional list of texts; when it is absent the store receives an empty list.
    // It still takes up a position, which is why the generation is argument 4.
    chat_sync::save_thread(args.text(0), args.text(1), std::move(messages),
                           args.opt_texts(3).value_or(std::vector<std::string>{}));
    return Ordered();
  });
  d.register_handler("append_system_message_cmd", [](const Args& args) {
    const std::string& context_id = args.text(0);
    const AccountWrite write = panel_context_write(args, context_id, 2);
    std::vector<chat::Message> messages = chat_sync::load_general_messages(context_id);
    // Kept as a separate object so that the answer carries the same id and timestamp as the stored
    // copy; a second system_message call would produce different ones.
    chat::Message appended = system_message(args.text(1));
    messages.push_back(appended);
    chat_sync::save_general_messages(context_id, messages);
    return record_answer(appended);
  });
}

void panel_register_split_threads(Dispatcher& d) {
  d.register_handler("chat_keep_split_thread_cmd", [](const Args& args) {
    return panel_split_thread(args, [](const std::filesystem::path& dir, const std::string& id) {
      return Ordered(migrate::migrations::keep_split_thread(dir, id));
    });
  });
  d.register_handler("chat_merge_split_thread_cmd", [](const Args& args) {
    return panel_split_thread(args, [](const std::filesystem::path& dir, const std::string& id) {
      const auto report = migrate::migrations::merge_registered_thread(dir, id);
      Ordered out = Ordered::object();
      // An absent report answers merged false with 0 messages added. A report that added nothing
      // answers merged true with 0, so callers must read merged and not the count to tell the two
      // apart.
      out["merged"] = report.has_value();
      out["messages_added"] = report ? report->messages_added : std::uint64_t{0};
      return out;
    });
  });
}

void panel_register_layout(Dispatcher& d) {
  d.register_handler("get_chat_layout_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const AccountWrite write = panel_project_write(project_id);
    return record_answer(board::get_chat_layout(registry::project_dir_path(project_id)));
  });
  d.register_handler("save_chat_layout_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    // The layout is parsed before the project guard opens, so an invalid one is rejected without
    // starting an account write.
    const chat::ChatLayout layout = panel_layout_arg(args, 1);
    const AccountWrite write = panel_project_write(project_id);
    board::save_chat_layout(registry::project_dir_path(project_id), layout);
    return Ordered();
  });
}

// Posting: a message sent by the front end, a paid Look receipt, a system note.
constexpr std::string_view kReceiptOtherAccount = "The paid Look receipt belongs to another account.";
constexpr std::string_view kReceiptOtherWorkspace =
    "The paid Look receipt does not belong to that workspace.";

// The detached receipt's checks under the open write: the account owner when a user is
// expected, then the context's organisation (none for "home", which goes to `org_id`'s home).
void panel_check_receipt(const chat::ChatPost& post, const std::string& org_id,
                            const std::optional<std::string>& expected_user) {
  if (expected_user) {
    const std::string_view user = text::trim(*expected_user);
    // An absent or blank expected user skips the owner comparison. Otherwise the trimmed name must
    // equal the local owner exactly, and having no local owner is refused too.
    if (!user.empty()) {
      const std::optional<std::string> owner = identity::local_account_owner_in(fsutil::data_root());
      if (!owner || *owner != user) throw AppError::client(403, std::string(kReceiptOtherAccount));
    }
  }
  // Must come before the organisation lookup, since a home post has no context organisation to
  // compare with.
  if (post.project_id == chat_sync::kHomeContext) return;
  const std::optional<std::string> owner = chat_sync::resolve_context_org(post.project_id);
  // A context whose organisation cannot be resolved is refused in the same way as one that belongs
  // to another organisation.
  if (!owner || *owner != org_id) throw AppError::client(403, std::string(kReceiptOtherWorkspace));
}

void panel_register_posting(Dispatcher& d) {
  d.register_handler("chat_post_message_cmd", [](const Args& args) {
    const chat::ChatPost post = read_post_arg(args, 0);
    // The post is read first because the context id to guard is inside it; with no separate
    // context argument, the generation is argument 1.
    const AccountWrite write = panel_context_write(args, post.project_id, 1);
    return panel_value(chat_sync::post_message(post));
  });
  d.register_handler("chat_post_detached_terminal_cmd", [](const Args& args) {
    const chat::ChatPost post = read_post_arg(args, 0);
    const std::string& org_id = args.text(1);
    // The id becomes a folder name ("home" posts go to home/<org id>): checked before anything
    // is read.
    if (auto ok = fsutil::safe_segment(org_id); !ok) throw std::move(ok.error());
    const AccountWrite write = opened(account_boundary::begin_write(args.unsigned_int(2)));
    // Runs after the write is opened and before the post is stored, so a mismatch throws with
    // nothing posted.
    panel_check_receipt(post, org_id, args.opt_text(3));
    return panel_value(chat_sync::post_message_inner(
        post, org_id,
        args.boolean(4) ? chat_sync::DeliveryEvidence::True : chat_sync::DeliveryEvidence::False));
  });
}

}  // namespace

chat::Message system_message(std::string text) {
  chat::Message m;
  // Every call draws a new id and time, so two messages with the same text remain distinct.
  m.id = ids::short_id();
  m.role = "system";
  m.content = std::move(text);
  m.timestamp = timefmt::now_rfc3339();
  return m;
}

// The registered handlers capture nothing, so they depend only on the Args passed to them at
// dispatch.
void register_chat_panel_commands(Dispatcher& dispatcher) {
  // The record arguments read in their place among the keys, so that the first argument that
  // fails is the one named (a bad "post" before a missing "orgId", a bad message before a
  // mistyped generation).
  dispatcher.register_record<chat::ChatPost>("ChatPost");
  dispatcher.register_record<chat::Message>("Message");
  panel_register_threads(dispatcher);
  panel_register_history(dispatcher);
  panel_register_split_threads(dispatcher);
  panel_register_layout(dispatcher);
  panel_register_posting(dispatcher);
}

}  // namespace zorv::app
