#pragma once
// Handlers of the video commands: video_meta_cmd (what ffprobe measures of a file, the six keys,
// null where unknown), video_proxy_cmd (the cached 720p proxy of a large video, or null) and
// video_poster_cmd (the cached poster still). Thin adapters over src/video; task commands, each
// blocking a worker while ffmpeg or ffprobe runs, stopped with the runtime's shutdown token. The
// path is admitted first (workspace::admit_local_media: a pick, a grant, or the data root's own
// media; a regular file), and its refusal is the command's answer before any program starts.
// Call once at start-up, before the first command.

namespace zorv::app {

class Dispatcher;

void register_video_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
