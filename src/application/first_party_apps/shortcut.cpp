/*
 * Runs one named Shortcut as a child process and turns its outcome into a JSON object. The handler
 * first lets the account boundary accept or refuse the caller's generation, then passes control to
 * the runner. The runner checks the name, prepares the child, blocks until the run ends and passes
 * the output tails through redaction.
 */
#include "first_party_apps/shortcut.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/child_run.hpp"
#include "backends/redact.hpp"
#include "backends/run_registry.hpp"
#include "first_party_apps/apps.hpp"
#include "store/account_boundary.hpp"

namespace zorv::first_party_apps {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::expected<Json, AppError> apps_run_shortcut(const Json& args, std::uint64_t generation,
                                                const fs::path& program,
                                                std::chrono::milliseconds limit) {
  const std::optional<std::string> wanted =
      string_argument(args, {"name", "shortcut", "shortcutName"});
  if (!wanted) {
    return std::unexpected(AppError::client(
        400, "apps_run_shortcut requires `name` — a shortcut from `shortcuts list`."));
  }
  auto name = validate_name(*wanted, kShortcutNameCap, "shortcut");
  if (!name) return std::unexpected(std::move(name.error()));

  // The name is an argument of its own, so blanks or quotes in it need no escaping. It is copied
  // here because the result still needs it below.
  backends::PreparedChildRun child = backends::prepared_child(
      "shortcut", "macOS Shortcuts", program, std::vector<std::string>{"run", *name});
  std::string run_id = backends::prepared_run_id(args);
  std::error_code ec;
  fs::path working = fs::temp_directory_path(ec);
  // After an error the path is empty, which is no usable working folder.
  if (ec) working = "/tmp";
  auto outcome =
      backends::run_prepared_child(std::move(child), limit, working, run_id, generation);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  Json out = Json::object();
  out["cancelled"] = outcome->cancelled;
  out["duration_ms"] = outcome->duration_ms;
  // Null means that the run gave no exit code, which must stay distinct from exit code 0.
  out["exit_code"] = outcome->exit_code ? Json(*outcome->exit_code) : Json(nullptr);
  out["run_id"] = std::move(run_id);
  out["shortcut"] = std::move(*name);
  out["stderr_tail"] = backends::redact_secret_shapes(outcome->stderr_tail);
  out["stdout_tail"] = backends::redact_secret_shapes(outcome->stdout_tail);
  out["timed_out"] = outcome->timed_out;
  return out;
}

std::expected<Json, AppError> h_apps_run_shortcut(const Json& args, std::uint64_t generation) {
  {
    // The inner block ends the write before the run starts; without it the write would stay open
    // for as long as the Shortcut runs.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
  }
  return apps_run_shortcut(args, generation);
}

}  // namespace zorv::first_party_apps
