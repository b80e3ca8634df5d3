/*
 * Turns the raw JSON of one local command call into a child run ready to start, or into the
 * refusal the caller sees. parse_arguments checks sizes and text only and runs the command screens
 * through validate_invocation; it does not look up the working folder. validate_workdir then makes
 * that folder canonical and tests where it lies, and its result must be what prepare_program
 * receives, since relative programs and arguments are joined to it. The deny table runs twice, on
 * the program as written and again once links are followed, because the two names can differ.
 */
#include "local_shell/invocation.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"
#include "json/json.hpp"
#include "local_shell/deny_rules.hpp"
#include "store/fsutil.hpp"
#include "workspace/fs_mounts.hpp"

template <>
struct zorv::json::Describe<zorv::local_shell::ShellArguments> {
  using T = zorv::local_shell::ShellArguments;
  static constexpr std::string_view name = "ShellArguments";
  // Because unknown keys fail the read, parse_arguments has to erase the tool layer's two internal
  // keys first.
  static constexpr bool deny_unknown_keys = true;
  static constexpr auto fields =
      ::zorv::json::field_table(field("command", &T::command), field("args", &T::args, Default()),
                                field("workdir", &T::workdir), field("timeout_secs", &T::timeout_secs));
};

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

// Names are looked up exactly as spelled, hence both SystemRoot and SYSTEMROOT. Adding a name here
// exposes its value to every local command.
constexpr std::array<std::string_view, 19> kAllowedEnvironment = {
    "PATH",       "HOME",       "USER",       "LOGNAME", "LANG",        "LC_ALL",       "LC_CTYPE",
    "TMPDIR",     "TMP",        "TEMP",       "SystemRoot", "SYSTEMROOT", "WINDIR",      "USERPROFILE",
    "LOCALAPPDATA", "APPDATA",  "PATHEXT",    "HOMEDRIVE", "HOMEPATH"};

// The equals sign catches an assignment in front of a program, such as FOO=1, and the backslash
// means a program written with one is refused too.
constexpr std::string_view kShellFormCharacters = "\"'`$&()*;<=>?[\\]{|}~";

// A fragment that shape_refusal sets in the middle of its sentence, so it starts in lower case and
// has no full stop. The names ending in Text below are whole messages and go to client directly.
constexpr std::string_view kShellStringReason =
    "it is a shell string (a substitution, a variable, a pipe, a redirect or a list) and this tool "
    "takes one program plus an argument vector - there is no shell";
constexpr std::string_view kCatastrophicText =
    "This command can damage the computer, erase a system folder, escalate privileges, or "
    "overwrite shared history. It was not run.";
constexpr std::string_view kCredentialFolderText =
    "Choose a project or document folder. System, credential, and Zorv account folders cannot be "
    "working folders for local commands.";
constexpr std::string_view kDeniedProgramReason =
    "it resolves to a path on Zorv's deny list (.ssh / .aws / .gnupg / keychains / .env / *.pem / "
    "id_rsa*)";
constexpr std::string_view kProtectedProgramReason =
    "that program lives inside Zorv's own app data, which holds the session token and provider "
    "keys and is never exposed to tools";

constexpr std::array<std::string_view, 7> kCredentialComponents = {".ssh",   ".aws",   ".gnupg", ".claude",
                                                                   ".codex", ".hermes", ".grok"};
// Matched together with everything below them, so /usr also rules out /usr/local/src.
constexpr std::array<std::string_view, 8> kSystemRoots = {"/bin", "/sbin", "/usr", "/etc",
                                                          "/dev", "/proc", "/sys", "/System"};

AppError client(std::uint16_t status, std::string_view text) {
  return AppError::client(status, std::string(text));
}

std::string quoted(std::string_view command) {
  std::string out = "\"";
  out += command;
  out += '"';
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Compares one path element, not a whole path. Lower-casing makes .SSH match .ssh, while a longer
// name such as my.ssh does not match.
bool is_credential_component(const fs::path& element) {
  const std::string name = text::to_ascii_lowercase(text::from_utf8_lossy(element.native()));
  for (auto c : kCredentialComponents)
    if (name == c) return true;
  // A substring test, unlike the list above, so both Keychains and login.keychain-db count.
  return name.find("keychain") != std::string::npos;
}

// At or under `root`, or a leading part of it: the folder holds the root's files or is among
// them.
bool touches(const fs::path& path, const fs::path& root) {
  // With a root at /home/u/app, both /home/u/app/logs and /home/u touch it, while /home/u/other
  // does not.
  return fsutil::is_within(path, root) || fsutil::is_within(root, path);
}

bool touches_any(const fs::path& path, const std::vector<fs::path>& forms) {
  for (const auto& f : forms)
    if (touches(path, f)) return true;
  return false;
}

// An argument read as a path the program may open from `workdir`: as written when absolute,
// with "." and ".." folded, and as far as it exists with every link followed. True when one of
// them lies in the application's data or holds it.
bool argument_reaches_protected(const std::string& arg, const fs::path& workdir,
                                const std::vector<fs::path>& forms) {
  const fs::path written(arg);
  if (written.is_absolute() && touches_any(written, forms)) return true;
  // A relative argument is read from the command's working folder, not from this process's current
  // one.
  const fs::path joined = written.is_absolute() ? written : workdir / written;
  // Needs no file system, so it also judges paths that do not exist: ../app/x from /home/u/work
  // becomes /home/u/app/x.
  if (touches_any(joined.lexically_normal(), forms)) return true;
  std::error_code ec;
  // Follows links in the part that exists, which the textual forms above cannot see. On an error
  // this form is skipped, and the answer rests on the two tests already made.
  const fs::path resolved = fs::weakly_canonical(joined, ec);
  return !ec && touches_any(resolved, forms);
}

std::vector<std::pair<std::string, std::string>> allowed_environment() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto name : kAllowedEnvironment) {
    const char* value = std::getenv(std::string(name).c_str());
    // An unset or non-UTF-8 variable is left out and does not fail the call; one that is set but
    // empty is still passed.
    if (value == nullptr || !text::is_valid_utf8(value)) continue;
    pairs.emplace_back(std::string(name), value);
  }
  return pairs;
}

}  // namespace

std::span<const std::string_view> environment_allow_list() { return kAllowedEnvironment; }

AppError invalid_arguments() {
  return client(400,
                "Provide a program name, an optional args array, an absolute working folder, and an "
                "optional timeout from 1 to 300 seconds.");
}

AppError shape_refusal(std::string_view reason) {
  std::string text = "That command was refused because ";
  text += reason;
  text +=
      ". Nothing ran, and the command was not changed. If the step still needs doing, run it "
      "yourself in a terminal, or send a command that does not take this shape.";
  return AppError::client(403, std::move(text));
}

bool program_name_is_shell_form(std::string_view command) {
  std::size_t pos = 0;
  while (pos < command.size()) {
    // pos stands at the start of a code point here, so a byte below 0x80 is a whole ASCII
    // character and can be looked up directly.
    const unsigned char byte = static_cast<unsigned char>(command[pos]);
    if (byte < 0x80 && kShellFormCharacters.find(static_cast<char>(byte)) != std::string_view::npos)
      return true;
    // next_code_point also advances pos, which is what moves the loop on. Decoding whole code
    // points catches wide spaces such as U+3000, not just ASCII blanks.
    if (text::is_white_space(text::next_code_point(command, pos))) return true;
  }
  return false;
}

std::expected<ShellArguments, AppError> parse_arguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected(invalid_arguments());
  // The caller's object is const and stays untouched; erasing a key that is absent does nothing.
  nlohmann::json copy = arguments;
  copy.erase(std::string(kAdmissionKey));
  copy.erase(std::string(kPreparedRunIdKey));
  auto read = json::from_value<ShellArguments>(copy);
  if (!read) return std::unexpected(invalid_arguments());
  ShellArguments a = std::move(*read);
  // The working folder is looked up as a path: a NUL would end it early and name another one.
  if (has_nul(a.workdir)) return std::unexpected(client(400, std::string(first_party_fs::kNulPathText)));

  const bool in_bounds = [&] {
    // Trimming only tests for blank text. The stored command keeps its spaces, so " ls" passes
    // here and is refused below as a shell form.
    if (text::trim(a.command).empty() || a.command.size() > kMaxCommandBytes || has_nul(a.command)) return false;
    if (text::trim(a.workdir).empty() || a.workdir.size() > kMaxWorkdirBytes) return false;
    if (a.args.size() > kMaxArguments) return false;
    // One empty argument fails the whole call, although an empty list is fine.
    for (const auto& arg : a.args)
      if (arg.empty() || arg.size() > kMaxArgumentBytes || has_nul(arg)) return false;
    // No timeout is accepted and stays unset; 1 and 300 pass, 0 and 301 do not.
    return !a.timeout_secs || (*a.timeout_secs >= 1 && *a.timeout_secs <= kMaxTimeoutSecs);
  }();
  if (!in_bounds) return std::unexpected(invalid_arguments());

  // Runs after the bounds, so malformed input gets the 400 and only well-formed commands reach the
  // 403 refusals.
  if (program_name_is_shell_form(a.command)) return std::unexpected(shape_refusal(kShellStringReason));
  if (auto checked = validate_invocation(a.command, a.args); !checked) return std::unexpected(checked.error());
  return a;
}

std::expected<void, AppError> validate_invocation(std::string_view command, std::span<const std::string> args) {
  // Comes first so that a command matching both screens gets the stronger warning and not a
  // deny-table reason.
  if (catastrophic_command_shapes(command, args)) return std::unexpected(client(403, kCatastrophicText));
  if (auto reason = command_deny_reason(command, args)) return std::unexpected(shape_refusal(*reason));
  return {};
}

std::expected<fs::path, AppError> validate_workdir(std::string_view workdir) {
  if (workdir.find('\0') != std::string_view::npos)
    return std::unexpected(client(400, std::string(first_party_fs::kNulPathText)));
  const fs::path written(workdir);
  if (!written.is_absolute()) return std::unexpected(invalid_arguments());
  std::error_code ec;
  // Links and ".." are resolved before any test of place, so a link inside a project that leads to
  // /etc is judged as /etc.
  const fs::path canonical = fs::canonical(written, ec);
  if (ec) {
    return std::unexpected(
        client(400, "The working folder is unavailable. Choose an existing folder on this computer."));
  }
  if (!fs::is_directory(canonical, ec) || canonical == canonical.root_path()) {
    return std::unexpected(client(400, "Choose a folder inside the filesystem, not a file or filesystem root."));
  }
  for (const auto& element : canonical) {
    // The root element has no name to test.
    if (element == canonical.root_path() || element.empty()) continue;
    if (is_credential_component(element)) return std::unexpected(client(403, kCredentialFolderText));
  }

  // The application's data first: a folder at or under one of its roots is refused, and so is
  // one that holds a root, since a command run there reaches the root's files by a relative path.
  for (const auto& form : first_party_fs::protected_root_forms()) {
    if (touches(canonical, form)) return std::unexpected(client(403, kCredentialFolderText));
  }
  for (auto root : kSystemRoots) {
    const fs::path as_written(root);
    // Tested as written and again through its links: where /bin leads to /usr/bin, the canonical
    // folder matches only the second form. A root missing on this platform sets ec and skips that
    // second test.
    if (fsutil::is_within(canonical, as_written)) return std::unexpected(client(403, kCredentialFolderText));
    const fs::path target = fs::canonical(as_written, ec);
    if (!ec && fsutil::is_within(canonical, target)) return std::unexpected(client(403, kCredentialFolderText));
  }

  // The grant is asked last, so granting a system or credential folder does not open it to
  // commands. The canonical path is returned for prepare_program to build on.
  if (first_party_fs::mount_containing(canonical)) return canonical;
  // Read only to word the refusal: one message when nothing is stored, another that lists the
  // stored folders.
  const auto stored = workspace::load_fs_mounts();
  if (stored.empty()) {
    return std::unexpected(client(
        403,
        "No folders are granted to this workspace yet, so there is nowhere a local command may run. "
        "Grant the project folder under Settings \u2192 Local files, then ask again. Nothing ran."));
  }
  std::string granted;
  for (const auto& m : stored) {
    if (!granted.empty()) granted += ", ";
    granted += m.path;
  }
  return std::unexpected(client(403, "Local commands run only inside a folder granted under Settings \u2192 "
                                     "Local files (granted: " +
                                         granted + "). That working folder is not inside one of them. Nothing ran."));
}

std::expected<backends::PreparedChildRun, AppError> prepare_program(std::string_view command,
                                                                    std::span<const std::string> args,
                                                                    const fs::path& workdir) {
  fs::path program(command);
  // Only a name with a separator is resolved here. A bare name such as git stays as it is, and
  // isolate looks it up later.
  if (command.find('/') != std::string_view::npos || command.find('\\') != std::string_view::npos) {
    const bool relative = !program.is_absolute();
    const fs::path candidate = relative ? workdir / program : program;
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return std::unexpected(client(400, quoted(command) + " is not an executable file in the working folder."));
    if (!fs::is_regular_file(canonical, ec)) return std::unexpected(client(400, quoted(command) + " is not a file."));
    // Both place checks see the link's target, so a harmless-looking link name does not hide where
    // the program lies.
    if (first_party_fs::deny_reason(canonical)) return std::unexpected(shape_refusal(kDeniedProgramReason));
    if (first_party_fs::in_protected_tree(canonical)) return std::unexpected(shape_refusal(kProtectedProgramReason));
    // Applies to relative programs alone; an absolute one such as /opt/tool/run may lie outside
    // the grants.
    if (relative && !first_party_fs::mount_containing(canonical)) {
      return std::unexpected(client(
          403, quoted(command) + " resolves outside every folder granted under Settings \u2192 Local files. Nothing ran."));
    }
    // The resolved path is what the run will start, and what the deny table below reads: ./build
    // linked to tools/foo is judged as foo.
    program = std::move(canonical);
  }

  if (auto reason = command_deny_reason(text::from_utf8_lossy(program.native()), args))
    return std::unexpected(shape_refusal(*reason));
  if (!args.empty()) {
    // Fetched once and shared by all the arguments, as it does not depend on them.
    const auto forms = first_party_fs::protected_root_forms();
    for (const auto& arg : args) {
      if (argument_reaches_protected(arg, workdir, forms)) return std::unexpected(shape_refusal(kProtectedArgumentReason));
    }
  }

  backends::PreparedChildRun run = backends::prepared_child(
      "local-shell", "Local command", std::move(program), std::vector<std::string>(args.begin(), args.end()));
  // Goes together with the next line: without it the child would also get this process's other
  // variables. isolate later reads PATH from this list and points TMPDIR, TMP and TEMP at /tmp.
  run.inherit_env = false;
  run.env = allowed_environment();
  return run;
}

}  // namespace zorv::local_shell
