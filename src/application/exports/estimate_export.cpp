/*
 * Turns one request into an estimate PDF in the project folder and a JSON receipt that repeats its
 * figures. Control runs straight down one function: the project and the client are resolved, the
 * estimate is built and laid out as SVG pages, the output path is checked, and the pages are then
 * rasterised into a PDF and written. Errors leave as exceptions, and because the write comes after
 * the checks made here, a request they refuse writes nothing. The amounts in the receipt are
 * formatted from the same estimate object the pages were drawn from, so the two agree.
 */
#include "exports/estimate_export.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_render/markup.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "estimate/estimate.hpp"
#include "estimate/pages.hpp"
#include "memory/profile.hpp"
#include "registry/clients.hpp"
#include "store/fsutil.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"
#include "types/profile.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp::estimate_tool {

// Inside its own namespace, so that none of these names meets another handler's in a unity batch.
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kNeedsClient =
    "export_estimate needs \"clientId\" - an id from list_clients. The client's name and any billing details their "
    "Brain holds are the ONLY part of this document Zorv can ground; every figure has to come from you or from what "
    "the person told you.";
constexpr std::string_view kNote =
    "Every figure on this document came from this request, not from Zorv's records - Zorv tracks no rates, hours or "
    "spend for a client and computed nothing from stored work. The arithmetic (line totals, subtotal, tax, total) is "
    "Zorv's and is exact in minor units. It is an ESTIMATE, not an invoice: there is no ledger, no numbering "
    "sequence and no payment state behind it. Say that when you hand it over, and call reveal_export so the person "
    "actually gets the file.";
constexpr float kScale = 3.0f;
constexpr std::uint8_t kQuality = 95;
constexpr board_render::Rgb kWhite = {255, 255, 255};

// The first of the keys holding a string that is not blank, trimmed (each key tried in turn).
std::optional<std::string> string_arg(const Json& a, std::initializer_list<std::string_view> keys) {
  // A blank or non-string value does not end the search: with "clientId" as "  " and "client_id"
  // as "c1", the first trims to nothing and "c1" is returned.
  for (const std::string_view key : keys) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

Json export_estimate(const Json& args) {
  // Arguments that are not an object are replaced by an empty one, so the lookups below always run
  // on an object.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;

  const std::string project_id = resolve_project(a);
  const auto client_id = string_arg(a, {"clientId", "client_id"});
  if (!client_id) throw AppError::client(400, std::string(kNeedsClient));
  // Held in a local because list_clients is given a view of this text.
  const auto org = workspace::active_org_in(fsutil::data_root());
  const std::vector<types::ClientCard> cards =
      registry::clients::list_clients(org ? std::optional<std::string_view>(*org) : std::nullopt);
  // `card` points into `cards`, so the vector must stay alive and unchanged while the name and id
  // are read through it below.
  const auto card = std::ranges::find(cards, *client_id, &types::ClientCard::id);
  if (card == cards.end()) {
    throw AppError::client(
        404, fmt::format("No client \"{}\" in this workspace - call list_clients for the ids. Nothing was written.",
                         *client_id));
  }
  // A profile that fails to load stops the export, so a quote never goes out with its contact
  // lines silently missing.
  auto profile = memory::load_profile(card->id);
  if (!profile) throw std::move(profile.error());
  const std::vector<std::string> contact_lines = estimate::grounded_contact(profile->facts);
  const estimate::Estimate e = estimate::Estimate::build(a, card->name, contact_lines);
  const estimate::PageSize size = estimate::page_size(string_arg(a, {"pageSize", "page_size"}));
  const std::vector<estimate::Page> pages = estimate::render_pages(e, size);

  // A title left at the plain "Estimate" would give every client the same file name, so the
  // client's name is used instead.
  const std::string stem = board_render::board_render_safe_name(e.title == "Estimate" ? card->name : e.title);
  // A blank `outputPath` counts as absent and gets the default name.
  const std::string relative = string_arg(a, {"outputPath"}).value_or("exports/" + stem + "-estimate.pdf");
  // Refused before any page is rasterised.
  (void)check_output_path(relative);

  board_render::PdfWriter writer;
  for (const estimate::Page& page : pages) {
    // The page's own width and height are passed unscaled beside the bitmap drawn at kScale, so
    // the scale changes the pixel count and not the page size given to the writer.
    writer.add_page(board_render::rasterize_svg(page.svg, kWhite, kScale), page.width, page.height, kQuality);
  }
  const std::string pdf = writer.finish();
  const fs::path target = write_project_output(project_id, relative, pdf);

  Json items = Json::array();
  for (const estimate::LineItem& item : e.items) {
    // Prices are formatted with the estimate's own decimal places. A missing unit becomes null, so
    // each item has the same keys.
    items.push_back({{"description", item.description},
                     {"quantity", item.quantity},
                     {"unit", item.unit ? Json(*item.unit) : Json(nullptr)},
                     {"unitPrice", estimate::format_amount(item.unit_price, e.places)},
                     {"total", estimate::format_amount(item.total, e.places)}});
  }
  Json out = Json::object();
  out["fileId"] = project_id;
  // A native path need not be valid UTF-8, which JSON text has to be, so invalid bytes are
  // replaced.
  out["path"] = text::from_utf8_lossy(target.native());
  out["pages"] = pages.size();
  out["bytes"] = pdf.size();
  out["document"] = "estimate";
  out["client"] = {{"id", card->id}, {"name", card->name}};
  out["groundedFrom"] = {{"clientName", "Zorv registry"}, {"contactLines", contact_lines}};
  out["currency"] = e.currency;
  out["lineItems"] = std::move(items);
  out["subtotal"] = e.amount(e.subtotal);
  // The label decides, not the amount: a labelled tax of zero is still listed, and without a label
  // the field is null.
  out["tax"] = e.tax_label ? Json({{"label", *e.tax_label}, {"amount", e.amount(e.tax)}}) : Json(nullptr);
  out["total"] = e.amount(e.total);
  out["figuresFrom"] = "request";
  out["note"] = std::string(kNote);
  return out;
}

}  // namespace

}  // namespace zorv::first_party_mcp::estimate_tool

namespace zorv::first_party_mcp {

nlohmann::json h_export_estimate(const nlohmann::json& args) { return estimate_tool::export_estimate(args); }

}  // namespace zorv::first_party_mcp
