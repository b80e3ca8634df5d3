#pragma once
// export_estimate: a quote for one client of the active workspace as an A4 or Letter PDF in the
// project: the client's name and the billing facts its brain holds, the request's line items with
// exact totals, optional tax, and a footer on every page saying where the figures come from.
// Runs on the dispatcher's blocking pool; any thread; no state.

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// export_estimate. The client lookup comes before the estimate's own checks; every figure is
// checked before anything is drawn, and `outputPath` (default "exports/<stem>-estimate.pdf")
// before the first page is rasterised. Pages are rasterised at scale 3.0 over white and handed
// to the PDF writer one at a time (JPEG quality 95); the file is written once with
// write_project_output. Throws AppError.
nlohmann::json h_export_estimate(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
