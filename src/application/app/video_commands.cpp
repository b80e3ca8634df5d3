#include "app/video_commands.hpp"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "video/derivatives.hpp"
#include "video/video.hpp"
#include "workspace/local_source.hpp"

namespace zorv::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The runtime's shutdown token: a closing application stops the programs these commands run.
CancelToken shutdown_of(const Args& args) {
  const auto* app = app_handle_of(args);
  if (!app) return {};
  const runtime::Runtime* rt = app->runtime();
  return rt ? rt->shutdown_token() : CancelToken{};
}

ordered_json path_answer(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The programs read the file by name: only an admitted regular file is handed over, by its
// canonical path.
fs::path admitted_media(const Args& args) { return workspace::admit_local_media(fs::path(args.text(0))); }

}  // namespace

void register_video_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("video_meta_cmd", [](const Args& args) {
    return video::to_json(video::probe_meta(admitted_media(args), shutdown_of(args)));
  });
  dispatcher.register_handler("video_proxy_cmd", [](const Args& args) {
    auto proxy = video::proxy_path(admitted_media(args), shutdown_of(args));
    if (!proxy) throw std::move(proxy.error());
    return *proxy ? path_answer(**proxy) : ordered_json(nullptr);
  });
  dispatcher.register_handler("video_poster_cmd", [](const Args& args) {
    auto poster = video::poster_path(admitted_media(args), shutdown_of(args));
    if (!poster) throw std::move(poster.error());
    return path_answer(*poster);
  });
}

}  // namespace zorv::app
