#pragma once
// save_user_avatar_cmd: the picture the user chose as their avatar, stored as "avatar.<ext>"
// directly in the data root (the bytes as sent, nothing decoded) and named by the settings'
// `user_avatar`. Under settings_command_lock and an account write for the front end's generation,
// after any pending MCP configuration change has been completed; answers the file's absolute path.
//
// Threads: waits for settings_command_lock, which an account transition holds until every open
// account write has ended: never on the event loop (the command runs off it).
// Call once at start-up, before the first command.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::app {

class Dispatcher;

// "avatar." and the text after the last "." of `file_name` (letter case kept), "avatar.png"
// without a ".". Not checked here.
std::string avatar_file_name(std::string_view file_name);

// The command's work. Errors: the account boundary's refusal, the MCP recovery's error, Io for
// the data root, the avatar name that is not one safe segment (nothing written) and the write,
// then the settings' read or save errors (the new file then stays).
std::string save_user_avatar(std::string_view file_name, std::span<const std::uint8_t> data,
                             std::uint64_t expected_generation);

void register_avatar_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
