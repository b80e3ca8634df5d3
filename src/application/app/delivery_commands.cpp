#include "app/delivery_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "delivery/delivery_export.hpp"
#include "delivery/gallery_upload.hpp"
#include "delivery/preset.hpp"
#include "delivery/stored_zip.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/protected_trees.hpp"

namespace zorv::app {

namespace {

CancelToken shutdown_of(const Args& args) {
  const auto* app = app_handle_of(args);
  if (!app) return {};
  const runtime::Runtime* rt = app->runtime();
  return rt ? rt->shutdown_token() : CancelToken{};
}

// The preset as sent when the call came as text, so that a repeated key is seen; else from the
// parsed value.
delivery::DeliveryPreset preset_of(const Args& args, std::size_t i) {
  auto read = [&]() {
    if (const auto sent = args.sent_text(i)) return delivery::read_preset_text(*sent);
    return delivery::read_preset_value(args.json(i));
  }();
  if (!read) args.reject(i, read.error().text);
  return std::move(*read);
}

}  // namespace

void register_delivery_commands(Dispatcher& dispatcher) {
  dispatcher.register_reader("DeliveryPreset", [](const nlohmann::json& value) -> std::optional<std::string> {
    auto read = delivery::read_preset_value(value);
    if (!read) return read.error().text;
    return std::nullopt;
  });

  dispatcher.register_handler("export_delivery_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::vector<std::string> names = args.texts(1);
    const delivery::DeliveryPreset preset = preset_of(args, 2);
    const std::string& dest = args.text(3);
    const std::optional<std::string> zip_stem = args.opt_text(4);
    // Once, before anything is written: the user's folder, never one of the application's own.
    if (auto checked = fsutil::user_destination(dest); !checked) throw std::move(checked.error());
    runtime::declare_long_running();
    // The closing of the application ends the shutdown token: the export stops within one chunk,
    // removes what it was writing, and its caller is answered before the channel goes.
    const CancelToken closing = shutdown_of(args);
    try {
      if (zip_stem && !text::trim(*zip_stem).empty()) {
        // The stem goes on as received: a padded stem is refused, not trimmed.
        (void)delivery::export_delivery_zip(project_id, names, preset, dest, *zip_stem, closing);
        return nlohmann::ordered_json(names.size());
      }
      const auto written = delivery::export_delivery(project_id, names, preset, dest, closing);
      return nlohmann::ordered_json(written.size());
    } catch (const Cancelled&) {
      throw AppError::config("stopped: the application is closing");
    }
  });

  dispatcher.register_handler("deliver_gallery_upload_cmd", [](const Args& args) {
    const std::string& project_id = args.text(0);
    const std::vector<std::string> names = args.texts(1);
    const delivery::DeliveryPreset preset = preset_of(args, 2);
    const std::uint64_t generation = args.unsigned_int(3);
    const std::string& org_id = args.text(4);
    runtime::declare_long_running();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const delivery::GalleryUpload& upload :
         delivery::deliver_gallery_upload(project_id, names, preset, generation, org_id))
      out.push_back(delivery::to_json(upload));
    return out;
  });
}

}  // namespace zorv::app
