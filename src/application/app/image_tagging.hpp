#pragma once
// The tagging task of an image just stored in a project's images folder: a vision model is
// asked for tags, dominant colours and a one-sentence description, the answer is merged into
// the image's tag sidecar and, for a client's project, the image is recorded as that client's
// visual reference (client_outcomes hook). Every failure ends the task quietly. The asset
// panel's own tagging (auto_tag_asset) shares the reply reading and the model call.
//
// The task holds a project-command write only while it prepares the request and while it
// writes, never during the model call; a change of account or organisation meanwhile makes the
// second write fail and nothing is written. Sidecar merges of one image file are serialised, so
// two tasks on the same image keep both merges.
//
// Tasks run in one process-wide task set on a pool of their own; nobody waits for them.
// shutdown_tagging_tasks() cancels the running model calls and joins every task; a task started
// after it does not run. Any thread may start a task.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"

namespace zorv::llm {
class LlmClient;
}  // namespace zorv::llm

namespace zorv::app {

inline constexpr std::string_view kTaggingSystem = "You are an image analysis API. Return only JSON.";
inline constexpr std::string_view kTaggingPrompt =
    "Analyze this image. Return ONLY a JSON object: "
    "{\"tags\":[\"tag1\",...],\"colors\":[\"#hex1\",...],\"description\":\"one sentence\"}"
    ". Tags: objects, mood, style, setting, product type. Colors: dominant hex. Max 8 tags, 5 "
    "colors.";
static_assert(kTaggingPrompt.size() == 216);
// The asset panel's request (auto_tag_asset), with the same system text, model and temperature.
inline constexpr std::string_view kAutoTagPrompt =
    "Analyze this image. Return ONLY a JSON object: "
    "{\"tags\":[\"tag1\",\"tag2\",...],\"colors\":[\"#hex1\",\"#hex2\",...],"
    "\"description\":\"one sentence\"}. Tags: objects, mood, style, setting, product type. "
    "Colors: dominant hex codes. Max 8 tags, 5 colors.";
static_assert(kTaggingSystem.size() == 48);
static_assert(kAutoTagPrompt.size() == 237);
inline constexpr std::string_view kTaggingModel = "anthropic/claude-sonnet-4.6";
inline constexpr float kTaggingTemperature = 0.3f;
inline constexpr std::size_t kTagsKept = 16;

// The task's steps on the calling thread (blocking); answers whether the sidecar was written.
bool run_tag_and_learn(std::string_view project_id, std::string_view file_name,
                       std::uint64_t generation, const CancelToken& cancel = CancelToken::never());

// The asset panel's tagging of one image, on the calling thread (blocking), for the generation
// current at the call. Checks in order: the active key (llm::active_key's error), the file name
// and the project id as save_asset_tags checks them, then the project guard, under which the
// image (projects' folders as project_dir_path resolves them; Client 404 "Asset not found: {}")
// and the provider are read. The guard is dropped for the model call through `client` and taken
// again, for the same generation, before anything is written; when that fails nothing is. A
// reply with tags, colours or a description replaces the sidecar whole and, for a client's
// project, the client's reference of the image (whose failure is only logged); a reply with
// none of them changes nothing. Answers the reply's JSON value unchanged (the empty object when
// it holds none); throws AppError.
nlohmann::ordered_json auto_tag_asset(const llm::LlmClient& client, std::string_view project_id,
                                      std::string_view file_name);

// Starts the task in the process-wide task set and returns at once.
void tag_and_learn(std::string project_id, std::string file_name, std::uint64_t generation);

// Cancels and joins every running task; tasks started later do not run. Never from a task.
void shutdown_tagging_tasks();
// Test support: waits until every started task has ended; opens the set again after a shutdown.
void wait_tagging_tasks_for_testing();
void reopen_tagging_tasks_for_testing();

}  // namespace zorv::app
