#pragma once
// Handlers of the video commands: video_meta_cmd (what ffprobe measures of a file, the six keys,
// null where unknown), video_proxy_cmd (the cached 720p proxy of a large video, or null) and
// video_poster_cmd (the cached poster still). Thin adapters over src/video; task commands, each
// blocking a worker while ffmpeg or ffprobe runs, stopped with the runtime's shutdown token.
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_video_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
