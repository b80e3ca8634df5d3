/*
 * Maps positional command arguments onto the direction store, the exporter and the model-backed
 * compile, and wraps what they return as the command's answer. Failures leave a handler as
 * exceptions: a result that carries its error as a value is unwrapped by throwing it, and the
 * dispatcher's run turns that into the rejection. Parameters are read by index, so the positions
 * and kinds used here must agree with the command table. Only the compile and the two deletes open
 * an account write in these handlers.
 */
#include "app/direction_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "directions/compile.hpp"
#include "directions/direction_export.hpp"
#include "directions/directions_store.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

// A guard over the project of parameter 0 for the generation at `generation_at` and the optional
// expected organisation right after it.
AccountWrite delete_guard(const Args& args, std::size_t generation_at) {
  // With generation_at 2 the organisation comes from parameter 3, with 3 from parameter 4; an
  // omitted or null one gives nullopt.
  const std::optional<std::string> expected_org = args.opt_text(generation_at + 1);
  return opened(begin_project_origin_command_at(args.text(0), args.unsigned_int(generation_at),
                                                view(expected_org)));
}

// Folds an absent argument and a JSON null into one nullopt, so the store sees a single form of
// "no overrides".
std::optional<nlohmann::json> present(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

// The reply's member when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& reply, const char* key) {
  // find answers end() on a reply that is not an object, so such a reply gives nullopt instead of
  // throwing.
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Answer compile_direction(const Args& args) {
  // Both references point into the call's own arguments, which outlive the handler, so they are
  // still valid after the model has answered.
  const std::string& project_id = args.text(0);
  const std::string& excerpt = args.text(1);
  const std::optional<std::string> name_hint = args.opt_text(2);
  // The cast is unchecked: the context must hold an Orchestrator. This shared pointer also keeps
  // it alive while the client reference taken from it below is in use.
  const auto managed =
      std::static_pointer_cast<orchestrator::Orchestrator>(args.context().orchestrator);
  if (!managed) throw AppError::config("The language-model client is not available.");

  // The look belongs to the account that was current when the compile was asked for.
  const std::uint64_t generation = account_boundary::generation();
  // Key, provider and model are fixed once here, so every attempt of one compile uses the same
  // ones even if the settings change meanwhile.
  const std::string key = llm::active_key();
  auto settings = workspace::get_settings_retrying();
  if (!settings) throw std::move(settings.error());
  const llm::Provider provider = llm::Provider::from_str(settings->ai_provider);
  const std::string model = llm::clamp_model(provider, direction::kCompileModel);
  {
    // An unknown project is refused before a paid call is made.
    const AccountWrite write = opened(account_boundary::begin_write(generation));
    (void)registry::get_project(project_id);
  }

  // No account write is held while the model answers: a transition does not wait for it.
  runtime::declare_long_running();
  const llm::LlmClient& client = managed->llm();
  const direction::ModelCall call =
      [&](std::vector<nlohmann::json> messages,
          std::string_view system) -> std::expected<std::string, AppError> {
    auto reply = llm::chat(client, key, model, system, std::move(messages),
                           direction::kCompileTemperature, provider);
    // A failed chat is handed back as a value, leaving the compile function to decide what
    // follows.
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->content);
  };
  auto compiled = direction::compile_direction_with_retry(call, excerpt);
  if (!compiled) throw std::move(compiled.error());

  // The hint is passed on untrimmed (the store trims); any string name of the reply is taken.
  std::string name(directions_store::kUntitledLook);
  // A hint "Dusk" wins over a reply named "Noir"; a hint of blanks only gives "Noir"; with
  // neither, the untitled name stays.
  if (name_hint && !text::trim(*name_hint).empty())
    name = *name_hint;
  else if (auto named = string_member(*compiled, "name"))
    name = std::move(*named);
  // A missing or non-string base prompt becomes empty text, whereas a missing "direction" makes
  // at() throw before anything is saved.
  const std::string base_prompt = string_member(*compiled, "base_prompt").value_or(std::string());

  // Uses the generation taken at the start: reading it afresh would accept whichever account is
  // current now.
  const AccountWrite write = opened(account_boundary::begin_write(generation));
  return record_text_answer(directions_store::save_direction_full(
      project_id, name, base_prompt, compiled->at("direction"), std::nullopt));
}

}  // namespace

// register_handler throws for a name the command table lacks, so a misspelt command fails at
// start-up; registering a name again replaces its handler.
void register_direction_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("list_directions_cmd", [](const Args& args) {
    return record_text_answer(directions_store::list_directions(args.text(0)));
  });
  dispatcher.register_handler("save_direction_from_template_cmd", [](const Args& args) {
    // Parameter 4 is read as required: a null sent for it becomes nullopt, but if the table
    // declared it optional, leaving it out would raise a logic_error.
    return record_text_answer(directions_store::save_direction_full(
        args.text(0), args.text(1), args.text(2), args.json(3), present(&args.json(4))));
  });
  dispatcher.register_handler("rename_direction_cmd", [](const Args& args) {
    return record_text_answer(
        directions_store::rename_direction(args.text(0), args.text(1), args.text(2)));
  });
  dispatcher.register_handler("set_direction_overrides_cmd", [](const Args& args) {
    // Here the overrides may be omitted or null; both reach the store as nullopt.
    return record_text_answer(
        directions_store::set_overrides(args.text(0), args.text(1), present(args.opt_json(2))));
  });
  dispatcher.register_handler("compile_direction_cmd", compile_direction);
  // The request is read (its four texts required) before the handler runs.
  dispatcher.register_record<types::ExportRequest>("ExportRequest");
  dispatcher.register_handler("export_direction", [](const Args& args) {
    // The reader registered above has already rejected a malformed request as an invalid argument;
    // this second read builds the typed value.
    auto request = json::from_value<types::ExportRequest>(args.json(0));
    if (!request) throw request.error().to_app_error();
    auto exported = direction_export::export_direction(*request);
    if (!exported) throw std::move(exported.error());
    return record_text_answer(*exported);
  });
  dispatcher.register_handler("list_exports", [](const Args& args) {
    auto listed = direction_export::list_exports(args.text(0));
    if (!listed) throw std::move(listed.error());
    return record_text_answer(*listed);
  });
  dispatcher.register_handler("delete_direction_cmd", [](const Args& args) -> Answer {
    // The guard needs a name: as a discarded temporary it would end before the delete runs.
    const AccountWrite write = delete_guard(args, 2);
    directions_store::delete_direction(args.text(0), args.text(1));
    return nullptr;
  });
  dispatcher.register_handler("delete_direction_if_fingerprint_cmd", [](const Args& args) -> Answer {
    // The fingerprint takes parameter 2, which moves the generation to 3 and the organisation to
    // 4.
    const AccountWrite write = delete_guard(args, 3);
    return directions_store::delete_direction_if_fingerprint(args.text(0), args.text(1),
                                                             args.text(2));
  });
}

}  // namespace zorv::app
