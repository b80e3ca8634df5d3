#pragma once
// export_carousel of the design server: a deck's frames, in swipe order, written out of the
// project as numbered PNG files or one PDF in a new folder of the project's exports folder, with
// every slide that could not be exported named in `skipped`. Runs on the dispatcher's blocking
// pool, any thread; reads the deck once and never writes it. Failures throw AppError.

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// export_carousel. Frames are opened one at a time from the project's images folder without
// following a link (anything but a regular file of at most image_tool::kMaxImageFileBytes counts
// as not on disk), decoded, written (PNG) or added to the document (PDF), and let go before the
// next, so one call holds one decoded frame at a time. Every frame is written at the deck's size
// (carousel::aspect_dimensions): a picture of another size is cover-fitted to it; a text slide
// rendered at another size, and every frame of a deck larger than a raster may be, is skipped. Files and folders are written below the
// project folder without following a link on the way.
// PNG: {carouselId, dir, exported, fileId, format, renderer, skipped}; PDF: {bytes, carouselId,
// fileId, format, pages, path, renderer, skipped}.
nlohmann::json h_export_carousel(const nlohmann::json& args);

}  // namespace zorv::looks
