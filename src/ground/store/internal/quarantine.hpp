#pragma once
// Bytes set aside under the data root's quarantine, as load-or-recover keeps a document nothing
// can restore: data_root()/".quarantine"/<path under the data root>.<UTC stamp>, the reason in
// "<that>.error.txt" beside it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace zorv::fsutil::internal {

// The copy made, or nothing when the newest copy of `doc` already holds these bytes.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, AppError> quarantine_bytes(
    const std::filesystem::path& doc, std::string_view bytes, const AppError& reason);

}  // namespace zorv::fsutil::internal
