#pragma once
// The built-in deny list of sensitive names (SSH keys, credential folders, environment files,
// keychains, certificate files). It beats every granted folder: the folder tools, the local shell
// and the path intakes (local_source.hpp) refuse a path it names, whatever was granted. Only a
// file the user picked in a dialog is taken as the user's explicit choice.
//
// Pure text: nothing here looks at the file system. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::workspace {

// The reason of the first deny rule that the path's text matches (name components, ASCII case
// folded; then a ".pem" extension), or nothing.
std::optional<std::string> deny_reason(const std::filesystem::path& path);

// The refusal of a path whose text is on the list: "\"<shown>\" is on Zorv's deny list
// (<reason>) — the deny list beats every granted folder".
std::string deny_listed_text(std::string_view shown, std::string_view reason);

// The refusal of a path whose real path (links resolved) is on the list: "\"<shown>\" resolves
// to a deny-listed path (<reason>)".
std::string resolves_deny_listed_text(std::string_view shown, std::string_view reason);

}  // namespace zorv::workspace
