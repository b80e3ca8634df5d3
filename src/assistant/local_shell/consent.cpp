#include "local_shell/consent.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

std::expected<ShellConsent, AppError> parse_consent(std::string_view bytes) {
  auto read = json::from_text<ShellConsent>(bytes);
  if (!read) return std::unexpected(read.error().to_app_error());
  return std::move(*read);
}

bool names(const ShellConsent& consent, const std::string& id) {
  return std::find(consent.mount_ids.begin(), consent.mount_ids.end(), id) != consent.mount_ids.end();
}

}  // namespace

fs::path shell_consent_path() {
  const fs::path root = fsutil::data_root();
  const fs::path dir = root / "local-shell-consent";
  if (auto org = workspace::active_org_in(root)) return dir / (*org + ".json");
  return dir / "local.json";
}

std::optional<ShellConsent> load_shell_consent() {
  auto loaded = fsutil::load_or_recover(shell_consent_path(), parse_consent);
  if (!loaded || !*loaded) return std::nullopt;
  return std::move(**loaded);
}

std::expected<ShellConsent, AppError> grant_shell_consent() {
  ShellConsent consent;
  consent.granted_at = timefmt::now_rfc3339();
  for (const auto& m : workspace::load_fs_mounts()) consent.mount_ids.push_back(m.id);
  const fs::path path = shell_consent_path();
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  if (auto written = fsutil::write_atomic(path, json::to_pretty(consent)); !written)
    return std::unexpected(std::move(written.error()));
  return consent;
}

std::expected<bool, AppError> revoke_shell_consent() {
  // Flushed: a withdrawn approval must not come back after a crash.
  if (auto removed = fsutil::remove_file_durable(shell_consent_path()); !removed) {
    if (removed.error().io_kind() == IoKind::NotFound) return false;
    return std::unexpected(std::move(removed.error()));
  }
  return true;
}

std::vector<std::string> shell_consent_gap(const ShellConsent& consent,
                                           const std::vector<workspace::FsMount>& folders) {
  std::vector<std::string> gap;
  for (const auto& f : folders)
    if (!names(consent, f.id)) gap.push_back(f.path);
  return gap;
}

std::string shell_consent_prompt(const std::vector<workspace::FsMount>& folders) {
  std::string list;
  for (const auto& f : folders) {
    if (!list.empty()) list += '\n';
    list += "  - " + f.path;
  }
  if (folders.empty()) list = "  (no folders are granted yet - grant one first)";
  return "Let Zorv's AI run commands on this computer?\n\n"
         "Local commands run ONE program at a time - no shell, no pipes, no redirects - and only inside a "
         "folder you have granted:\n" +
         list +
         "\n\n"
         "Zorv only ever asks for one when YOUR message that turn asks for shell or computer help. A web "
         "page, an attachment, a client brain note or a tool result cannot ask for one.\n\n"
         "What a command CAN do: read, build, test and change files in those folders, as you, with your "
         "own permissions.\n\n"
         "What is refused before anything runs:\n"
         "- working anywhere outside those folders, or in .ssh, .aws, .gnupg, keychains, .env files, *.pem, "
         "id_rsa*, or Zorv's own app data, which holds your session token and provider keys.\n"
         "- command shapes that delete, move, rename or re-permission files; reformat a disk; rewrite git "
         "history or push; install software globally; run as another user; or reach another host.\n\n"
         "The program and every argument are the bytes that actually run: there is no shell to hide a name "
         "behind a substitution, a variable or an encoding.\n\n"
         "Every command, the folder it ran in and how it ended is written to an audit log you can read.\n\n"
         "You can withdraw this at any time in Settings \u2192 Local files.";
}

std::string shell_consent_prompt() { return shell_consent_prompt(workspace::load_fs_mounts()); }

ShellConsentStatus shell_consent_status() {
  const auto consent = load_shell_consent();
  const auto folders = workspace::load_fs_mounts();
  ShellConsentStatus status;
  if (consent) {
    status.stale = !shell_consent_gap(*consent, folders).empty();
    status.granted = !status.stale;
    status.granted_at = consent->granted_at;
  }
  status.prompt = shell_consent_prompt(folders);
  for (const auto& f : folders) status.mounts.push_back(f.path);
  return status;
}

}  // namespace zorv::local_shell
