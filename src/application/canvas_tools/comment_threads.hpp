#pragma once
// The review threads of a project for the agent: a thread is a root comment (no parent) of the
// project's comment store with its direct replies, formed afresh on every call. Lists threads
// newest first, reads one with its replies, lists the authors, resolves or reopens one (through
// comments::update, the only write) and answers one poll for threads changed after a time.
// Handlers throw AppError; any thread.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

inline constexpr std::size_t kThreadExcerptChars = 120;

// The thread summaries of the project's roots, stably sorted by timestamp text, newest first.
nlohmann::json thread_summaries(std::string_view project_id);

nlohmann::json h_list_comment_threads(const nlohmann::json& args);
nlohmann::json h_get_comment_thread(const nlohmann::json& args);
nlohmann::json h_list_comment_thread_authors(const nlohmann::json& args);
nlohmann::json h_set_comment_thread_status(const nlohmann::json& args);
nlohmann::json h_wait_for_comment_threads(const nlohmann::json& args);

void add_comment_thread_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
