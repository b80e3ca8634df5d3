#pragma once
// The zorv-fs tools' handlers: fs_list (the granted folders, or one folder's entries) and fs_read
// (one text file or image) here, fs_write in write.hpp, fs_search in search.hpp, and the table the
// application installs as the local-machine family's folder tools. Every handler answers a
// finished tool result (ok_result, or err_result with the tool's code) and never throws for what
// a call asks; each path goes through `resolve` first. Any thread; no state, no lock.

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::first_party_fs {

// Entries of one folder listing at most.
inline constexpr std::size_t kListLimit = 2000;
// The text a read answers at most, and the size of an image it reads at most.
inline constexpr std::size_t kReadTextCap = 262144;
inline constexpr std::uint64_t kReadImageCap = 8388608;

nlohmann::json h_fs_list(const nlohmann::json& args);
nlohmann::json h_fs_read(const nlohmann::json& args);

// h_fs_list, h_fs_read, h_fs_search and h_fs_write by their route names.
first_party_mcp::HandlerFamilyTable handlers();

}  // namespace zorv::first_party_fs
