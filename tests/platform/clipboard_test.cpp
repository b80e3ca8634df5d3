// The system clipboard plug-in: which program a session uses (fake wl-copy and xclip first on
// PATH, each recording its arguments and standard input), the error without one, the in-memory
// model without a display, a program that hangs killed at the time-out, and a real X clipboard
// under Xvfb read back with xclip -o.

#include "platform/clipboard.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"

namespace zorv::clipboard {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or removes it) for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ClipboardPrograms : public ::testing::Test {
 protected:
  void install(const std::string& name, const std::string& body = "") {
    const fs::path prog = bin_.path() / name;
    const fs::path out = out_.path() / name;
    std::ofstream(prog) << "#!/bin/sh\n"
                        << body << "printf '%s ' \"$@\" > " << out.string() << "\n/bin/cat >> "
                        << out.string() << "\n";
    ::chmod(prog.c_str(), 0755);
  }
  std::optional<std::string> seen(const std::string& name) const {
    std::ifstream in(out_.path() / name);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testutil::TempDir bin_, out_;
};

TEST_F(ClipboardPrograms, TheSessionChoosesTheProgram) {
  struct Case {
    std::string what;
    std::optional<std::string> wayland, x11;
    bool wl_copy, xclip;
    std::string used;  // "wl-copy", "xclip", "memory" or "none"
  };
  const Case cases[] = {
      {"wayland with both", "wayland-0", ":9", true, true, "wl-copy"},
      {"wayland without wl-copy", "wayland-0", ":9", false, true, "xclip"},
      {"x11", std::nullopt, ":9", true, true, "xclip"},
      {"wayland only, no wl-copy", "wayland-0", std::nullopt, false, true, "none"},
      {"display, no program", std::nullopt, ":9", false, false, "none"},
      {"no display", std::nullopt, std::nullopt, true, true, "memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bin_.path() / "wl-copy");
    fs::remove_all(bin_.path() / "xclip");
    fs::remove_all(out_.path() / "wl-copy");
    fs::remove_all(out_.path() / "xclip");
    if (c.wl_copy) install("wl-copy");
    if (c.xclip) install("xclip");
    EnvVar path("PATH", bin_.path().string());
    EnvVar wayland("WAYLAND_DISPLAY", c.wayland);
    EnvVar x11("DISPLAY", c.x11);
    SystemClipboard board;
    const std::string text = "copied text\nwith two lines";
    if (c.used == "none") {
      try {
        board.write_text(text);
        ADD_FAILURE() << "written without a program";
      } catch (const AppError& e) {
        EXPECT_EQ(e.io_kind(), IoKind::NotFound);
        EXPECT_NE(e.message().find(kNoClipboardProgramText), std::string::npos) << e.message();
      }
      EXPECT_EQ(board.read_text(), std::nullopt);
      continue;
    }
    board.write_text(text);
    EXPECT_EQ(board.read_text(), text);
    EXPECT_EQ(seen("wl-copy"), c.used == "wl-copy" ? std::optional<std::string>(" " + text) : std::nullopt);
    EXPECT_EQ(seen("xclip"),
              c.used == "xclip" ? std::optional<std::string>("-selection clipboard " + text) : std::nullopt);
  }
}

TEST_F(ClipboardPrograms, AHangingProgramIsKilledAtTheTimeOut) {
  install("xclip", "exec /bin/sleep 60\n");
  EnvVar path("PATH", bin_.path().string());
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvVar x11("DISPLAY", ":9");
  SystemClipboard board;
  try {
    board.write_text("x");
    ADD_FAILURE() << "a hung write succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.io_kind(), IoKind::TimedOut);
  }
  EXPECT_EQ(board.read_text(), std::nullopt);
}

// A real X server and xclip: the text written is what another client reads back.
TEST(RealClipboard, XclipUnderXvfb) {
  auto xvfb = process::find_program("Xvfb");
  auto xclip = process::find_program("xclip");
  if (!xvfb || !xclip) GTEST_SKIP() << "Xvfb or xclip is not installed";
  const std::string display = ":" + std::to_string(90 + (::getpid() % 800));
  const pid_t server = ::fork();
  if (server == 0) {
    ::execl(xvfb->c_str(), "Xvfb", display.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EnvVar x11("DISPLAY", display);
  EnvVar wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  EXPECT_TRUE(testutil::eventually([&] { return fs::exists(socket); }));
  SystemClipboard board;
  board.write_text("from zorv \xe2\x9c\x93");
  // xclip hands the selection to a child it forks as it exits, so the owner may come up a
  // moment after the write has returned.
  process::Options read;
  read.args = {"-o", "-selection", "clipboard"};
  read.timeout = std::chrono::seconds(5);
  std::string out;
  EXPECT_TRUE(testutil::eventually([&] {
    auto back = process::run(xclip->native(), read);
    out = back ? back->out : back.error().message();
    return out == "from zorv \xe2\x9c\x93";
  })) << out;
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace zorv::clipboard
