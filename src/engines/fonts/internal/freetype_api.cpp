/*
 * Resolves the FreeType functions into one process-wide table the first time it is asked for.
 * Callers share that table and must check for null before using it.
 */
#include "fonts/internal/freetype_api.hpp"

#include <mutex>

#include "core/log.hpp"
#include "platform/shared_library.hpp"

namespace zorv::fonts_internal {

// The loader writes straight into the static table through the member addresses. A reported
// failure is not retried.
const FreeTypeApi* freetype() {
  static FreeTypeApi api;
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    const platform::LibrarySymbol symbols[] = {
        {"FT_Init_FreeType", reinterpret_cast<void**>(&api.init)},
        {"FT_Done_FreeType", reinterpret_cast<void**>(&api.done)},
        {"FT_New_Memory_Face", reinterpret_cast<void**>(&api.new_memory_face)},
        {"FT_Done_Face", reinterpret_cast<void**>(&api.done_face)},
        {"FT_Get_Sfnt_Table", reinterpret_cast<void**>(&api.get_sfnt_table)},
        {"FT_Load_Sfnt_Table", reinterpret_cast<void**>(&api.load_sfnt_table)},
        {"FT_Load_Glyph", reinterpret_cast<void**>(&api.load_glyph)},
        {"FT_Outline_Decompose", reinterpret_cast<void**>(&api.decompose)},
    };
    if (auto failed = platform::load_library("libfreetype.so.6", symbols)) {
      log::logger("fonts")->warn("FreeType cannot be loaded: {}", *failed);
      return;
    }
    // Reached only when load_library reports no failure, so callers never see a half-filled table.
    ok = true;
  });
  return ok ? &api : nullptr;
}

}  // namespace zorv::fonts_internal
