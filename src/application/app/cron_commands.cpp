/*
 * Bridges the scheduled-job and watch commands to the cron operations. One registration call
 * installs the record readers and the handlers, which are lambdas without captures, so no state is
 * kept here between calls. Create, patch and watch-add pass their argument through read_record,
 * and a create then has its scope looked up in the registry before the job operation runs. Results
 * mostly leave as JSON text that is already serialised, while delete, run-now and watch-remove
 * answer with plain values.
 */
#include "app/cron_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "cron/cron_inputs.hpp"
#include "cron/job_ops.hpp"
#include "cron/scheduler.hpp"
#include "cron/watches.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"

namespace zorv::app {

namespace {

// The record as the caller sent it when it came as text (a repeated member is seen only there),
// else from the parsed value.
template <class Record> Record read_record(const Args& args, std::size_t i) {
  // An argument that arrived as parsed JSON has no sent text, so the value branch serves it; both
  // branches end in the same result type and share the error path below.
  auto read = args.sent_text(i) ? json::from_text<Record>(*args.sent_text(i))
                                : json::from_value<Record>(args.json(i));
  // The reject call must not return, because the next line dereferences the result, which is
  // undefined for one that holds an error.
  if (!read) args.reject(i, read.error().message());
  return std::move(*read);
}

// A job runs its turns in its scope: a project, or a client's or talent's own chat
// ("client:<id>", "talent:<id>"). One that names none of them would never find it.
void require_job_scope(std::string_view scope_id) {
  // A local copy of the trimmed id, which has to outlive the views taken from it below.
  const std::string id(text::trim(scope_id));
  // Holding the shared pointer keeps this registry alive while its rows are searched.
  const std::shared_ptr<const types::Registry> reg = registry::load_registry_shared();
  const auto has = [](const auto& rows, std::string_view wanted) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == wanted; });
  };
  const std::string_view view(id);
  // Both prefixes are seven characters long, hence substr(7): "client:42" searches the clients for
  // "42". The prefix alone picks the list, so an id starting with "client:" is not tried among the
  // projects.
  const bool found = view.starts_with("client:")   ? has(reg->clients, view.substr(7))
                     : view.starts_with("talent:") ? has(reg->talents, view.substr(7))
                                                   : has(reg->projects, view);
  if (!found) throw AppError::client(404, "No project or client " + id + " for this job");
}

}  // namespace

void register_cron_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<cron::CronJobInput>("CronJobInput");
  dispatcher.register_record<cron::CronPatchInput>("CronPatchInput");
  dispatcher.register_record<cron::WatchAddInput>("WatchAddInput");

  dispatcher.register_handler("cron_list_cmd", [](const Args&) {
    return Answer::json_text(json::to_compact(cron::list_jobs()));
  });

  dispatcher.register_handler("cron_get_cmd", [](const Args& args) {
    return Answer::json_text(json::to_compact(cron::get_job(args.text(0))));
  });

  dispatcher.register_handler("cron_create_cmd", [](const Args& args) {
    const auto input = read_record<cron::CronJobInput>(args, 0);
    require_job_scope(input.scope_id);
    const cron::CreatedJob created = cron::create_job(input);
    // The job is already JSON text after to_compact, so the outer object is joined as text around
    // it instead of being parsed and written again.
    return Answer::json_text("{\"job\":" + json::to_compact(created.job) +
                             ",\"deduped\":" + (created.deduped ? "true" : "false") + "}");
  });

  dispatcher.register_handler("cron_patch_cmd", [](const Args& args) {
    const std::string& id = args.text(0);
    // The patch is argument 1, and that index goes to read_record so that a rejection points at
    // the patch and not at the job id.
    const auto patch = read_record<cron::CronPatchInput>(args, 1);
    return Answer::json_text(json::to_compact(cron::patch_job(id, patch)));
  });

  dispatcher.register_handler("cron_delete_cmd", [](const Args& args) {
    return Answer(cron::delete_job(args.text(0)));
  });

  dispatcher.register_handler("cron_run_now_cmd", [](const Args& args) {
    return Answer(nlohmann::ordered_json{{"status", "started"}, {"fireId", cron::run_now(args.text(0))}});
  });

  dispatcher.register_handler("cron_runs_cmd", [](const Args& args) {
    return Answer::json_text(json::to_compact(cron::job_runs(args.text(0), args.opt_unsigned_int(1))));
  });

  dispatcher.register_handler("cron_watch_list_cmd", [](const Args&) {
    return Answer::json_text(json::to_compact(cron::list_watches()));
  });

  dispatcher.register_handler("cron_watch_add_cmd", [](const Args& args) {
    const auto input = read_record<cron::WatchAddInput>(args, 0);
    return Answer::json_text(json::to_compact(cron::watch_add(input)));
  });

  dispatcher.register_handler("cron_watch_remove_cmd", [](const Args& args) {
    // Both selectors are optional and go on as received; the cast fixes the count to one unsigned
    // width for the answer.
    return Answer(static_cast<std::uint64_t>(cron::watch_remove(args.opt_text(0), args.opt_text(1))));
  });
}

}  // namespace zorv::app
