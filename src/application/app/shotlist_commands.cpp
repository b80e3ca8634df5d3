/*
 * Loads, saves, drafts and exports a project's shot lists, and lends the stored lists to the
 * prompt's surface sources. Handlers unpack positional arguments, open a project guard for an
 * account generation, call the shot-list store or the model client, and turn the result into JSON.
 * Load, draft and export use the generation current when they start, while save takes it from its
 * caller. Failures leave as exceptions, except for the draft's brand block and chat history, which
 * are simply left out.
 */
#include "app/shotlist_commands.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/brain_context.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "chat/message.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "platform/runtime.hpp"
#include "prompt/surface_sources.hpp"
#include "registry/projects.hpp"
#include "shotlist/draft.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "tools/output_path.hpp"
#include "workspace/chat_history.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using nlohmann::ordered_json;

// Gives a live guard or throws. The result must be kept in a named variable, since a discarded one
// would end at once and leave the following work unguarded. brand_block opens its guard directly
// instead, because it wants none rather than an exception.
AccountWrite project_guard(std::string_view project_id, std::uint64_t generation) {
  return opened(begin_active_project_command_at(project_id, generation));
}

// The client's brand block, or none when its guard, the client or the assembly fails.
std::optional<std::string> brand_block(std::string_view project_id, const std::string& client_id,
                                       const std::string& query, std::uint64_t generation) {
  try {
    // The guard is opened inside the job, so it lasts just as long as the assembly. Capturing by
    // reference works because this call waits for the job's result. The inner catch covers the
    // assembly, the outer one a failure to run the job at all.
    return runtime::block_on_io([&]() -> std::optional<std::string> {
      auto guard = begin_active_project_command_at(project_id, generation);
      if (!guard) return std::nullopt;
      try {
        return brain_context_sources()->assemble_context_scoped(client_id, query, std::nullopt);
      } catch (...) {
        return std::nullopt;
      }
    });
  } catch (...) {
    return std::nullopt;
  }
}

// An error result and a thrown exception both give an empty history, so an unreadable chat does
// not stop a draft.
std::vector<chat::Message> history_or_empty(std::string_view project_id) {
  try {
    auto history = workspace::load_chat_history<chat::Message>(project_id);
    if (history) return std::move(*history);
  } catch (...) {
  }
  return {};
}

llm::LlmClient draft_client() {
  try {
    // An AppError passes on unchanged, keeping its own kind; another standard exception becomes a
    // Config error that carries its text.
    return llm::LlmClient();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::config(std::string("The AI client could not be created: ") + e.what());
  }
}

ordered_json lists_answer(const std::vector<types::Shotlist>& lists) {
  return record_answer(lists);
}

}  // namespace

types::Shotlist shotlist_ai_draft(std::string_view project_id, std::string_view brief) {
  // Read once and used for each guard of the draft. If the account changes between two stages, the
  // next guard is asked for the old generation, so the draft does not mix one account's key with
  // another's project.
  const std::uint64_t generation = account_boundary::generation();
  std::string key;
  types::Project project;
  {
    auto guard = project_guard(project_id, generation);
    key = llm::active_key();
    project = registry::get_project(project_id);
  }
  std::optional<std::string> brand;
  // The first guard has ended by now, and brand_block opens its own. A project without a client
  // and a failed assembly look the same afterwards: `brand` is empty.
  if (project.client_id)
    brand = brand_block(project_id, *project.client_id, shotlist::brand_query(brief), generation);

  std::string message;
  // Optional because the client is made inside the guarded block below but used after that block
  // has ended.
  std::optional<llm::LlmClient> client;
  // Only a starting value. Either the settings replace it below or the function throws before the
  // model is called.
  llm::Provider provider = llm::Provider::OpenRouter;
  {
    auto guard = project_guard(project_id, generation);
    message =
        shotlist::draft_user_message(project.title, brand, history_or_empty(project_id), brief);
    client.emplace(draft_client());
    auto settings = workspace::get_settings_retrying();
    if (!settings) throw std::move(settings.error());
    provider = llm::Provider::from_str(settings->ai_provider);
  }
  std::vector<nlohmann::json> messages;
  messages.push_back(nlohmann::json{{"role", "user"}, {"content", std::move(message)}});
  // The model name comes from kDraftModel, not from the settings, which supply only the provider;
  // clamp_model is given both.
  auto reply = llm::chat(*client, key, llm::clamp_model(provider, shotlist::kDraftModel),
                         shotlist::embedded::kDraftSystemPrompt, std::move(messages),
                         shotlist::kDraftTemperature, provider);
  if (!reply) throw std::move(reply.error());

  // Opened again for the starting generation before the reply is used, so a reply that arrives
  // after the guard can no longer be had is dropped with the guard's error.
  auto guard = project_guard(project_id, generation);
  return shotlist::shotlist_from_reply(reply->content);
}

std::filesystem::path shotlist_export_save(std::string_view project_id, std::string_view file_name,
                                           std::span<const std::uint8_t> data) {
  auto guard = project_guard(project_id, account_boundary::generation());
  const std::string name(text::trim(file_name));
  // The name is trimmed first: " shots.pdf " is written as "exports/shots.pdf", while "a/b.pdf",
  // "a\b.pdf" and a name of spaces alone answer 400. The message quotes the name as it was sent.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos)
    throw AppError::client(400, fmt::format("\"{}\" is not a file name.", file_name));
  // The limit is 256 << 20, or 268435456 bytes, and an export of exactly that size passes. The
  // message shifts it back to 256.
  if (data.size() > kMaxShotlistExportBytes) {
    throw AppError::client(
        413, fmt::format("An export holds at most {} MiB.", kMaxShotlistExportBytes >> 20));
  }
  // check_output_path judges the whole relative path, safe_segment the name alone, and both run
  // before anything is written.
  const std::string relative = "exports/" + name;
  (void)first_party_mcp::check_output_path(relative);
  if (auto ok = fsutil::safe_segment(name); !ok) throw std::move(ok.error());
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return first_party_mcp::write_project_output(project_id, relative, bytes);
}

void install_shotlist_surface_source() {
  // Starts from a copy of the current sources, so that replacing this one loader keeps the others.
  prompt::SurfaceSources sources = *prompt::surface_sources();
  sources.load_shotlists = [](std::string_view project_id) {
    std::vector<prompt::Shotlist> out;
    // Opens no project guard of its own, unlike the command handlers, so any guarding is up to
    // whoever calls the loader.
    for (const types::Shotlist& list : shotlist::load(project_id)) {
      prompt::Shotlist entry;
      entry.title = list.title;
      for (const types::ShotSection& s : list.sections) entry.sections.push_back({s.title});
      for (const types::Shot& s : list.shots) entry.shots.push_back({s.id, s.title, s.status});
      out.push_back(std::move(entry));
    }
    return out;
  };
  (void)prompt::set_surface_sources(std::move(sources));
}

void register_shotlist_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<types::Shotlist>("Shotlist");

  dispatcher.register_handler("shotlists_load_cmd", [](const Args& args) {
    auto guard = project_guard(args.text(0), account_boundary::generation());
    return lists_answer(shotlist::load(args.text(0)));
  });

  dispatcher.register_handler("shotlists_load_document_cmd", [](const Args& args) {
    auto guard = project_guard(args.text(0), account_boundary::generation());
    // Lists and revision come from a single load, so the revision belongs to the lists answered
    // with it.
    shotlist::ShotlistsDocument doc = shotlist::load_document(args.text(0));
    ordered_json out = ordered_json::object();
    out["lists"] = lists_answer(doc.lists);
    out["revision"] = std::move(doc.revision);
    return out;
  });

  dispatcher.register_handler("shotlists_save_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    std::vector<types::Shotlist> lists;
    // Each list is converted before the guard opens, so one malformed entry throws and none of
    // them is saved.
    for (const nlohmann::json& value : args.json(1))
      lists.push_back(zorv::json::from_value_or_throw<types::Shotlist>(value));
    // The generation comes from the caller, not from the boundary's current value, so a save
    // prepared before an account change is not taken for one of the new account.
    auto guard = opened(
        begin_project_origin_command_at(project_id, args.unsigned_int(3), view(args.opt_text(4))));
    return ordered_json(shotlist::save_inner(project_id, lists, args.opt_text(2)));
  });

  dispatcher.register_handler("shotlist_ai_draft_cmd", [](const Args& args) {
    return record_answer(shotlist_ai_draft(args.text(0), args.text(1)));
  });

  dispatcher.register_handler("shotlist_export_save_cmd", [](const Args& args) {
    const std::vector<std::uint8_t> data = args.bytes(2);
    const std::filesystem::path written = shotlist_export_save(args.text(0), args.text(1), data);
    // A path on Linux can hold bytes that are not UTF-8, which a JSON string cannot carry; those
    // are replaced, so such an answer may differ from the name on disk.
    return ordered_json(text::from_utf8_lossy(written.string()));
  });
}

}  // namespace zorv::app
