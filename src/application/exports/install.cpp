/*
 * Builds the table that maps the name of each export and report handler to a callable, and hands
 * it over as the Exports family. Handlers that need just the JSON arguments go through one adapter
 * template. The two that also take a cancel token, one of them with an expected generation, get
 * lambdas of their own.
 */
#include "exports/install.hpp"

#include <expected>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "exports/analytics_export.hpp"
#include "exports/board_exports.hpp"
#include "exports/brand_book.hpp"
#include "exports/cut_export.hpp"
#include "exports/edl_export.hpp"
#include "exports/deck_export.hpp"
#include "exports/estimate_export.hpp"
#include "exports/media_plan.hpp"
#include "exports/captions_export.hpp"
#include "exports/node_export.hpp"
#include "exports/read_analytics.hpp"
#include "exports/reveal_export.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// The handler is a template argument, so each instantiation is a plain function that fits the
// table without captures. Nothing is caught here: the returned `expected` holds a value, and an
// AppError thrown by a handler passes on to whoever calls the entry. Absent arguments become an
// empty object.
template <Json (*Handler)(const Json&)>
std::expected<Json, AppError> with_arguments(const HandlerInput& in) {
  static const Json kEmpty = Json::object();
  return Handler(in.arguments ? *in.arguments : kEmpty);
}

}  // namespace

void install_export_handlers() {
  HandlerFamilyTable table;
  table["h_export"] = with_arguments<h_export>;
  table["h_export_combined_pdf"] = with_arguments<h_export_combined_pdf>;
  table["h_export_edl"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    return h_export_edl(in.arguments ? *in.arguments : kEmpty, in.cancel);
  };
  table["h_render_cut"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    // A call that names no expected generation passes 0.
    return h_render_cut(in.arguments ? *in.arguments : kEmpty, in.expected_generation.value_or(0), in.cancel);
  };
  table["h_export_deck"] = with_arguments<h_export_deck>;
  table["h_export_estimate"] = with_arguments<h_export_estimate>;
  table["h_export_captions"] = with_arguments<h_export_captions>;
  table["h_export_analytics"] = with_arguments<h_export_analytics>;
  table["h_export_brand_book"] = with_arguments<brand_book::h_export_brand_book>;
  table["h_export_media_plan"] = with_arguments<media_plan::h_export_media_plan>;
  table["h_read_analytics"] = with_arguments<h_read_analytics>;
  table["h_reveal_export"] = with_arguments<h_reveal_export>;
  table["h_write_html"] = with_arguments<h_write_html>;
  install_handler_family(HandlerFamily::Exports, std::move(table));
}

}  // namespace zorv::first_party_mcp
