#pragma once
// zorv::comfy the requests a ComfyUI server that the user runs answers: the paths appended to
// the base address from norm(), and the time limit of each request. Requests to such a server
// carry no credentials: no key, token or cookie is ever attached to them.
// Threads: any; the test hook only while no request is being made.

#include <chrono>
#include <optional>
#include <string_view>

namespace zorv::comfy::server {

// GET: the checkpoint names at "/CheckpointLoaderSimple/input/required/ckpt_name/0".
inline constexpr std::string_view kCheckpointsPath = "/object_info/CheckpointLoaderSimple";
// POST multipart: file part "image", then the field "overwrite" = "true".
inline constexpr std::string_view kUploadImagePath = "/upload/image";
// POST {"client_id","prompt"}: answers "prompt_id", or a key "error" when refused.
inline constexpr std::string_view kPromptPath = "/prompt";
// GET with the prompt id appended: the job's entry once it has one.
inline constexpr std::string_view kHistoryPath = "/history/";
// GET with the query filename, subfolder and type: the image file.
inline constexpr std::string_view kViewPath = "/view";
// The WebSocket of a job's live previews, with the client id appended.
inline constexpr std::string_view kPreviewStreamPath = "/ws?clientId=";
// GET: the jobs "queue_running" and "queue_pending", each entry [number, prompt id, ...].
// POST {"delete": [prompt ids]}: drops waiting jobs from the queue.
inline constexpr std::string_view kQueuePath = "/queue";
// POST {"prompt_id"}: stops the job that is running.
inline constexpr std::string_view kInterruptPath = "/interrupt";
// GET: reachable on a 2xx status; the version at "/system/comfyui_version".
inline constexpr std::string_view kSystemStatsPath = "/system_stats";

inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(20);

// The total time one request may take (connecting, sending and reading the whole answer):
// kRequestTimeout unless a test has shortened it.
std::chrono::milliseconds request_timeout();

// Shortens request_timeout() for tests (never lengthens it past kRequestTimeout); nullopt
// restores it.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace zorv::comfy::server
