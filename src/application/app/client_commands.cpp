/*
 * Registers the front-end commands that create, read, edit, link and delete clients and talents,
 * learn from a project's chat history and record verdicts on generated outputs. Handlers read
 * their arguments by position, call the registry and answer with JSON. Failures leave as thrown
 * AppErrors, so results that arrive as expected values are unwrapped and thrown here. Guarded
 * commands open an account write against the caller's generation and organisation and keep it over
 * the store call, while long waits, for a distillation lock or for model calls, happen with no
 * such write held.
 */
#include "app/client_commands.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "clients/outcomes.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "llm/keys.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"
#include "platform/runtime.hpp"
#include "registry/clients.hpp"
#include "registry/talent.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;
namespace clients = registry::clients;
namespace talent = registry::talent;

// An optional list of records: absent stays absent; an element that is not the record's form
// rejects the whole argument.
template <class Record>
std::optional<std::vector<Record>> opt_records(const Args& args, std::size_t i) {
  const nlohmann::json* value = args.opt_json(i);
  if (!value) return std::nullopt;
  auto records = json::from_value<std::vector<Record>>(*value);
  // The next line opens the result unchecked, so this relies on reject not returning.
  if (!records) args.reject(i, records.error().message());
  return std::move(*records);
}

// Waits for the entity's distillation lock without holding a pool thread hostage, then opens the
// account-origin guard; the lock goes to the store's delete, which releases it.
template <class Delete>
ordered_json guarded_delete(const Args& args, Delete&& remove) {
  // The order matters: the task is declared long-running before it can block, and the lock is
  // acquired before the account write opens, so a slow distillation never makes this command hold
  // the write while it waits. The generation and organisation come from the caller, so an account
  // change during the wait is judged against what the caller saw.
  const std::string& id = args.text(0);
  const std::uint64_t generation = args.unsigned_int(1);
  const std::string& expected_org = args.text(2);
  runtime::declare_long_running();
  memory::DistillHolder lock = memory::distill_lock(id)->acquire();
  const AccountWrite write = opened(begin_account_origin_command_at(generation, expected_org));
  // The account write stays open until this function returns, so it covers the whole delete.
  remove(id, expected_org, std::move(lock));
  return ordered_json();
}

const memory::MemoryEngine& managed_engine(const Args& args) {
  // The cast is unchecked, so the context must really hold a MemoryEngine. The returned reference
  // outlives this local pointer and depends on the context keeping its own.
  const auto engine = std::static_pointer_cast<memory::MemoryEngine>(args.context().memory_engine);
  if (!engine) throw AppError::config("The memory engine is not available.");
  return *engine;
}

// The project's chat history learned for the client; the command waits for its model calls.
memory::IngestSummary ingest_history(const Args& args, const std::string& key,
                                     const std::string& client_id, const std::string& project_id,
                                     std::uint64_t generation) {
  const memory::MemoryEngine& engine = managed_engine(args);
  // Declared before the call because the task then blocks until the learning is finished.
  runtime::declare_long_running();
  auto summary = engine.distill_history_for_account_generation(key, client_id, project_id, generation);
  // Turned into a throw so that callers handle this failure and a missing key in the same way. The
  // generation passed above ties the learning to the account it was started for.
  if (!summary) throw std::move(summary.error());
  return *summary;
}

// Links first and learns second. The block below holds the account write just for the checks, the
// link and the key lookup; it closes before the model calls begin, so other account work is not
// held up by them.
ordered_json link_client(const Args& args) {
  const std::string& project_id = args.text(0);
  const std::string& client_id = args.text(1);
  const std::uint64_t generation = args.unsigned_int(2);
  const std::string& expected_org = args.text(3);
  std::string key;
  {
    // The project is checked by the guard and the client by the next call, both against the same
    // expected organisation and both before the link is written.
    AccountWrite write =
        opened(begin_project_origin_command_at(project_id, generation, expected_org));
    (void)clients::require_client_in_org(client_id, expected_org);
    clients::link_client_to_project(project_id, client_id);
    // Having no key is not a failure of this command: the link is already stored, so the answer is
    // an empty summary and the reason goes to the debug log.
    try {
      key = llm::active_key();
    } catch (const AppError& e) {
      log::logger("clients")->debug("memory distillation skipped: {}", e.what());
      return record_answer(memory::IngestSummary{});
    }
  }
  // The link stands whatever the distillation does.
  try {
    return record_answer(ingest_history(args, key, client_id, project_id, generation));
  } catch (const AppError& e) {
    log::logger("clients")->warn("memory distillation of {} failed: {}", project_id, e.what());
    return record_answer(memory::IngestSummary{});
  }
}

// Here the learning is the whole command, so a missing key or a failed distillation reaches the
// caller as an error, where link_client would answer with an empty summary. The generation is the
// one in force when the command starts.
ordered_json ingest_project_memory(const Args& args) {
  const std::string& project_id = args.text(0);
  const std::string& client_id = args.text(1);
  const std::string key = llm::active_key();
  const std::uint64_t generation = account_boundary::generation();
  return record_answer(ingest_history(args, key, client_id, project_id, generation));
}

// The three guarded edits of a client or talent: the origin guard for the row, then the edit
// with the value as received.
template <class Row, class Guard>
void register_origin_edits(
    Dispatcher& d, Guard guard,
    std::initializer_list<std::pair<const char*, Row (*)(std::string_view, std::string_view)>>
        edits) {
  // The handlers outlive both this loop and the list, so each captures its guard and edit function
  // by value. Arguments are the id, the new value, the generation and the expected organisation,
  // in that order.
  for (const auto& [name, edit] : edits) {
    d.register_handler(name, [guard, edit](const Args& args) {
      const std::string& id = args.text(0);
      // Named so that it lives until the handler returns; as a temporary it would end before the
      // edit runs.
      const AccountWrite write = opened(guard(id, args.unsigned_int(2), args.text(3)));
      return record_answer(edit(id, args.text(1)));
    });
  }
}

void register_client_family(Dispatcher& d) {
  d.register_handler("create_client", [](const Args& args) {
    // Kept in a local so that the text behind the view lasts through the call; the list and talent
    // commands do the same.
    const std::optional<std::string> org = args.opt_text(3);
    return record_answer(clients::create_client(args.text(0), args.text(1), args.text(2), view(org)));
  });
  d.register_handler("get_client_detail", [](const Args& args) {
    return record_answer(clients::get_client(args.text(0)));
  });
  d.register_handler("list_clients", [](const Args& args) {
    const std::optional<std::string> org = args.opt_text(0);
    return record_answer(clients::list_clients(view(org)));
  });
  // The row type is spelt out because it cannot be deduced from the nested braces.
  register_origin_edits<types::Client>(
      d, &begin_client_origin_command,
      {{"update_client_name_cmd", &clients::update_client_name},
       {"update_client_color_cmd", &clients::update_client_color},
       {"update_client_monogram_cmd", &clients::update_client_monogram}});
  d.register_handler("set_client_picture_cmd", [](const Args& args) {
    const std::vector<std::uint8_t> data = args.bytes(2);
    return ordered_json(clients::set_client_picture(args.text(0), args.text(1), data));
  });
  d.register_handler("delete_client_cmd", [](const Args& args) {
    // Shares guarded_delete with the talent command, so both expect the id, the generation and the
    // organisation as arguments 0, 1 and 2.
    return guarded_delete(args, &clients::delete_client_from_org_with_feed_guard);
  });
  d.register_handler("link_client_to_project_cmd", link_client);
  d.register_handler("ingest_project_memory", ingest_project_memory);
  d.register_handler("unlink_client_from_project_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    // No client id is sent, so the generation and organisation sit at 1 and 2, one place earlier
    // than in the link command.
    const AccountWrite write =
        opened(begin_project_origin_command_at(project_id, args.unsigned_int(1), args.text(2)));
    clients::unlink_client_from_project(project_id);
    return ordered_json();
  });
}

void register_talent_family(Dispatcher& d) {
  // These two records are the element types of the lists that update_talent_booking_cmd takes.
  d.register_record<types::AvailabilityWindow>("AvailabilityWindow");
  d.register_record<types::TalentHold>("TalentHold");
  d.register_handler("create_talent_cmd", [](const Args& args) {
    const std::optional<std::string> org = args.opt_text(4);
    return record_answer(
        talent::create_talent(args.text(0), args.text(1), args.text(2), args.texts(3), view(org)));
  });
  d.register_handler("get_talent_detail_cmd", [](const Args& args) {
    return record_answer(talent::get_talent(args.text(0)));
  });
  d.register_handler("list_talents_cmd", [](const Args& args) {
    const std::optional<std::string> org = args.opt_text(0);
    return record_answer(talent::list_talents(view(org)));
  });
  register_origin_edits<types::Talent>(
      d, &begin_talent_origin_command,
      {{"update_talent_name_cmd", &talent::update_talent_name},
       {"update_talent_color_cmd", &talent::update_talent_color},
       {"update_talent_monogram_cmd", &talent::update_talent_monogram}});
  d.register_handler("update_talent_booking_cmd", [](const Args& args) {
    const std::string& id = args.text(0);
    // Both lists are parsed before the write opens, so a malformed element rejects the command
    // with nothing begun. A list that was not sent reaches the store as absent, which stays
    // distinct from an empty list.
    auto availability = opt_records<types::AvailabilityWindow>(args, 1);
    auto holds = opt_records<types::TalentHold>(args, 2);
    std::optional<std::string> rate_note = args.opt_text(3);
    // The guard compares the expected organisation with the talent's own before anything is
    // written; the booking has no other path to the store.
    const AccountWrite write =
        opened(begin_talent_origin_command(id, args.unsigned_int(4), args.text(5)));
    return record_answer(talent::update_talent_booking(id, std::move(availability),
                                                       std::move(holds), std::move(rate_note)));
  });
  d.register_handler("delete_talent_cmd", [](const Args& args) {
    return guarded_delete(args, &talent::delete_talent_from_org_with_feed_guard);
  });
  using TalentLink = void (*)(std::string_view, std::string_view);
  // Naming the pair type on the first entry fixes it for the whole list; the second entry's braces
  // then convert to it.
  for (const auto& [name, op] : {std::pair<const char*, TalentLink>{"link_talent_to_project_cmd",
                                                                    &talent::link_talent_to_project},
                                 {"unlink_talent_from_project_cmd",
                                  &talent::unlink_talent_from_project}}) {
    d.register_handler(name, [op](const Args& args) {
      const std::string& project_id = args.text(0);
      const std::string& talent_id = args.text(1);
      const std::string& expected_org = args.text(3);
      // The project's guard opens first and stays open while the talent is checked against the
      // same organisation and the link is changed. Unlinking goes through both checks as well.
      const AccountWrite write =
          opened(begin_project_origin_command_at(project_id, args.unsigned_int(2), expected_org));
      (void)talent::require_talent_in_org(talent_id, expected_org);
      op(project_id, talent_id);
      return ordered_json();
    });
  }
}

// A verdict of the Looks page on one generated output teaches the brain of the project's
// client; false for a project without one.
void register_outcome_command(Dispatcher& d) {
  d.register_handler("record_generation_outcome_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::string& reference = args.text(1);
    const std::string& description = args.text(2);
    const bool approved = args.boolean(3);
    const std::optional<std::string> engine = args.opt_text(4);
    const std::optional<std::string> improver = args.opt_text(5);
    // The leading :: is needed because clients in this file is an alias for registry::clients,
    // while this function lives in zorv::clients.
    auto recorded = ::zorv::clients::record_generation_outcome_cmd(
        project_id, reference, description, approved, engine, improver);
    // The dispatcher's handlers report errors by throwing, so the error is moved out of the
    // result; a false value is an ordinary answer and is returned as such.
    if (!recorded) throw std::move(recorded.error());
    return ordered_json(*recorded);
  });
}

}  // namespace

// Installs the three groups on one dispatcher. The handlers capture at most function pointers and
// keep no reference to the dispatcher itself.
void register_client_commands(Dispatcher& dispatcher) {
  register_client_family(dispatcher);
  register_talent_family(dispatcher);
  register_outcome_command(dispatcher);
}

}  // namespace zorv::app
