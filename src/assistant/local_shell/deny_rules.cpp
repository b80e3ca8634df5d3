#include "local_shell/deny_rules.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"

namespace zorv::local_shell {

namespace fs = std::filesystem;

namespace {

using Words = std::string_view;

constexpr std::array<Words, 97> kLaunchers = {
    "sh", "bash", "zsh", "dash", "ash", "ksh", "mksh", "csh", "tcsh", "fish", "busybox", "toybox",
    "pwsh", "powershell", "cmd", "command", "rc", "elvish", "nu", "xonsh", "eval", "source", "env",
    "xargs", "nohup", "setsid", "nice", "ionice", "stdbuf", "time", "timeout", "watch", "script",
    "parallel", "find", "expect", "open", "start", "xdg-open", "exec", "awk", "gawk", "mawk",
    "nawk", "vi", "vim", "nvim", "emacs", "nano", "ed", "ex", "less", "more", "man", "npx", "pnpx",
    "bunx", "pipx", "uvx", "dlx", "gradlew-wrapper", "sudo", "doas", "su", "pkexec", "runas",
    "chroot", "unshare", "setpriv", "capsh", "systemd-run", "systemctl", "launchctl", "service",
    "initctl", "osascript", "at", "batch", "crontab", "ssh", "sshpass", "scp", "sftp", "telnet",
    "rsh", "rlogin", "docker", "docker-compose", "podman", "nerdctl", "kubectl", "helm", "vagrant",
    "virsh", "lima", "colima", "multipass"};

constexpr std::array<Words, 28> kNetworkClients = {
    "curl", "wget",   "nc",    "ncat", "netcat",  "socat",    "httpie",  "http",    "https", "ftp",
    "tftp", "aria2c", "axel",  "lynx", "links",   "w3m",      "rsync",   "openssl", "gpg",   "gpg2",
    "keychain", "security", "nmap", "tcpdump", "iptables", "nft", "ifconfig", "route"};

constexpr std::array<Words, 31> kDiskTools = {
    "fdisk",   "sfdisk",   "cfdisk",   "gdisk",  "sgdisk",     "parted",   "partprobe", "diskutil",
    "hdiutil", "asr",      "dd",       "mkswap", "swapoff",    "wipefs",   "blkdiscard", "badblocks",
    "format",  "fsck",     "zpool",    "zfs",    "lvremove",   "vgremove", "pvremove",  "mount",
    "umount",  "nvram",    "efibootmgr", "sysctl", "modprobe", "insmod",   "rmmod"};

constexpr std::array<Words, 26> kFileTools = {
    "rm",    "rmdir",  "unlink", "shred",   "srm",     "del",     "erase",  "mv",    "rename",
    "trash", "truncate", "chown", "chgrp",  "chmod",   "chflags", "chattr", "ln",    "install",
    "kill",  "killall", "pkill",  "reboot", "shutdown", "halt",   "poweroff", "logout"};

constexpr std::array<Words, 24> kSystemInstallers = {
    "apt",  "apt-get", "aptitude", "dpkg",  "dnf",    "yum",    "rpm",            "zypper",
    "pacman", "apk",   "emerge",   "brew",  "port",   "snap",   "flatpak",        "choco",
    "winget", "scoop", "softwareupdate", "xcode-select", "asdf", "nvm", "rustup", "sdk"};

constexpr std::array<Words, 24> kInterpreters = {
    "python", "python2", "python3", "node",   "nodejs", "deno",   "bun",   "ruby",
    "perl",   "php",     "lua",     "luajit", "tclsh",  "r",      "rscript", "irb",
    "erl",    "escript", "scala",   "jshell", "dart",   "elixir", "iex",   "groovy"};

constexpr std::array<Words, 21> kPackageManagers = {
    "npm",  "pnpm",  "yarn",    "bun",   "pip",   "pip2",   "pip3",   "uv",    "poetry", "gem", "cargo",
    "go",   "composer", "conda", "mamba", "dotnet", "nuget", "mvn",   "maven", "gradle", "twine"};

constexpr std::array<Words, 10> kInlineCodeFlags = {"-c",     "-e",     "-E",        "-r",        "-p",
                                                    "--eval", "--exec", "--execute", "--command", "--print"};
constexpr std::array<Words, 3> kInPlaceEditors = {"sed", "perl", "ruby"};
constexpr std::array<Words, 8> kRegistrySubcommands = {"publish", "adduser", "upload", "deploy",
                                                       "access",  "login",   "token",  "owner"};
constexpr std::array<Words, 22> kDestructiveGit = {
    "clean",   "gc",         "rm",          "mv",            "prune",    "update-ref", "credential", "reflog",
    "daemon",  "rebase",     "config",      "filter-repo",   "fast-import", "filter-branch", "worktree",
    "instaweb", "replace",   "restore",     "push",          "submodule", "svn",       "p4"};

// The catastrophic screen's names of escalation, power and disk commands (a name beginning
// with "mkfs" counts too).
constexpr std::array<Words, 14> kEscalationNames = {
    "su",       "sudo",     "halt",     "runas",   "format",       "reboot",        "diskpart",
    "diskutil", "shutdown", "poweroff", "format.com", "clear-disk", "format-volume", "initialize-disk"};
constexpr std::array<Words, 5> kDeletionNames = {"rm", "rd", "del", "rmdir", "remove-item"};
constexpr std::array<Words, 12> kRootWords = {"/",     "~",      "/*",      "~/",       "c:",
                                              "~/*",   "c:*",    "$home",   "$home/",   "$home/*",
                                              "$env:systemroot", "$env:userprofile"};

template <std::size_t N>
bool contains(const std::array<Words, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool any_arg_is(std::span<const std::string> args, std::initializer_list<std::string_view> flags) {
  for (const auto& a : args) {
    for (auto f : flags)
      if (a == f) return true;
  }
  return false;
}

// The program's file name as the usual path rule finds it: the last normal component, with
// trailing separators and "." elements (other than a leading one) ignored; none for "..", ".",
// the root or an empty text.
std::optional<std::string_view> file_name_of(std::string_view program) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  bool first = true;
  while (i <= program.size()) {
    std::size_t j = program.find('/', i);
    if (j == std::string_view::npos) j = program.size();
    const std::string_view piece = program.substr(i, j - i);
    if (!piece.empty() && !(piece == "." && !first)) last = piece;
    if (!piece.empty() || j == 0) first = false;
    i = j + 1;
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

// The file name without its last extension; a name whose only dot leads keeps it whole.
std::string_view stem_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

struct ProgramNames {
  std::string name;
  std::string stem;
  template <std::size_t N>
  bool in(const std::array<Words, N>& list) const {
    return contains(list, name) || contains(list, stem);
  }
  bool is(std::string_view word) const { return name == word || stem == word; }
};

ProgramNames names_of(std::string_view program) {
  ProgramNames out;
  const auto file = file_name_of(program);
  out.name = text::to_ascii_lowercase(file && text::is_valid_utf8(*file) ? *file : program);
  if (file) {
    const std::string_view stem = stem_of(*file);
    if (text::is_valid_utf8(stem)) {
      out.stem = text::to_ascii_lowercase(stem);
      return out;
    }
  }
  out.stem = out.name;
  return out;
}

bool all_slash_or_dot(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return c == '/' || c == '.'; });
}

// ASCII bytes of the cleaned line by class: the byte a character becomes (lower case; 0 for
// the quotes, backslash and backtick the screen removes), and the separators between words.
struct AsciiTables {
  std::array<char, 128> cleaned{};
  std::array<bool, 128> separator{};
  std::array<bool, 128> white{};
};
constexpr AsciiTables make_tables() {
  AsciiTables t;
  for (int c = 0; c < 128; ++c) {
    t.cleaned[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    t.white[c] = (c >= 0x09 && c <= 0x0d) || c == ' ';
    t.separator[c] = t.white[c];
  }
  for (char c : {'"', '\'', '\\', '`'}) t.cleaned[static_cast<unsigned char>(c)] = 0;
  for (char c : {';', '|', '&', '(', ')', '{', '}'}) t.separator[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr AsciiTables kAscii = make_tables();

// Facts collected over the words of the cleaned line in one pass.
struct LineFacts {
  bool escalation = false;
  bool git = false;
  bool push = false;
  bool force = false;
  bool deletion = false;
  bool root_word = false;
  bool device_word = false;

  void word(std::string_view w) {
    const auto slash = w.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? w : w.substr(slash + 1);
    if (name.starts_with("mkfs") || contains(kEscalationNames, name)) escalation = true;
    if (name == "git" || name == "git.exe") git = true;
    if (contains(kDeletionNames, name)) deletion = true;
    if (w == "push") push = true;
    if (w == "-f" || w.starts_with("--force") || w.starts_with("+")) force = true;
    if (contains(kRootWords, w) || w.starts_with("/dev/") || w.find('$') != std::string_view::npos ||
        (w.starts_with("/") && all_slash_or_dot(w)))
      root_word = true;
    if (w.starts_with("of=/dev/") || w.starts_with(">/dev/")) device_word = true;
  }
};

// False only when no component of `arg` can meet a rule of the folder deny list: each rule
// needs one of these texts inside a component, in any ASCII case.
bool may_name_denied_path(std::string_view arg) {
  const std::string lower = text::to_ascii_lowercase(arg);
  for (std::string_view needle : {".ssh", ".aws", ".gnupg", "keychain", ".env", "id_rsa", ".pem"})
    if (lower.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

std::span<const std::string_view> launcher_words() { return kLaunchers; }
std::span<const std::string_view> network_client_words() { return kNetworkClients; }
std::span<const std::string_view> disk_tool_words() { return kDiskTools; }
std::span<const std::string_view> file_tool_words() { return kFileTools; }
std::span<const std::string_view> system_installer_words() { return kSystemInstallers; }
std::span<const std::string_view> interpreter_words() { return kInterpreters; }
std::span<const std::string_view> package_manager_words() { return kPackageManagers; }

bool catastrophic_command_shapes(std::string_view program, std::span<const std::string> args) {
  std::size_t size = program.size();
  for (const auto& a : args) size += 1 + a.size();
  std::string line;
  line.resize(size);
  std::size_t n = 0;
  const auto append = [&](std::string_view part) {
    for (char c : part) {
      const auto b = static_cast<unsigned char>(c);
      const char out = b < 0x80 ? kAscii.cleaned[b] : c;
      if (out != 0) line[n++] = out;
    }
  };
  append(program);
  for (const auto& a : args) {
    line[n++] = ' ';
    append(a);
  }
  line.resize(n);
  const std::string_view view(line);

  // Words between separators; only bytes beyond ASCII need decoding for white space.
  LineFacts facts;
  std::size_t word_start = std::string_view::npos;
  const auto end_word = [&](std::size_t at) {
    if (word_start != std::string_view::npos) facts.word(view.substr(word_start, at - word_start));
    word_start = std::string_view::npos;
  };
  for (std::size_t pos = 0; pos < n;) {
    const auto b = static_cast<unsigned char>(view[pos]);
    if (b < 0x80) {
      if (kAscii.separator[b]) end_word(pos);
      else if (word_start == std::string_view::npos) word_start = pos;
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    if (text::is_white_space(text::next_code_point(view, pos))) end_word(at);
    else if (word_start == std::string_view::npos) word_start = at;
  }
  end_word(n);

  if (facts.escalation) return true;
  if (facts.git && facts.push && facts.force) return true;
  if (facts.deletion && facts.root_word) return true;
  if (facts.device_word) return true;
  if (view.find('>') != std::string_view::npos && view.find("/dev/") != std::string_view::npos) return true;

  // Fork bombs, read with every white-space character removed; both shapes hold a pipe.
  if (view.find('|') == std::string_view::npos) return false;
  std::string squeezed;
  squeezed.reserve(n);
  for (std::size_t pos = 0; pos < n;) {
    const auto b = static_cast<unsigned char>(view[pos]);
    if (b < 0x80) {
      if (!kAscii.white[b]) squeezed.push_back(view[pos]);
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    if (!text::is_white_space(text::next_code_point(view, pos))) squeezed.append(view, at, pos - at);
  }
  return squeezed.find(":(){:|:&}") != std::string::npos || squeezed.find("%0|%0") != std::string::npos;
}

std::optional<std::string> subcommand(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-') return text::to_ascii_lowercase(a);
  }
  return std::nullopt;
}

bool needs_network(std::string_view program, std::span<const std::string> args) {
  const ProgramNames p = names_of(program);
  if (p.in(kPackageManagers)) return true;
  if (!p.is("git")) return false;
  const std::optional<std::string> sub = subcommand(args);
  return sub && (*sub == "clone" || *sub == "fetch" || *sub == "pull" || *sub == "ls-remote");
}

std::optional<std::string> command_deny_reason(std::string_view program,
                                               std::span<const std::string> args) {
  const ProgramNames p = names_of(program);
  if (p.in(kLaunchers)) {
    return "it launches another program (a shell, a wrapper, a fetch-and-run, another user, another "
           "host), which hands execution to a command line nothing here has looked at";
  }
  if (p.in(kNetworkClients)) {
    return "it is a general-purpose network or credential client, and the local shell never becomes "
           "a way to reach a host, or to read keys, that Zorv does not otherwise offer";
  }
  if (p.in(kDiskTools) || p.stem.starts_with("mkfs") || p.stem.starts_with("newfs") ||
      p.stem.starts_with("mke2fs")) {
    return "it writes to a disk, a partition or a kernel device, which nothing in a project folder "
           "needs";
  }
  if (p.in(kFileTools)) {
    return "it deletes, moves, renames or re-permissions files, and the granted folders this runs in "
           "are the same folders Zorv refuses to delete from";
  }
  if (p.in(kSystemInstallers)) return "it installs or changes system software outside every granted folder";

  const std::optional<std::string> sub = subcommand(args);
  if (p.in(kInterpreters)) {
    for (const auto& a : args) {
      if (contains(kInlineCodeFlags, a)) {
        return "it hands an interpreter a program as an inline string, which is the same "
               "unreviewable shape as `sh -c` - run a file in the granted folder instead";
      }
    }
    if (sub && (*sub == "eval" || *sub == "repl")) return "it evaluates a source string rather than running a file";
  }
  if (p.in(kInPlaceEditors)) {
    for (const auto& a : args) {
      if (a == "-i" || a == "--in-place" || a.starts_with("-i.")) {
        return "it rewrites files in place, which drops the before/after diff receipt fs_write "
               "always produces - edit through fs_write so the change is on the record";
      }
    }
  }
  if (p.in(kPackageManagers)) {
    for (const auto& a : args) {
      if (a == "-g" || a == "--user" || a == "--global" || a == "--system" || a == "--location=global" ||
          a.starts_with("--prefix") || a.starts_with("--target"))
        return "it installs software outside the granted folder (a global, system or user prefix)";
    }
    if (sub && contains(kRegistrySubcommands, *sub)) return "it publishes to, or authenticates against, a remote registry";
  }
  if (p.is("git")) {
    for (const auto& a : args) {
      if (a == "-c" || a == "--exec-path" || a == "--upload-pack" || a == "--receive-pack" ||
          a.starts_with("--exec-path="))
        return "a `git -c` / `--exec-path` / `--upload-pack` override injects a command into git itself";
    }
    if (sub) {
      if (contains(kDestructiveGit, *sub)) {
        return "it rewrites git history, discards the working tree, changes git's own configuration, "
               "or pushes - destructive git stays a human action";
      }
      if (*sub == "tag" && any_arg_is(args, {"-d", "--delete"})) return "deleting a tag is destructive";
      if (*sub == "branch" && any_arg_is(args, {"-d", "--delete"})) return "deleting a branch is destructive";
      if (*sub == "commit" && any_arg_is(args, {"--amend"})) return "`git commit --amend` rewrites a commit";
      if (*sub == "reset" && any_arg_is(args, {"--hard", "--merge"}))
        return "`git reset --hard` throws away work with no undo";
      if (*sub == "stash" && any_arg_is(args, {"pop", "clear", "drop"})) return "dropping or popping a stash can lose work";
      if ((*sub == "checkout" || *sub == "switch") && any_arg_is(args, {"-f", "--force"}))
        return "a forced checkout discards uncommitted work";
    }
  }

  if (args.empty()) return std::nullopt;
  // Built once for the whole argument list: canonicalising the roots reads the file system.
  const std::vector<fs::path> forms = first_party_fs::protected_root_forms();
  const bool relative_root = std::any_of(forms.begin(), forms.end(), [](const fs::path& f) { return f.is_relative(); });
  for (const auto& a : args) {
    // Both tests read the argument's path components; they are split only when a test can hold.
    const bool denied = may_name_denied_path(a) && first_party_fs::deny_reason(fs::path(a)).has_value();
    if (denied) {
      return "a word in it names a path on Zorv's deny list (.ssh / .aws / .gnupg / keychains / .env / "
             "*.pem / id_rsa*), which beats every granted folder here exactly as it does for fs_read";
    }
    if ((relative_root || a.starts_with('/')) && first_party_fs::in_protected_forms(fs::path(a), forms))
      return std::string(kProtectedArgumentReason);
  }
  return std::nullopt;
}

}  // namespace zorv::local_shell
