#pragma once
// What the recording media-upload stand-in has been asked to upload, for tests and diagnostics.

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::registry {

struct RecordedUpload {
  std::string scope_id;
  std::filesystem::path file;
};

// Every upload the recording implementation took since the process started, oldest first.
std::vector<RecordedUpload> recorded_uploads();

}  // namespace zorv::registry
