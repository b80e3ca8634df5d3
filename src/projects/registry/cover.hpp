#pragma once
// zorv::registry project cover: stores an uploaded image as "images/cover.<ext>" in the project
// folder, points the project row at it and queues its upload. The registry cycle (and the image
// write inside it) runs under the ownership lock; the upload is queued after the release. Opens
// no account write: the command opens its guard before calling.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::registry {

// The extension is the text after the file name's last "." (its case kept), or "png" when the
// name has none. Returns the cover file name ("cover.JPG"). Throws AppError: the path-segment
// error for the id or the name, Client 404 "Project {} not found" (nothing written), folder,
// write and registry errors. A cover of another extension from an earlier upload stays.
std::string set_project_cover(std::string_view project_id, std::string_view file_name,
                              std::span<const std::uint8_t> bytes);

}  // namespace zorv::registry
