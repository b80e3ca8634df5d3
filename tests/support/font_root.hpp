#pragma once
// Tests that draw text call keep_font_root() first: the shared font database is made under one
// private data root that outlives every test of the binary. (Its face files live in a temporary
// folder of their own, so the root no longer has to.)

#include "support/temp_root.hpp"

namespace zorv::test {

inline void keep_font_root() {
  static auto* root = new TempRoot();  // never freed: the database's files stay readable
  (void)root;
}

}  // namespace zorv::test
