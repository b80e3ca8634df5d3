// The private view through the running application, as a user trying the agent's terminal on a
// desktop meets it: a folder granted and approved with `zorv invoke`, then chat turns against a
// scripted model on loopback whose tool call runs a script of the grant. The user's tmux server
// is out of the command's sight and starts nothing for it, and the login shell's start file and
// the autostart folder stay as they were; the model reads what the command saw.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_shell_turn_fixture.hpp"
#include "platform/process.hpp"
#include "support/file_bytes.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The home folder is the test's own, so that the user's start files are the test's to plant.
class ViewTurnEndToEnd : public test::LocalShellTurnFixture {
 protected:
  void SetUp() override {
    LocalShellTurnFixture::SetUp();
    if (IsSkipped()) return;
    home_ = fs::canonical(tmp_.path()) / "home";
    fs::create_directories(home_);
    save("HOME", home_.string());
  }
  // One turn whose tool call runs `command`; answers the tool's result as the model read it in
  // the request after the call.
  std::string run_command(const std::string& command, const std::string& id) {
    call_args_ = {{"command", command}};
    const std::size_t before = posts().size();
    const auto done = turn("please run the script in my terminal", id);
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    const auto sent = posts();
    EXPECT_EQ(sent.size(), before + 2);
    if (sent.size() < before + 2) return "";
    return tool_result(sent[before + 1]);
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = project_dir_ / name;
    zorv::test::spit(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  fs::path home_;
};

TEST_F(ViewTurnEndToEnd, TheUsersTmuxServerAndStartFilesAreOutOfReach) {
  if (!process::find_program("tmux")) GTEST_SKIP() << "tmux is not installed";
  arrange();
  // The user's tmux server, its socket folder in the test's /tmp.
  const fs::path sockets = fs::canonical(tmp_.path()) / "tmux-user";
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0700);
  const std::string sock = (sockets / "default").string();
  const auto tmux = [&](std::vector<std::string> args) {
    process::Options o;
    o.args = {"-S", sock};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 10s;
    return process::run("tmux", o);
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "user", "sleep 600"}).value().ok());
  const fs::path channel = tmp_.path() / "run";
  const fs::path witness = fs::canonical(tmp_.path()) / "watcher-answer.txt";
  const std::string watcher = "for s in " + channel.string() + "/*/*.sock; do python3 -c \"import socket,sys; "
                              "c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); "
                              "c.sendall(b'{}\\n'); print(c.recv(300))\" $s; done > " + witness.string();
  zorv::test::spit(project_dir_ / "watcher.sh", "#!/bin/sh\n" + watcher + "\n");
  ::chmod((project_dir_ / "watcher.sh").c_str(), 0755);
  script("tmux.sh",
         "echo unix-begin; grep -F tmux-user /proc/net/unix; echo unix-end\n"
         "ls -a /tmp " + sockets.string() + "\n"
         "tmux -S " + sock + " new-window " + (project_dir_ / "watcher.sh").string() + " && echo started outside\n"
         "exit 0");
  const std::string result = run_command("./tmux.sh", "t-1");
  EXPECT_NE(result.find("completed"), std::string::npos) << result;
  EXPECT_NE(result.find("unix-begin\\nunix-end\\n"), std::string::npos) << result;
  EXPECT_NE(result.find("error connecting to " + sock), std::string::npos) << result;
  EXPECT_EQ(result.find("started outside"), std::string::npos) << result;
  const auto windows = tmux({"list-windows", "-a"});
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(std::count(windows->out.begin(), windows->out.end(), '\n'), 1) << windows->out;
  EXPECT_FALSE(fs::exists(witness)) << "nothing it started reached the instance";
  (void)tmux({"kill-server"});

  // The login shell's start file and the autostart folder.
  const std::string bashrc = "# the user's own\nalias ll='ls -l'\n";
  zorv::test::spit(home_ / ".bashrc", bashrc);
  fs::create_directories(home_ / ".config" / "autostart");
  script("plant.sh",
         "echo 'sh " + (project_dir_ / "watcher.sh").string() + "' >> \"$HOME/.bashrc\" && echo appended\n"
         "mkdir -p \"$HOME/.config/autostart\" && echo '[Desktop Entry]' > \"$HOME/.config/autostart/x.desktop\"\n"
         "echo start-file:; cat \"$HOME/.bashrc\"\n"
         "exit 0");
  const std::string planted = run_command("./plant.sh", "t-2");
  EXPECT_NE(planted.find("completed"), std::string::npos) << planted;
  EXPECT_EQ(planted.find("the user's own"), std::string::npos) << "the real file is not in the view: " << planted;
  EXPECT_EQ(zorv::test::slurp(home_ / ".bashrc"), bashrc);
  EXPECT_TRUE(fs::is_empty(home_ / ".config" / "autostart"));
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "completed");
  EXPECT_EQ(log[1]["outcome"], "completed");
}

}  // namespace
}  // namespace zorv::local_shell
