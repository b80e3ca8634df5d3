// page_texts and lift_page_images in the program: forwarded to the PDF engines module, opened
// once, on the first call. A module that cannot be opened reads every PDF as nothing (its
// failure logged once), as a file the engines cannot load.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "pdf_ingest/internal/engines.hpp"
#include "pdf_ingest/internal/page_images.hpp"
#include "pdf_ingest/internal/page_texts.hpp"
#include "platform/shared_library.hpp"

namespace zorv::pdf_ingest::internal {
namespace {

struct Engines {
  PageTextsEntry page_texts = nullptr;
  LiftPageImagesEntry lift_page_images = nullptr;
};

// The module beside the running program.
const Engines& engines() {
  static const Engines loaded = [] {
    Engines e;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string path = (exe.parent_path() / kEnginesModule).string();
    void* texts = nullptr;
    void* lift = nullptr;
    const platform::LibrarySymbol symbols[] = {{kPageTextsEntry, &texts},
                                               {kLiftPageImagesEntry, &lift}};
    if (std::optional<std::string> failure = platform::load_library(path.c_str(), symbols)) {
      log::logger("zorv_lib::pdf_ingest")->warn("PDF engines unavailable: {}", *failure);
      return e;
    }
    e.page_texts = reinterpret_cast<PageTextsEntry>(texts);
    e.lift_page_images = reinterpret_cast<LiftPageImagesEntry>(lift);
    return e;
  }();
  return loaded;
}

}  // namespace

std::optional<std::vector<std::string>> page_texts(std::string_view bytes) {
  const Engines& e = engines();
  if (!e.page_texts) return std::nullopt;
  std::vector<std::string> texts;
  if (!e.page_texts(bytes.data(), bytes.size(), &texts)) return std::nullopt;
  return texts;
}

std::vector<ImageSkipReason> lift_page_images(std::string_view bytes,
                                              const std::vector<std::uint32_t>& pages,
                                              const FinishImage& finish) {
  const Engines& e = engines();
  if (!e.lift_page_images) return {};
  std::vector<ImageSkipReason> reasons;
  e.lift_page_images(bytes.data(), bytes.size(), &pages, &finish, &reasons);
  return reasons;
}

}  // namespace zorv::pdf_ingest::internal
