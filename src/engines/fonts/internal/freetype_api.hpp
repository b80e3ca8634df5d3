#pragma once
// The FreeType functions this area calls, resolved from the library on first use (the program
// does not link it): font facts and glyph outlines read faces through the one table. Internal to
// src/fonts.

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

namespace zorv::fonts_internal {

// The headers give the exact types; the addresses come from the library.
struct FreeTypeApi {
  decltype(&::FT_Init_FreeType) init = nullptr;
  decltype(&::FT_Done_FreeType) done = nullptr;
  decltype(&::FT_New_Memory_Face) new_memory_face = nullptr;
  decltype(&::FT_Done_Face) done_face = nullptr;
  decltype(&::FT_Get_Sfnt_Table) get_sfnt_table = nullptr;
  decltype(&::FT_Load_Sfnt_Table) load_sfnt_table = nullptr;
  decltype(&::FT_Load_Glyph) load_glyph = nullptr;
  decltype(&::FT_Outline_Decompose) decompose = nullptr;
};

// The table, or nullptr (with one warning in the log) when the library cannot be loaded.
// Any thread.
const FreeTypeApi* freetype();

}  // namespace zorv::fonts_internal
