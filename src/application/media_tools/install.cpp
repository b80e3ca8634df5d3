/*
 * Wraps the media, brain, cron and catalogue tool functions in one common shape, a call that takes
 * a HandlerInput and gives a Json or an AppError, and hands them over as a table keyed by handler
 * name. Two templates cover the usual argument lists; lambdas supply the arguments or defaults
 * that other handlers need. Nothing here catches, so an exception thrown by a handler passes
 * through its wrapper to the caller.
 */
#include "media_tools/install.hpp"

#include <cstdint>
#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "media_tools/assets.hpp"
#include "media_tools/brain_tools.hpp"
#include "media_tools/cron_tools.hpp"
#include "media_tools/activity.hpp"
#include "media_tools/feedback.hpp"
#include "media_tools/generate.hpp"
#include "media_tools/listings.hpp"
#include "media_tools/explore_catalog.hpp"
#include "media_tools/inspo_tools.hpp"
#include "media_tools/upload.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// Gives handlers an object in every case: absent arguments, or an array, text or null, become the
// shared empty object. Nothing is copied, so the reference must not outlive the input.
const Json& arguments_of(const HandlerInput& in) {
  static const Json kEmpty = Json::object();
  return in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
}

// The handler is a template parameter, so each instance is a plain function that fits the table
// without a capture.
template <Json (*Handler)(const Json&)>
std::expected<Json, AppError> with_arguments(const HandlerInput& in) {
  return Handler(arguments_of(in));
}

// An absent generation is passed on as 0, and the cancel token goes along so that the handler can
// see a stop.
template <Json (*Handler)(const Json&, std::uint64_t, const CancelToken&)>
std::expected<Json, AppError> with_generation(const HandlerInput& in) {
  return Handler(arguments_of(in), in.expected_generation.value_or(0), in.cancel);
}

}  // namespace

// Entries are assigned by key, so a name used twice keeps only the later handler, without an
// error.
void install_media_tools_handlers() {
  HandlerFamilyTable table;
  table["h_list_assets"] = with_arguments<h_list_assets>;
  // An absent flag counts as true here but as false for h_record_agent_activity, so the default
  // belongs to each entry and not to a shared wrapper.
  table["h_tag_assets"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    return h_tag_assets(arguments_of(in), in.flag.value_or(true));
  };
  table["h_update_asset"] = with_arguments<h_update_asset>;
  table["h_upload_asset"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    return h_upload_asset(arguments_of(in), in.expected_generation.value_or(0), in.cancel);
  };
  table["h_generate"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    return h_generate(arguments_of(in), in.expected_generation.value_or(0), in.cancel);
  };
  table["h_list_clients"] = with_arguments<h_list_clients>;
  table["h_list_talents"] = with_arguments<h_list_talents>;
  table["h_set_fact"] = with_arguments<h_set_fact>;
  table["h_add_memory"] = with_arguments<h_add_memory>;
  table["h_search_brain"] = with_arguments<h_search_brain>;
  table["h_cron_create"] = with_arguments<cron_tools::h_cron_create>;
  table["h_cron_list"] = with_arguments<cron_tools::h_cron_list>;
  table["h_cron_get"] = with_arguments<cron_tools::h_cron_get>;
  table["h_cron_runs"] = with_arguments<cron_tools::h_cron_runs>;
  table["h_cron_patch"] = with_arguments<cron_tools::h_cron_patch>;
  table["h_cron_delete"] = with_arguments<cron_tools::h_cron_delete>;
  table["h_cron_run_now"] = with_arguments<cron_tools::h_cron_run_now>;
  table["h_watch_add"] = with_arguments<cron_tools::h_watch_add>;
  table["h_watch_list"] = with_arguments<cron_tools::h_watch_list>;
  table["h_watch_remove"] = with_arguments<cron_tools::h_watch_remove>;
  table["h_list_models"] = with_arguments<h_list_models>;
  table["h_list_workspaces"] = [](const HandlerInput&) -> std::expected<Json, AppError> { return h_list_workspaces(); };
  table["h_search_techniques"] = with_arguments<h_search_techniques>;
  table["h_submit_feedback"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    return h_submit_feedback(arguments_of(in), in.expected_generation.value_or(0));
  };
  table["h_record_agent_activity"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    return h_record_agent_activity(arguments_of(in), in.flag.value_or(false));
  };
  table["h_explore_get"] = with_generation<explore_catalog::h_explore_get>;
  table["h_explore_deal"] = with_generation<explore_catalog::h_explore_deal>;
  table["h_explore_search"] = with_generation<explore_catalog::h_explore_search>;
  table["h_explore_send_to_board"] = with_generation<explore_catalog::h_explore_send_to_board>;
  table["h_inspo_list"] = with_arguments<inspo_tools::h_inspo_list>;
  table["h_inspo_search"] = with_arguments<inspo_tools::h_inspo_search>;
  table["h_inspo_get"] = with_arguments<inspo_tools::h_inspo_get>;
  table["h_inspo_send_to_board"] = with_arguments<inspo_tools::h_inspo_send_to_board>;
  // Must stay last: the finished table is moved out here, so an entry assigned below this line
  // would not be installed.
  install_handler_family(HandlerFamily::MediaCatalogBrainCron, std::move(table));
}

}  // namespace zorv::first_party_mcp
