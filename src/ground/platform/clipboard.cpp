/*
 * Hands text to the session's clipboard program as a child process and keeps a copy in memory for
 * reading back. A write picks the program from the environment, runs it, and stores the text only
 * when that succeeded or there is no display. Reads answer from the stored copy and start no
 * program.
 */
#include "platform/clipboard.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace zorv::clipboard {

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return v && *v;
}

struct Program {
  std::filesystem::path exe;
  std::vector<std::string> args;
};

// The program for the session this process runs in; none without a display.
std::optional<Program> clipboard_program() {
  const bool wayland = env_set("WAYLAND_DISPLAY");
  const bool x11 = env_set("DISPLAY");
  if (!wayland && !x11) return std::nullopt;
  if (wayland) {
    // With both variables set, a missing wl-copy falls through to xclip.
    if (auto exe = process::find_program("wl-copy")) return Program{*exe, {}};
  }
  if (x11) {
    if (auto exe = process::find_program("xclip")) return Program{*exe, {"-selection", "clipboard"}};
  }
  throw AppError::io(IoKind::NotFound, std::string(kNoClipboardProgramText));
}

}  // namespace

void SystemClipboard::write_text(std::string text) {
  if (const std::optional<Program> program = clipboard_program()) {
    process::Options opts;
    opts.args = program->args;
    // Copied, not moved, because text_ takes the same string after the run.
    opts.stdin_data = text;
    opts.timeout = kClipboardTimeout;
    opts.kill_grace = std::chrono::milliseconds(0);
    opts.discard_output = true;
    auto run = process::run(program->exe.native(), opts);
    if (!run) throw std::move(run.error());
    const std::string name = program->exe.filename().string();
    if (run->timed_out) {
      throw AppError::io(IoKind::TimedOut, name + " timed out after " +
                                               std::to_string(kClipboardTimeout.count()) + " ms");
    }
    if (!run->ok()) {
      throw AppError::io(IoKind::Other,
                         name + " failed (" +
                             (run->exit_code ? "exit code " + std::to_string(*run->exit_code)
                                             : "signal " + std::to_string(run->term_signal)) +
                             ")");
    }
  }
  // Locked only after the run, so readers do not wait for the child; a failure above throws first
  // and leaves the earlier text in place.
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> SystemClipboard::read_text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace zorv::clipboard
