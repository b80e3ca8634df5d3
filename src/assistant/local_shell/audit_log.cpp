#include "local_shell/audit_log.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/redact.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "local_shell/invocation.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNone = "(none)";

// Text for the line: invalid UTF-8 (a path of the file system) replaced, so the line is JSON.
std::string line_text(std::string_view s) {
  return text::is_valid_utf8(s) ? std::string(s) : text::from_utf8_lossy(s);
}

std::string redacted(std::string_view s) { return backends::redact_secret_shapes(line_text(s)); }

std::string text_member(const nlohmann::json& arguments, const char* key, std::size_t max_bytes) {
  if (!arguments.is_object()) return std::string(kNone);
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::string(kNone);
  return std::string(text::cut_to_bytes(it->get_ref<const std::string&>(), max_bytes));
}

}  // namespace

fs::path shell_log_path() {
  const fs::path root = fsutil::data_root();
  const fs::path dir = root / "local-shell-log";
  if (auto org = workspace::active_org_in(root)) return dir / (*org + ".jsonl");
  return dir / "local.jsonl";
}

void record_attempt(const nlohmann::json& arguments, std::string_view outcome, std::string_view detail) {
  const std::string command = text_member(arguments, "command", kMaxCommandBytes);
  const std::string workdir = text_member(arguments, "workdir", kMaxWorkdirBytes);
  std::vector<std::string> args;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("args"); it != arguments.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (args.size() == kMaxArguments) break;
        if (a.is_string()) args.emplace_back(text::cut_to_bytes(a.get_ref<const std::string&>(), kMaxArgumentBytes));
      }
    }
  }
  record_shell(command, args, workdir, outcome, detail);
}

void record_shell(std::string_view command, std::span<const std::string> args, std::string_view workdir,
                  std::string_view outcome, std::string_view detail) {
  nlohmann::ordered_json line;
  auto& list = line["args"] = nlohmann::ordered_json::array();
  for (const auto& a : args) list.push_back(redacted(a));
  line["at"] = timefmt::now_rfc3339();
  line["command"] = redacted(command);
  line["detail"] = redacted(detail);
  line["outcome"] = line_text(outcome);
  line["workdir"] = line_text(workdir);

  const fs::path path = shell_log_path();
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);  // a failure shows in the append
  if (auto appended = fsutil::append_jsonl_capped(path, line.dump(), kShellLogCapBytes, kShellLogRotationsKept);
      !appended) {
    log::logger("zorv_lib::local_shell")
        ->warn("local shell: could not append to the audit log: {}", appended.error().message());
  }
}

std::vector<nlohmann::json> read_shell_log(std::size_t limit) {
  std::vector<nlohmann::json> out;
  if (limit == 0) return out;
  auto bytes = fsutil::read_file_bytes(shell_log_path());
  if (!bytes || !text::is_valid_utf8(*bytes)) return out;
  const std::string_view all(*bytes);
  std::size_t end = all.size();
  while (end > 0 && out.size() < limit) {
    // [start, end) is the last line not yet read, its line feed excluded.
    std::size_t start = all.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (start == end && start > 0) {
      end = start - 1;
      continue;
    }
    std::string_view line = all.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
    end = start == 0 ? 0 : start - 1;
  }
  return out;
}

}  // namespace zorv::local_shell
