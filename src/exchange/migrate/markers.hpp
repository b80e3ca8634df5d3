#pragma once
// The marker files of the one-time start-up repairs: one line "{time} {outcome}\n", the time the
// RFC 3339 UTC text of the process clock ("+00:00", a fraction only when not zero). A marker is
// read by its presence alone; its text is for people.
// Both writers never fail: a marker that could not be written leaves its repair to run again at
// the next start. Callable from any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::migrate {

// Creates the marker's missing parent folders first (errors ignored), then writes the marker.
void write_marker(const std::filesystem::path& marker, std::string_view outcome) noexcept;

namespace migrations {

// The marker's line for this outcome, timed now.
std::string marker_line(std::string_view outcome);

// Writes the marker into a folder that must exist already (the data root).
void write_marker(const std::filesystem::path& marker, std::string_view outcome) noexcept;

}  // namespace migrations

}  // namespace zorv::migrate
