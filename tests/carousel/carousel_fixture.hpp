/*
 * Turns what a call throws into a value that tests can compare and print, and prepares the project
 * folder they work in. CarouselTest creates that folder on top of the temporary root of its base,
 * and its path helpers all point into it. Records built by slide() and deck() go to disk through
 * store(), which uses the production writer, and bytes() reads the raw result back.
 */
#pragma once
// Shared by the carousel tests: a data root per test with project "p1", the file's paths, a
// refusal's status and text, and decks written straight into carousels.json.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel/internal_assets.hpp"
#include "carousel/records.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel::testing {

struct Refusal {
  int status = 0;  // 0: not a client error
  std::string message;
  bool operator==(const Refusal&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.status << " " << r.message; }

// Status -1 means that nothing was thrown, which keeps success apart from 0, an AppError that is
// not a client error. Exceptions of other types pass through.
template <class F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    return client ? Refusal{client->status, client->text} : Refusal{0, e.message()};
  }
  return Refusal{-1, "(no error)"};
}

inline std::string not_found_text(const std::string& id) {
  return "Carousel \"" + id + "\" not found in this file \u2014 call list_carousels for the ids.";
}

class CarouselTest : public test::TempRootTest {
 protected:
  CarouselTest() { std::filesystem::create_directories(folder()); }
  // The id source outlives a test, so one set by a test is cleared here before the next begins.
  ~CarouselTest() override { set_id_source_for_testing(nullptr); }

  static std::filesystem::path folder() { return registry::project_dir_path("p1"); }
  static std::filesystem::path file() { return folder() / std::string(kCarouselsFile); }
  static std::filesystem::path assets_file() { return folder() / std::string(kInternalAssetsFile); }
  // The marker keeps a missing file apart from an empty one.
  static std::string bytes() { return std::filesystem::exists(file()) ? test::slurp(file()) : std::string("<none>"); }

  static CarouselSlide slide(const std::string& id, std::uint32_t order) {
    CarouselSlide s;
    s.id = id;
    s.order = order;
    return s;
  }
  static Carousel deck(const std::string& id, std::vector<CarouselSlide> slides = {}) {
    Carousel c;
    c.id = id;
    c.title = "Deck " + id;
    c.slides = std::move(slides);
    // Fixed times make the written bytes the same on every run.
    c.created_at = "2026-01-01T00:00:00+00:00";
    c.updated_at = "2026-01-01T00:00:00+00:00";
    return c;
  }
  static void store(const std::vector<Carousel>& decks) { test::spit(file(), write_carousels(decks)); }
};

}  // namespace zorv::carousel::testing
