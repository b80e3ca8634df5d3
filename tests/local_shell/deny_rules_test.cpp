// The command screens: the deny table as one table of programs and arguments with the rule each
// must meet (every list word through its name and through a stem, the boundaries of each rule's
// condition, the order of the rules), and the catastrophic shapes as a table of command lines.

#include "local_shell/deny_rules.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "first_party_fs/folder_fixture.hpp"

namespace zorv::local_shell {
namespace {

using Args = std::vector<std::string>;

// The reasons, word for word, by rule.
const std::map<std::string, std::string>& reasons() {
  static const std::map<std::string, std::string> r = {
      {"1", "it launches another program (a shell, a wrapper, a fetch-and-run, another user, another host), "
            "which hands execution to a command line nothing here has looked at"},
      {"2", "it is a general-purpose network or credential client, and the local shell never becomes a way "
            "to reach a host, or to read keys, that Zorv does not otherwise offer"},
      {"3", "it writes to a disk, a partition or a kernel device, which nothing in a project folder needs"},
      {"4", "it deletes, moves, renames or re-permissions files, and the granted folders this runs in are the "
            "same folders Zorv refuses to delete from"},
      {"5", "it installs or changes system software outside every granted folder"},
      {"6a", "it hands an interpreter a program as an inline string, which is the same unreviewable shape as "
             "`sh -c` - run a file in the granted folder instead"},
      {"6b", "it evaluates a source string rather than running a file"},
      {"7", "it rewrites files in place, which drops the before/after diff receipt fs_write always produces - "
            "edit through fs_write so the change is on the record"},
      {"8a", "it installs software outside the granted folder (a global, system or user prefix)"},
      {"8b", "it publishes to, or authenticates against, a remote registry"},
      {"9a", "a `git -c` / `--exec-path` / `--upload-pack` override injects a command into git itself"},
      {"9b", "it rewrites git history, discards the working tree, changes git's own configuration, or pushes - "
             "destructive git stays a human action"},
      {"9c", "deleting a tag is destructive"},
      {"9d", "deleting a branch is destructive"},
      {"9e", "`git commit --amend` rewrites a commit"},
      {"9f", "`git reset --hard` throws away work with no undo"},
      {"9g", "dropping or popping a stash can lose work"},
      {"9h", "a forced checkout discards uncommitted work"},
      {"10a", "a word in it names a path on Zorv's deny list (.ssh / .aws / .gnupg / keychains / .env / *.pem / "
              "id_rsa*), which beats every granted folder here exactly as it does for fs_read"},
      {"10b", "a word in it points into Zorv's own app data, which holds the session token and provider keys "
              "and is never exposed to tools"},
  };
  return r;
}

// The rule whose reason the screen gave, or "-" for none.
std::string rule_of(std::string_view program, const Args& args) {
  const auto reason = command_deny_reason(program, args);
  if (!reason) return "-";
  for (const auto& [rule, text] : reasons())
    if (text == *reason) return rule;
  return "unknown reason: " + *reason;
}

const std::vector<std::string_view> kA = {
    "sh", "bash", "zsh", "dash", "ash", "ksh", "mksh", "csh", "tcsh", "fish", "busybox", "toybox", "pwsh",
    "powershell", "cmd", "command", "rc", "elvish", "nu", "xonsh", "eval", "source", "env", "xargs", "nohup",
    "setsid", "nice", "ionice", "stdbuf", "time", "timeout", "watch", "script", "parallel", "find", "expect",
    "open", "start", "xdg-open", "exec", "awk", "gawk", "mawk", "nawk", "vi", "vim", "nvim", "emacs", "nano",
    "ed", "ex", "less", "more", "man", "npx", "pnpx", "bunx", "pipx", "uvx", "dlx", "gradlew-wrapper", "sudo",
    "doas", "su", "pkexec", "runas", "chroot", "unshare", "setpriv", "capsh", "systemd-run", "systemctl",
    "launchctl", "service", "initctl", "osascript", "at", "batch", "crontab", "ssh", "sshpass", "scp", "sftp",
    "telnet", "rsh", "rlogin", "docker", "docker-compose", "podman", "nerdctl", "kubectl", "helm", "vagrant",
    "virsh", "lima", "colima", "multipass"};
const std::vector<std::string_view> kB = {"curl", "wget",  "nc",       "ncat",     "netcat", "socat",
                                          "httpie", "http", "https",   "ftp",      "tftp",   "aria2c",
                                          "axel", "lynx",  "links",    "w3m",      "rsync",  "openssl",
                                          "gpg",  "gpg2",  "keychain", "security", "nmap",   "tcpdump",
                                          "iptables", "nft", "ifconfig", "route"};
const std::vector<std::string_view> kC = {
    "fdisk",  "sfdisk",    "cfdisk", "gdisk",    "sgdisk",   "parted",   "partprobe", "diskutil",
    "hdiutil", "asr",      "dd",     "mkswap",   "swapoff",  "wipefs",   "blkdiscard", "badblocks",
    "format", "fsck",      "zpool",  "zfs",      "lvremove", "vgremove", "pvremove",  "mount",
    "umount", "nvram",     "efibootmgr", "sysctl", "modprobe", "insmod", "rmmod"};
const std::vector<std::string_view> kD = {"rm",     "rmdir",   "unlink", "shred", "srm",     "del",   "erase",
                                          "mv",     "rename",  "trash",  "truncate", "chown", "chgrp", "chmod",
                                          "chflags", "chattr", "ln",     "install", "kill",  "killall", "pkill",
                                          "reboot", "shutdown", "halt",  "poweroff", "logout"};
const std::vector<std::string_view> kE = {"apt",    "apt-get", "aptitude", "dpkg",   "dnf",   "yum",
                                          "rpm",    "zypper",  "pacman",   "apk",    "emerge", "brew",
                                          "port",   "snap",    "flatpak",  "choco",  "winget", "scoop",
                                          "softwareupdate", "xcode-select", "asdf", "nvm", "rustup", "sdk"};
const std::vector<std::string_view> kF = {"python", "python2", "python3", "node",   "nodejs",  "deno",
                                          "bun",    "ruby",    "perl",    "php",    "lua",     "luajit",
                                          "tclsh",  "r",       "rscript", "irb",    "erl",     "escript",
                                          "scala",  "jshell",  "dart",    "elixir", "iex",     "groovy"};
const std::vector<std::string_view> kG = {"npm",    "pnpm",  "yarn",  "bun",    "pip",   "pip2",     "pip3",
                                          "uv",     "poetry", "gem",  "cargo",  "go",    "composer", "conda",
                                          "mamba",  "dotnet", "nuget", "mvn",   "maven", "gradle",   "twine"};

TEST(DenyLists, HoldExactlyTheWordsInOrder) {
  const std::pair<std::span<const std::string_view>, const std::vector<std::string_view>*> lists[] = {
      {launcher_words(), &kA},         {network_client_words(), &kB},  {disk_tool_words(), &kC},
      {file_tool_words(), &kD},        {system_installer_words(), &kE}, {interpreter_words(), &kF},
      {package_manager_words(), &kG}};
  const std::size_t sizes[] = {97, 28, 31, 26, 24, 24, 21};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    EXPECT_EQ(lists[i].first.size(), sizes[i]) << "list " << i;
    EXPECT_EQ(std::vector<std::string_view>(lists[i].first.begin(), lists[i].first.end()), *lists[i].second)
        << "list " << i;
  }
}

// Every word of a list, through its name, through a ".exe" stem and as an upper-case path, with
// the arguments that meet the rule's condition.
TEST(DenyTable, EveryListWordThroughNameAndStem) {
  struct ListRule {
    const std::vector<std::string_view>* words;
    Args args;
    std::string rule;
  };
  const ListRule rows[] = {{&kA, {}, "1"},     {&kB, {}, "2"},      {&kC, {}, "3"},
                           {&kD, {}, "4"},     {&kE, {}, "5"},      {&kF, {"-c", "x"}, "6a"},
                           {&kG, {"-g"}, "8a"}};
  for (const auto& row : rows) {
    for (auto word : *row.words) {
      const std::string w(word);
      EXPECT_EQ(rule_of(w, row.args), row.rule) << w;
      EXPECT_EQ(rule_of(w + ".exe", row.args), row.rule) << w << ".exe";
      EXPECT_EQ(rule_of("/opt/tools/" + text::to_ascii_uppercase(w), row.args), row.rule) << w;
    }
  }
}

class DenyTableTest : public first_party_fs::test::FolderTest {};

TEST_F(DenyTableTest, RulesInOrderWithTheirBoundaries) {
  const std::string data = data_root_.string();
  struct Case {
    std::string program;
    Args args;
    std::string rule;
  };
  const Case cases[] = {
      // Names and stems.
      {"rm", {"notes.txt"}, "4"},
      {"/bin/RM", {}, "4"},
      {"./my-rm", {}, "-"},
      {"/usr/bin/Python3.11", {"-c", "1"}, "6a"},
      {"python3.11", {"script.py"}, "-"},
      {"git.exe", {"gc"}, "9b"},
      {".bashrc", {}, "-"},
      {"mkfs.ext4", {"/tmp/img"}, "3"},
      {"/sbin/MKFS.vfat", {}, "3"},
      {"mke2fs", {}, "3"},
      {"newfs_hfs", {}, "3"},
      {"xmkfs", {}, "-"},
      // A program with no file name is matched through its whole text.
      {"/usr/bin/..", {}, "-"},
      {"rm/..", {}, "-"},
      {"..", {"x"}, "-"},
      {"./", {}, "-"},
      {"bin/sh/.", {}, "1"},
      // Non-UTF-8 bytes: the name falls back to the whole text, the stem still counts.
      {"git.\xff", {"push"}, "9b"},
      {"\xffrm", {}, "-"},
      {"/usr/bin/r\xffm", {}, "-"},
      // Interpreters.
      {"python3", {"script.py"}, "-"},
      {"python3", {"-c", "pass"}, "6a"},
      {"python3", {"-m", "http.server"}, "-"},
      {"python3", {"--c", "x"}, "-"},
      {"python3", {"-C", "x"}, "-"},
      {"node", {"--EVAL", "x"}, "-"},
      {"node", {"x.js", "--print"}, "6a"},
      {"node", {"repl"}, "6b"},
      {"node", {"--inspect", "REPL"}, "6b"},
      {"deno", {"eval"}, "6b"},
      {"node", {"evaluate"}, "-"},
      {"bun", {"-e", "x"}, "6a"},
      {"bun", {"eval"}, "6b"},
      {"bun", {"publish"}, "8b"},
      {"perl", {"-e", "1"}, "6a"},
      // In-place edits.
      {"sed", {"-i", "", "s/a/b/", "f"}, "7"},
      {"sed", {"--in-place", "s/a/b/", "f"}, "7"},
      {"sed", {"-I", "s/a/b/", "f"}, "-"},
      {"sed", {"-in", "s/a/b/", "f"}, "-"},
      {"perl", {"-i.bak", "-pe", "s/a/b/", "f"}, "7"},
      {"ruby", {"-i", "x.rb"}, "7"},
      {"awk", {"-i", "inplace"}, "1"},
      // Package managers.
      {"npm", {"install", "-g", "x"}, "8a"},
      {"npm", {"install", "x"}, "-"},
      {"npm", {"publish"}, "8b"},
      {"npm", {"--registry", "r", "login"}, "-"},
      {"npm", {"Login"}, "8b"},
      {"pip", {"install", "--target=./lib", "x"}, "8a"},
      {"pip3", {"install", "--prefix"}, "8a"},
      {"npm", {"--location=global", "i"}, "8a"},
      {"npm", {"--location=user", "i"}, "-"},
      {"yarn", {"--globalx", "add"}, "-"},
      {"cargo", {"install", "--root", "x"}, "-"},
      {"twine", {"upload", "dist"}, "8b"},
      // Git.
      {"git", {"status"}, "-"},
      {"git", {"push"}, "9b"},
      {"git", {"Push"}, "9b"},
      {"git", {"--no-pager", "push"}, "9b"},
      {"git", {"-C", "repo", "push"}, "-"},
      {"git", {"", "push"}, "-"},
      {"git", {"-c", "core.pager=x", "log"}, "9a"},
      {"git", {"--exec-path"}, "9a"},
      {"git", {"--exec-path=/x", "status"}, "9a"},
      {"git", {"--upload-pack", "x", "fetch"}, "9a"},
      {"git", {"--upload-pack=x", "fetch"}, "-"},
      {"git", {"--receive-pack=x", "fetch"}, "-"},
      {"git", {"fetch", "--receive-pack"}, "9a"},
      {"git", {"-d"}, "-"},
      {"git", {"tag", "--delete", "v1"}, "9c"},
      {"git", {"tag", "-D", "v1"}, "-"},
      {"git", {"-d", "branch", "x"}, "9d"},
      {"git", {"branch", "-D", "x"}, "-"},
      {"git", {"commit", "--amend"}, "9e"},
      {"git", {"commit", "-m", "--amend"}, "9e"},
      {"git", {"reset", "--merge"}, "9f"},
      {"git", {"reset", "--soft"}, "-"},
      {"git", {"stash"}, "-"},
      {"git", {"stash", "drop"}, "9g"},
      {"git", {"stash", "list", "pop"}, "9g"},
      {"git", {"checkout", "--force"}, "9h"},
      {"git", {"switch", "-f", "main"}, "9h"},
      {"git", {"checkout", "main"}, "-"},
      {"git", {"worktree", "list"}, "9b"},
      {"gitk", {"push"}, "-"},
      // Arguments as paths: the deny list before the protected tree, argument by argument.
      {"cat", {"~/.ssh/id_rsa"}, "10a"},
      {"cat", {"notes.txt", "/x/.env"}, "10a"},
      {"cat", {"cert.PEM"}, "10a"},
      {"cat", {data + "/settings.json"}, "10b"},
      {"cat", {data}, "10b"},
      {"cat", {data + "/.env"}, "10a"},
      {"cat", {data + "/x", "/a/.ssh"}, "10b"},
      {"cat", {"/a/.ssh", data + "/x"}, "10a"},
      {"cat", {(xdg_ / "ZORV" / "k").string()}, "10b"},
      {"cat", {data + "x"}, "-"},
      {"cat", {"notes.txt"}, "-"},
      {"git", {"status", data}, "10b"},
      {"ls", {}, "-"},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(rule_of(c.program, c.args), c.rule) << shown;
  }
}

TEST(Subcommand, FirstArgumentThatIsNotAFlag) {
  EXPECT_EQ(subcommand(Args{}), std::nullopt);
  EXPECT_EQ(subcommand(Args{"-C", "--x"}), std::nullopt);
  EXPECT_EQ(subcommand(Args{"-C", "Repo", "push"}), "repo");
  EXPECT_EQ(subcommand(Args{"-x", "", "push"}), "");
  EXPECT_EQ(subcommand(Args{"PUSH\xc3\x89"}), "push\xc3\x89");
}

TEST(CatastrophicShapes, FiveShapesInProgramAndArguments) {
  struct Case {
    std::string program;
    Args args;
    bool catastrophic;
  };
  const Case cases[] = {
      // Escalation, power and disk, anywhere in the line.
      {"sudo", {"ls"}, true},
      {"/usr/bin/SUDO", {}, true},
      {"echo", {"sudo"}, true},
      {"echo", {"\"Sudo\""}, true},
      {"echo", {"x;shutdown"}, true},
      {"echo", {"a|/sbin/reboot"}, true},
      {"echo", {"format.com"}, true},
      {"echo", {"Format-Volume"}, true},
      {"echo", {"mkfs.ext4"}, true},
      {"echo", {"pseudo"}, false},
      {"echo", {"su-x", "sudoers"}, false},
      {"sudo\xc2\xa0x", {}, true},
      {"echo", {"x\xe3\x80\x80halt"}, true},
      // Forced push.
      {"git", {"push", "--force"}, true},
      {"git", {"push", "-f"}, true},
      {"git", {"push", "-F"}, true},
      {"git", {"push", "origin", "+main"}, true},
      {"git", {"push", "--force-with-lease"}, true},
      {"/usr/bin/Git.exe", {"push", "-f"}, true},
      {"echo", {"git push -f"}, true},
      {"git", {"push"}, false},
      {"git", {"pushx", "-f"}, false},
      {"gitx", {"push", "-f"}, false},
      // Recursive deletion of a root.
      {"rm", {"-rf", "/"}, true},
      {"rm", {"-rf", "'/'"}, true},
      {"rm", {"-rf", "\"C:\\\""}, true},
      {"rm", {"-rf", "~"}, true},
      {"rm", {"-rf", "~/*"}, true},
      {"rm", {"-rf", "$HOME"}, true},
      {"rm", {"-rf", "$HOME/*"}, true},
      {"rm", {"-rf", "${HOME}x"}, true},
      {"rmdir", {"$HOME"}, true},
      {"rm", {"-r", "/dev/sda"}, true},
      {"rm", {"-rf", "/./"}, true},
      {"rm", {"-rf", "//.."}, true},
      {"Remove-Item", {"C:\\*"}, true},
      {"del", {"$env:USERPROFILE"}, true},
      {"rd", {"/s", "c:"}, true},
      {"/bin/rm", {"-rf", "/tmp"}, false},
      {"rm", {"notes.txt"}, false},
      {"ls", {"$HOME"}, false},
      {"rm", {"~x"}, false},
      // Device writes.
      {"dd", {"if=x", "of=/dev/sda"}, true},
      {"echo", {"hello", ">", "/dev/null"}, true},
      {"echo", {">/dev/null"}, true},
      {"echo", {"x", ">\"/dev/null\""}, true},
      {"echo", {"a>b"}, false},
      {"ls", {"/dev/"}, false},
      {"echo", {">", "x"}, false},
      // Fork bombs, white space inside.
      {"echo", {":(){ :|:& };:"}, true},
      {"echo", {":()", "{", ":|:", "&", "};:"}, true},
      {"echo", {":()\t{\xe3\x80\x80:|:&\n}"}, true},
      {"echo", {"%0|%0"}, true},
      {"echo", {"%0 | %0"}, true},
      {"echo", {":(){:|:}"}, false},
      {"ls", {"-la"}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " [" + a + "]";
    EXPECT_EQ(catastrophic_command_shapes(c.program, c.args), c.catastrophic) << shown;
  }
}

// Which commands get a network stack: every package manager by name or stem, and git only for
// the subcommands that talk to a remote; everything else, interpreters included, gets none.
TEST(NeedsNetwork, PackageManagersAndGitFetchesOnly) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool networked;
  };
  const Case cases[] = {
      {"npm", {"ci"}, true},
      {"/usr/bin/pip3.11", {"install", "-r", "requirements.txt"}, true},
      {"Cargo", {"build"}, true},
      {"git", {"clone", "https://example.com/r.git"}, true},
      {"git", {"--no-pager", "fetch"}, true},
      {"git", {"PULL"}, true},
      {"/usr/bin/git", {"ls-remote", "origin"}, true},
      {"git", {"status"}, false},
      {"git", {"-C", "repo", "fetch"}, false},  // the subcommand read is "repo"
      {"git", {}, false},
      {"python3", {"script.py"}, false},
      {"node", {"server.js"}, false},
      {"./npm-helper.sh", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_network(c.program, c.args), c.networked) << c.program;
}

}  // namespace
}  // namespace zorv::local_shell
