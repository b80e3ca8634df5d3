#pragma once
// The shared font database writes its carried faces under the cache root of its first caller and
// keeps them for the life of the process: tests that draw text call keep_font_root() first, so
// that root is a private one that outlives every test of the binary.

#include "support/temp_root.hpp"

namespace zorv::test {

inline void keep_font_root() {
  static auto* root = new TempRoot();  // never freed: the database's files stay readable
  (void)root;
}

}  // namespace zorv::test
