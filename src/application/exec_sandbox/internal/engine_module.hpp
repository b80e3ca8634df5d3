#pragma once
// The boundary between the program and the sandbox's engine module (libzorv_exec_engine.so
// beside each program): the module holds SpiderMonkey and everything that calls it, and is opened
// only when a job is evaluated, so that no other start of the program loads the engine. The
// module reaches the few functions of the program it needs through EngineLinks, handed over on
// each call; it exports nothing but kEvalJobEntry.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text.hpp"
#include "exec_sandbox/host_context.hpp"
#include "exec_sandbox/job.hpp"

namespace zorv::exec_sandbox {
struct EvalHooks;
}

namespace zorv::exec_sandbox::internal {

inline constexpr const char* kEngineModule = "libzorv_exec_engine.so";
inline constexpr const char* kEvalJobEntry = "zorv_exec_eval_job";

// The program's own implementations of what the module's code calls by these names.
struct EngineLinks {
  std::string (*dump_compact)(const nlohmann::json& v);
  std::expected<nlohmann::json, json::JsonError> (*parse_outside)(std::string_view text);
  std::string (*json_error_message)(const json::JsonError& e);
  std::string_view (*trim)(std::string_view s);
  std::string (*truncate_chars_with_ellipsis)(std::string_view s, std::size_t max_chars,
                                              text::CutEnd end);
  std::optional<nlohmann::json> (*registry_artifact_by_id)(std::string_view id);
  // This thread's host context slot: one slot for the program and the module.
  HostSlot& (*host_slot)();
};

// Evaluates `job` as eval_job does and stores its outcome in `out`.
using EvalJobEntry = void (*)(const EngineLinks* links, const Job* job, const EvalHooks* hooks,
                              Outcome* out);

}  // namespace zorv::exec_sandbox::internal
