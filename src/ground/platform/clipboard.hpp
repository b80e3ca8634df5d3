#pragma once
// zorv::clipboard: the system clipboard plug-in. Under Wayland (WAYLAND_DISPLAY set and wl-copy
// installed) the text goes to `wl-copy` on its standard input; else under X11 (DISPLAY set and
// xclip installed) to `xclip -selection clipboard`. Each run has a 2 s time-out, after which its
// process group is killed; both programs leave a child holding the clipboard, so their output is
// discarded rather than captured. With a display but neither program the write fails with Io
// NotFound kNoClipboardProgramText; with no display at all the text stays in memory only (the
// headless model). read_text answers the text this process last wrote. Thread-safe.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace zorv::clipboard {

inline constexpr std::string_view kNoClipboardProgramText =
    "no clipboard program (wl-copy or xclip) is installed";
inline constexpr std::chrono::milliseconds kClipboardTimeout{2000};

class SystemClipboard final : public shell::Clipboard {
 public:
  // Throws AppError: Io NotFound (no program), Io TimedOut, Io Other (the program failed).
  void write_text(std::string text) override;
  std::optional<std::string> read_text() const override;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

}  // namespace zorv::clipboard
