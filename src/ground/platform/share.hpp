#pragma once
// zorv::share: handing files from the application to the desktop. reveal_in_finder shows a file
// in the desktop's file browser through the process's opener, a slot shared by the whole process:
// the xdg opener until start-up installs the application's own (set_opener). On Linux the file
// browser opens the folder that holds the file; it cannot select the file. Any thread.

#include <memory>
#include <span>
#include <string>

#include "platform/shell.hpp"

namespace zorv::share {

// Client 400 "Nothing to share yet." for an empty list; else the first path handed to the
// opener's reveal_item (the others are ignored), not waited for. A start failure is the opener's
// Io error, unchanged. Throws AppError.
void reveal_in_finder(std::span<const std::string> paths);

// The process's opener; a null pointer puts shell::make_xdg_opener() back.
void set_opener(std::shared_ptr<shell::Opener> opener);
std::shared_ptr<shell::Opener> opener();

}  // namespace zorv::share
