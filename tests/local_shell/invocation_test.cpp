// The checks of one call: the arguments' reading and bounds in bytes, the shell-string test
// character by character, the order of the refusals; the working folder and the program over
// real folders with a private home, per-user data folder and data root; the child's environment
// seen by a real printenv.

#include "local_shell/invocation.hpp"

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/child_run.hpp"
#include "core/ids.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "store/account_boundary.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Args = std::vector<std::string>;
using first_party_fs::test::client_error;

const std::string kGeneric =
    "Provide a program name, an optional args array, an absolute working folder, and an optional timeout "
    "from 1 to 300 seconds.";
const std::string kCatastrophic =
    "This command can damage the computer, erase a system folder, escalate privileges, or overwrite shared "
    "history. It was not run.";
const std::string kCredential =
    "Choose a project or document folder. System, credential, and Zorv account folders cannot be working "
    "folders for local commands.";

std::string refusal(std::string_view reason) {
  return "That command was refused because " + std::string(reason) +
         ". Nothing ran, and the command was not changed. If the step still needs doing, run it yourself in a "
         "terminal, or send a command that does not take this shape.";
}
const std::string kShellString = refusal(
    "it is a shell string (a substitution, a variable, a pipe, a redirect or a list) and this tool takes one "
    "program plus an argument vector - there is no shell");
const std::string kProtectedArgument = refusal(
    "a word in it points into Zorv's own app data, which holds the session token and provider keys and is "
    "never exposed to tools");

// {status, text} of a refusal; {0, ""} when the arguments were read.
std::pair<int, std::string> parse_outcome(const Json& arguments) {
  auto r = parse_arguments(arguments);
  if (r) return {0, ""};
  return client_error(r.error());
}

Json call(std::string command, Args args = {}) {
  return Json{{"command", std::move(command)}, {"args", std::move(args)}, {"workdir", "/tmp/project"}};
}
Json with(Json j, const std::string& key, Json value) {
  j[key] = std::move(value);
  return j;
}

TEST(ParseArguments, BoundsInBytesAndReading) {
  const std::string acute = "\xc3\xa9";  // two bytes
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const Json base = call("ls", {"-la"});
  Json no_args = base;
  no_args.erase("args");
  Json no_command = base;
  no_command.erase("command");
  Json no_workdir = base;
  no_workdir.erase("workdir");
  struct Case {
    std::string label;
    Json arguments;
    int status;  // 0: read
  };
  const Case cases[] = {
      {"plain", base, 0},
      {"args absent", no_args, 0},
      {"command at 16000", call(std::string(16000, 'a')), 0},
      {"command one past", call(std::string(16001, 'a')), 400},
      {"command 16000 bytes of two-byte characters", call(repeat(acute, 8000)), 0},
      {"command 8001 two-byte characters", call(repeat(acute, 8001)), 400},
      {"64 arguments", call("ls", Args(64, "x")), 0},
      {"65 arguments", call("ls", Args(65, "x")), 400},
      {"argument at 4096", call("ls", {std::string(4096, 'a')}), 0},
      {"argument one past", call("ls", {std::string(4095, 'a') + acute}), 400},
      {"empty argument", call("ls", {"a", ""}), 400},
      {"NUL in an argument", call("ls", {std::string("a\0b", 3)}), 400},
      {"NUL in the command", call(std::string("ls\0", 3)), 400},
      {"blank command", call(" \t\xe3\x80\x80"), 400},
      {"blank workdir", with(base, "workdir", " "), 400},
      {"workdir at 32768", with(base, "workdir", "/" + std::string(32767, 'w')), 0},
      {"workdir one past", with(base, "workdir", "/" + std::string(32768, 'w')), 400},
      {"timeout 0", with(base, "timeout_secs", 0), 400},
      {"timeout 1", with(base, "timeout_secs", 1), 0},
      {"timeout 300", with(base, "timeout_secs", 300), 0},
      {"timeout 301", with(base, "timeout_secs", 301), 400},
      {"timeout negative", with(base, "timeout_secs", -5), 400},
      {"timeout fractional", with(base, "timeout_secs", 1.5), 400},
      {"timeout whole float", with(base, "timeout_secs", 2.0), 400},
      {"timeout as text", with(base, "timeout_secs", "5"), 400},
      {"timeout null", with(base, "timeout_secs", nullptr), 0},
      {"array", Json::array({"ls"}), 400},
      {"string", Json("ls"), 400},
      {"null", Json(), 400},
      {"number", Json(3), 400},
      {"unknown key", with(base, "shell", true), 400},
      {"internal keys", with(with(base, "__zorv_shell_admission", "grant-1"), "__zorv_prepared_run_id", 7), 0},
      {"missing command", no_command, 400},
      {"missing workdir", no_workdir, 400},
      {"null args", with(base, "args", nullptr), 400},
      {"args as text", with(base, "args", "-la"), 400},
      {"argument not text", with(base, "args", Json::array({1})), 400},
      {"command not text", with(base, "command", Json::array({"ls"})), 400},
      // Bounds come before the shell-string test, which comes before the screens.
      {"shell string over the bounds", call("a b", Args(65, "x")), 400},
      {"shell string", call("ls -la"), 403},
      {"catastrophic", call("rm", {"-rf", "/"}), 403},
      {"denied", call("rm", {"x"}), 403},
  };
  for (const auto& c : cases) {
    const auto [status, text] = parse_outcome(c.arguments);
    EXPECT_EQ(status, c.status) << c.label << ": " << text;
    if (c.status == 400) EXPECT_EQ(text, kGeneric) << c.label;
  }

  const Json internal = with(with(base, "__zorv_shell_admission", "grant-1"), "__zorv_prepared_run_id", "r");
  const auto read = parse_arguments(internal);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ShellArguments{"ls", {"-la"}, "/tmp/project", std::nullopt}));
  EXPECT_EQ(parse_arguments(with(base, "timeout_secs", 300))->timeout_secs, 300u);
  EXPECT_EQ(parse_outcome(call("ls -la")).second, kShellString);
  EXPECT_EQ(parse_outcome(call("rm", {"-rf", "/"})).second, kCatastrophic);
  // A working folder is refused whole, never read up to its NUL.
  EXPECT_EQ(parse_outcome(with(base, "workdir", std::string("/tmp\0/..", 8))),
            std::make_pair(400, std::string("path contains a NUL byte")));
  EXPECT_EQ(parse_outcome(call("rm", {"x"})).second,
            refusal("it deletes, moves, renames or re-permissions files, and the granted folders this runs in "
                    "are the same folders Zorv refuses to delete from"));
  EXPECT_EQ(parse_outcome(call("git", {"status"})).first, 0);
}

TEST(ShellForm, EachCharacterInTheCommandAndInAnArgument) {
  const std::vector<std::string> refused = {
      "\"", "'", "`", "$", "&", "(", ")", "*", ";", "<", "=", ">", "?", "[", "\\", "]", "{", "|", "}", "~",
      // Unicode white space.
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  ASSERT_EQ(refused.size(), 45u);
  for (const auto& c : refused) {
    const std::string command = "tool" + c + "x";
    EXPECT_TRUE(program_name_is_shell_form(command)) << text::debug_quote(command);
    EXPECT_EQ(parse_outcome(call(command)), std::make_pair(403, kShellString)) << text::debug_quote(command);
    // The same character in an argument reaches the program.
    EXPECT_EQ(parse_outcome(call("tool", {"a" + c + "b"})).first, 0) << text::debug_quote(c);
  }
  // Printable characters outside the twenty, and characters that only look like white space.
  for (std::string c : {"!", "#", "%", "+", ",", "-", ".", "/", ":", "@", "^", "_", "\xe2\x80\x8b",
                        "\xef\xbb\xbf", "\xe1\xa0\x8e", "\xc3\xa9"}) {
    EXPECT_FALSE(program_name_is_shell_form("tool" + c + "x")) << text::debug_quote(c);
  }
  EXPECT_EQ(parse_outcome(call("git status")).first, 403);
  EXPECT_EQ(parse_outcome(call("git", {"status"})).first, 0);
}

// A project folder granted under the private home, with the data root beside it.
class WorkdirTest : public first_party_fs::test::FolderTest {
 protected:
  WorkdirTest() {
    project_ = folder(home_ / "proj");
    other_ = folder(home_ / "other");
    store({{"m1", project_.string(), "2026-01-01T00:00:00Z"}, {"m2", other_.string(), "2026-01-02T00:00:00Z"}});
  }
  std::pair<int, std::string> workdir_outcome(const fs::path& p) {
    auto r = validate_workdir(p.string());
    if (r) return {0, r->string()};
    return client_error(r.error());
  }
  std::pair<int, std::string> program_outcome(const std::string& command, const Args& args = {}) {
    auto r = prepare_program(command, args, project_);
    if (r) return {0, r->program.string()};
    return client_error(r.error());
  }
  fs::path project_;
  fs::path other_;
};

TEST_F(WorkdirTest, RefusalsWithTheirTexts) {
  folder(project_ / "sub");
  folder(project_ / ".SSH" / "x");
  folder(project_ / "MyKeychainStuff");
  folder(project_ / ".Claude");
  folder(project_ / ".grok");
  file(project_ / "notes.txt");
  folder(data_root_ / "inside");
  const fs::path outside = folder(home_ / "elsewhere");
  fs::create_directory_symlink(project_ / "sub", project_ / "sub-link");

  const std::string unavailable = "The working folder is unavailable. Choose an existing folder on this computer.";
  const std::string not_folder = "Choose a folder inside the filesystem, not a file or filesystem root.";
  const std::string outside_grants =
      "Local commands run only inside a folder granted under Settings \u2192 Local files (granted: " +
      project_.string() + ", " + other_.string() + "). That working folder is not inside one of them. Nothing ran.";
  const std::pair<fs::path, std::pair<int, std::string>> cases[] = {
      {project_, {0, project_.string()}},
      {project_ / "sub", {0, (project_ / "sub").string()}},
      {project_ / "sub-link", {0, (project_ / "sub").string()}},
      {project_ / "sub" / ".." / "sub" / ".", {0, (project_ / "sub").string()}},
      {"proj/sub", {400, kGeneric}},
      {"~/proj", {400, kGeneric}},
      {project_ / "missing", {400, unavailable}},
      {"/", {400, not_folder}},
      {project_ / "notes.txt", {400, not_folder}},
      {project_ / ".SSH" / "x", {403, kCredential}},
      {project_ / "MyKeychainStuff", {403, kCredential}},
      {project_ / ".Claude", {403, kCredential}},
      {project_ / ".grok", {403, kCredential}},
      {data_root_ / "inside", {403, kCredential}},
      {data_root_, {403, kCredential}},
      {"/etc", {403, kCredential}},
      {"/usr/bin", {403, kCredential}},
      {"/proc/self", {403, kCredential}},
      {outside, {403, outside_grants}},
      {project_.string() + std::string("\0/..", 4), {400, "path contains a NUL byte"}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(workdir_outcome(path), expected) << path;

  store({});
  EXPECT_EQ(workdir_outcome(project_),
            std::make_pair(403, std::string("No folders are granted to this workspace yet, so there is nowhere a "
                                            "local command may run. Grant the project folder under Settings \u2192 "
                                            "Local files, then ask again. Nothing ran.")));
}

TEST_F(WorkdirTest, LinkedProtectedRootRefusedThroughItsTarget) {
  // The per-user data folder's "ZORV" is a link to a folder that the user granted.
  const fs::path target = folder(home_ / "zorv-real" / "work");
  fs::create_directory_symlink(home_ / "zorv-real", xdg_ / "ZORV");
  store({{"m1", (home_ / "zorv-real").string(), "2026-01-01T00:00:00Z"}});
  EXPECT_EQ(workdir_outcome(target), std::make_pair(403, kCredential));
}

TEST_F(WorkdirTest, FolderHoldingTheDataRootRefusedEvenWhenGranted) {
  // A mounts file edited by hand grants the data root's parent and the whole base.
  store({{"m1", (base_ / "data").string(), "2026-01-01T00:00:00Z"},
         {"m2", base_.string(), "2026-01-01T00:00:00Z"}});
  folder(base_ / "data" / "notes");
  EXPECT_EQ(workdir_outcome(base_ / "data"), std::make_pair(403, kCredential));
  EXPECT_EQ(workdir_outcome(base_), std::make_pair(403, kCredential));
  EXPECT_EQ(workdir_outcome(base_ / "xdg"), std::make_pair(403, kCredential));  // holds the ZORV roots
  // A sibling of the data root inside the same grant is an ordinary folder.
  EXPECT_EQ(workdir_outcome(base_ / "data" / "notes").first, 0);
}

TEST_F(WorkdirTest, ProgramResolution) {
  folder(project_ / "sub");
  file(project_ / "run.sh", "#!/bin/sh\n");
  file(home_ / "outside.sh", "#!/bin/sh\n");
  file(project_ / "site.pem");
  folder(project_ / ".env");
  file(project_ / ".env" / "tool");
  file(data_root_ / "tool");
  const fs::path rm = fs::canonical("/bin/rm");
  fs::create_symlink(rm, project_ / "my-rm");
  fs::create_symlink(data_root_ / "tool", project_ / "data-tool");
  fs::create_symlink(home_ / "outside.sh", project_ / "out-link");

  const std::string denied_program =
      refusal("it resolves to a path on Zorv's deny list (.ssh / .aws / .gnupg / keychains / .env / *.pem / id_rsa*)");
  const std::string protected_program = refusal(
      "that program lives inside Zorv's own app data, which holds the session token and provider keys and is "
      "never exposed to tools");
  const std::string rm_reason = refusal(
      "it deletes, moves, renames or re-permissions files, and the granted folders this runs in are the same "
      "folders Zorv refuses to delete from");
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"./run.sh", {0, (project_ / "run.sh").string()}},
      {"sub/../run.sh", {0, (project_ / "run.sh").string()}},
      {(project_ / "run.sh").string(), {0, (project_ / "run.sh").string()}},
      {"/usr/bin/true", {0, fs::canonical("/usr/bin/true").string()}},
      {"ls", {0, "ls"}},
      {"./missing", {400, "\"./missing\" is not an executable file in the working folder."}},
      {"./sub", {400, "\"./sub\" is not a file."}},
      {"../outside.sh", {403, "\"../outside.sh\" resolves outside every folder granted under Settings \u2192 "
                              "Local files. Nothing ran."}},
      {"./out-link", {403, "\"./out-link\" resolves outside every folder granted under Settings \u2192 Local "
                           "files. Nothing ran."}},
      {(home_ / "outside.sh").string(), {0, (home_ / "outside.sh").string()}},
      {"./site.pem", {403, denied_program}},
      {".env/tool", {403, denied_program}},
      {(data_root_ / "tool").string(), {403, protected_program}},
      {"./data-tool", {403, protected_program}},
      // A link to rm: written relative it leaves the grants first; written absolute it meets the
      // deny table on its canonical path.
      {"./my-rm", {403, "\"./my-rm\" resolves outside every folder granted under Settings \u2192 Local "
                        "files. Nothing ran."}},
      {(project_ / "my-rm").string(), {403, rm_reason}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(program_outcome(command), expected) << command;

  auto prepared = prepare_program("./run.sh", Args{"a b", "$X"}, project_);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->kind, "local-shell");
  EXPECT_EQ(prepared->label, "Local command");
  EXPECT_EQ(prepared->args, (Args{"a b", "$X"}));
  EXPECT_FALSE(prepared->inherit_env);
  EXPECT_FALSE(prepared->inherit_agent_credentials);
  EXPECT_TRUE(prepared->scrub_secrets.empty());
}

TEST_F(WorkdirTest, ArgumentsThatReachTheDataRootAreRefused) {
  // The project lives beside the data root: home/proj and data/root share the base.
  file(project_ / "notes.txt");
  folder(project_ / "sub");
  fs::create_directory_symlink(data_root_, project_ / "link-to-data");
  fs::create_directory_symlink(base_, project_ / "link-to-base");
  const std::pair<Args, int> cases[] = {
      {{"notes.txt"}, 0},
      {{"-r", "word", "."}, 0},
      {{"sub/../notes.txt"}, 0},
      {{"../proj/notes.txt"}, 0},
      {{"../other"}, 0},
      {{"new-file.txt"}, 0},
      {{"-la"}, 0},
      {{"../../data"}, 403},
      {{"../.."}, 403},
      {{"sub/../../../data/root/x"}, 403},
      {{base_.string()}, 403},
      {{"/"}, 403},
      {{(base_ / "data").string() + "/"}, 403},
      {{"link-to-data"}, 403},
      {{"link-to-data/settings.json"}, 403},
      {{"link-to-base"}, 403},
      {{"link-to-base/home"}, 0},
      {{"notes.txt", "../../data"}, 403},
  };
  for (const auto& [args, status] : cases) {
    auto r = prepare_program("grep", args, project_);
    const auto outcome = r ? std::make_pair(0, std::string()) : client_error(r.error());
    EXPECT_EQ(outcome.first, status) << args.back();
    if (status == 403) EXPECT_EQ(outcome.second, kProtectedArgument) << args.back();
    // The arguments reach the program unchanged.
    if (r) EXPECT_EQ(r->args, args);
  }
}

TEST_F(WorkdirTest, ChildSeesOnlyTheAllowListedEnvironment) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const std::string path_value = path;
  for (auto name : environment_allow_list()) set(std::string(name).c_str(), std::nullopt);
  set("PATH", path_value);
  set("HOME", home_.string());
  set("LANG", "");
  set("SystemRoot", "C:\\Windows");
  set("TMPDIR", "/tmp/\xff\xfe");  // not Unicode: left out
  set("ZORV_TEST_SECRET", "sk-hidden-value");
  set("ANTHROPIC_API_KEY", "sk-ant-hidden");

  auto prepared = prepare_program("printenv", {}, project_);
  ASSERT_TRUE(prepared.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", path_value}, {"HOME", home_.string()}, {"LANG", ""}, {"SystemRoot", "C:\\Windows"}};
  EXPECT_EQ(prepared->env, expected);

  auto outcome = backends::run_prepared_child(std::move(*prepared), 30s, project_, "env-" + ids::uuid_v4(),
                                              account_boundary::generation());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->exit_code, 0);
  std::set<std::string> lines;
  std::istringstream in(outcome->stdout_tail);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{"PATH=" + path_value, "HOME=" + home_.string(), "LANG=",
                                          "SystemRoot=C:\\Windows"}));
  EXPECT_EQ(outcome->stdout_tail.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace zorv::local_shell
