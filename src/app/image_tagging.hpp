#pragma once
// The tagging task of an image just stored in a project's images folder: a vision model is
// asked for tags, dominant colours and a one-sentence description, the answer is merged into
// the image's tag sidecar and, for a client's project, the image is recorded as that client's
// visual reference (client_outcomes hook). Every failure ends the task quietly.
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

#include "core/cancel.hpp"

namespace zorv::app {

inline constexpr std::string_view kTaggingSystem = "You are an image analysis API. Return only JSON.";
inline constexpr std::string_view kTaggingPrompt =
    "Analyze this image. Return ONLY a JSON object: "
    "{\"tags\":[\"tag1\",...],\"colors\":[\"#hex1\",...],\"description\":\"one sentence\"}"
    ". Tags: objects, mood, style, setting, product type. Colors: dominant hex. Max 8 tags, 5 "
    "colors.";
static_assert(kTaggingPrompt.size() == 216);
inline constexpr std::string_view kTaggingModel = "anthropic/claude-sonnet-4.6";
inline constexpr float kTaggingTemperature = 0.3f;
inline constexpr std::size_t kTagsKept = 16;

// The task's steps on the calling thread (blocking); answers whether the sidecar was written.
bool run_tag_and_learn(std::string_view project_id, std::string_view file_name,
                       std::uint64_t generation, const CancelToken& cancel = CancelToken::never());

// Starts the task in the process-wide task set and returns at once.
void tag_and_learn(std::string project_id, std::string file_name, std::uint64_t generation);

// Cancels and joins every running task; tasks started later do not run. Never from a task.
void shutdown_tagging_tasks();
// Test support: waits until every started task has ended; opens the set again after a shutdown.
void wait_tagging_tasks_for_testing();
void reopen_tagging_tasks_for_testing();

}  // namespace zorv::app
