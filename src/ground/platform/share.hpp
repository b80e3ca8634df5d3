#pragma once
// zorv::share: handing files from the application to the desktop. reveal_in_finder shows a file
// in the desktop's file browser through the process's opener, a slot shared by the whole process:
// the xdg opener until start-up installs the application's own (set_opener). On Linux the file
// browser opens the folder that holds the file; it cannot select the file. Any thread.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <span>
#include <string>

#include "platform/shell.hpp"

namespace zorv::share {

// Client 400 "Nothing to share yet." for an empty list; else the first path handed to the
// opener's reveal_item (the others are ignored), not waited for. A start failure is the opener's
// Io error, unchanged. Throws AppError.
void reveal_in_finder(std::span<const std::string> paths);

// Client 400 "Nothing to share yet." for an empty list; else every path, made absolute, handed in
// list order to the opener's open_url (the desktop's default viewer opens each), not waited for.
// A start failure is the opener's Io error. Throws AppError.
void open_in_photos(std::span<const std::string> paths);

// The system's send-to-nearby-device panel. This desktop has no such service: Client 400 for an
// empty list, else Client 500 kAirdropMissingText. Called on the main thread. Throws AppError.
inline constexpr std::string_view kAirdropMissingText = "AirDrop isn't available on this Mac.";
void share_sheet(std::span<const std::string> paths);

// Where share_items_cmd sends its paths; JSON "finder", "photos", "airdrop".
enum class ShareDestination { Finder, Photos, Airdrop };
inline constexpr std::array<std::string_view, 3> kShareDestinationNames = {"finder", "photos",
                                                                           "airdrop"};
// The destination named `name`, or none.
std::optional<ShareDestination> share_destination_named(std::string_view name);

// The process's opener; a null pointer puts shell::make_xdg_opener() back.
void set_opener(std::shared_ptr<shell::Opener> opener);
std::shared_ptr<shell::Opener> opener();

}  // namespace zorv::share
