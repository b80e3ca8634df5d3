// Long work killed at every point leaves nothing behind once the next start has run: after each
// crash the start-up steps of the application run on the data root (the leftover sweep before the
// first answer, then the background upkeep), and then the data root, the system temporary folder
// and the user's destination folder hold nothing that a clean run of the same work would not
// have left, while the user's own files there (some named like our temporaries) stay as they were.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "app/startup.hpp"
#include "carousel/store.hpp"
#include "carousel_templates/pack_import.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/render_pack.hpp"
#include "core/cancel.hpp"
#include "cut/render.hpp"
#include "delivery/delivery_export.hpp"
#include "delivery/stored_zip.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "looks/carousel_export.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "support/quiet_fork.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"
#include "video/derivatives.hpp"
#include "video/video.hpp"
#include "workspace/paths.hpp"

namespace zorv::app {
namespace leftovers_crash_test {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;

void write_tool(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// `p` below `dir` as "<label>/<relative path>", with the ids that differ between runs (a UUID, a
// look's eight hex digits) written as "<id>" where `mask_ids`.
std::string entry_name(const fs::path& dir, const std::string& label, const fs::path& p, bool mask_ids) {
  static const std::regex ids("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\\b[0-9a-f]{8}\\b");
  const std::string relative = fs::relative(p, dir).string();
  return label + "/" + (mask_ids ? std::regex_replace(relative, ids, "<id>") : relative);
}

// The user's own files in the destination folder before the work: an earlier delivery under a
// name the work delivers again, and two named like the temporaries a delivery makes there.
const std::vector<std::pair<std::string, std::string>>& users_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"DSC1.NEF", "an earlier delivery"},
      {".tmpUSER01", "the user's notes"},
      {".zorv-delivery-0d6b1f0e-8a4c-4e6a-9f3b-2c1d5e7a9b40.partial", "the user's draft"},
  };
  return files;
}

constexpr std::string_view kReplacement = "a file the user put there since";

// Every entry below `dir`, deepest first.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) all.push_back(it->path());
  std::sort(all.rbegin(), all.rend());
  return all;
}

// One piece of long work: what it needs (made once), and the work itself.
struct Case {
  std::string name;
  std::function<void(const fs::path& work)> prepare;
  std::function<void(const fs::path& work)> operation;
  // Named points to die at; none: every durable step of the operation.
  std::vector<std::string> points;
};

class LeftoversAfterACrash : public test::OrgFixture {
 protected:
  void SetUp() override {
    arrange("o1");
    fs::create_directories(workspace::project_dir_path("p1"));
    tmpdir_.emplace("TMPDIR", temp_.path().string());
  }
  void TearDown() override {
    tmpdir_.reset();
    video::forget_found_tool_for_test("ffmpeg");
    video::forget_found_tool_for_test("ffprobe");
  }

  // What the next start does about leftovers: the sweep before the first answer, then the
  // background upkeep, which counts what is older than the start (less a slack for the file
  // clock) as left by an earlier process: this start comes a minute after the crash.
  void next_start() const {
    StartupHooks hooks;
    add_area_hooks(hooks);
    hooks.sweep_store_leftovers();
    hooks.background_upkeep(CancelToken{}, std::chrono::system_clock::now() + std::chrono::minutes(1));
  }
  struct Place {
    fs::path dir;
    std::string label;
    bool mask_ids;  // the destination's names are the user's, compared as they are
  };
  std::vector<Place> places() const {
    return {{root(), "root", true}, {temp_.path(), "tmp", true}, {dest_.path(), "dest", false}};
  }
  Paths snapshot() const {
    Paths out;
    for (const auto& [dir, label, mask] : places())
      for (const fs::path& p : entries(dir)) out.insert(entry_name(dir, label, p, mask));
    return out;
  }
  // Removes every entry that `prepare` did not make, and puts the user's files back as they were.
  void reset(const Paths& prepared) const {
    std::error_code ec;
    for (const auto& [dir, label, mask] : places())
      for (const fs::path& p : entries(dir))
        if (!prepared.contains(entry_name(dir, label, p, mask))) fs::remove_all(p, ec);
    for (const auto& [name, bytes] : users_files()) test::spit(dest_.path() / name, bytes);
  }
  // Every other crash: each temporary that the crash left in the destination folder is replaced by
  // a file of the user's own under the same name (another inode), before the next start.
  void replace_leftover_temporaries() {
    if (++crashes_ % 2 == 0) return;
    for (const auto& e : fs::directory_iterator(dest_.path())) {
      const std::string name = e.path().filename().string();
      const bool users = std::any_of(users_files().begin(), users_files().end(),
                                     [&](const auto& f) { return f.first == name; });
      if (!name.starts_with(".") || users) continue;
      test::spit(dest_.path() / ("mine-" + name), kReplacement);
      fs::rename(dest_.path() / ("mine-" + name), e.path());
      replaced_.insert(entry_name(dest_.path(), "dest", e.path(), false));
    }
  }

  void sweep(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path work = workdir_.path() / c.name;
    fs::create_directories(work);
    fs::remove_all(dest_.path());
    fs::create_directories(dest_.path());
    for (const auto& [name, bytes] : users_files()) test::spit(dest_.path() / name, bytes);
    c.prepare(work);
    const Paths prepared = snapshot();
    // A clean run, in a child as the crashed runs are (no cache of this process fills), and what
    // the next start leaves of it.
    const pid_t child = zorv::test::quiet_fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        c.operation(work);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the clean run failed";
    next_start();
    const Paths clean = snapshot();
    reset(prepared);

    test::CrashSweep s;
    s.setup = [&] {
      reset(prepared);
      replaced_.clear();
    };
    s.operation = [&] { c.operation(work); };
    s.recover = [&](const test::CrashPoint&) {
      replace_leftover_temporaries();
      next_start();
    };
    s.check = [&](const test::CrashPoint& at) {
      const std::string where = at.point.empty() ? "step " + std::to_string(at.step) : at.point;
      for (const std::string& p : snapshot())
        EXPECT_TRUE(clean.contains(p) || prepared.contains(p) || replaced_.contains(p))
            << p << " left after a crash at " << where;
      for (const auto& [name, bytes] : users_files())
        EXPECT_EQ(test::slurp(dest_.path() / name), bytes) << name << " after a crash at " << where;
      for (const std::string& p : replaced_)
        EXPECT_EQ(test::slurp(dest_.path() / p.substr(5)), kReplacement) << p << " after a crash at " << where;
    };
    if (c.points.empty()) {
      EXPECT_GT(test::run_crash_sweep(s), 1u);
    } else {
      for (const std::string& point : c.points) EXPECT_TRUE(test::run_crash_at_point(s, point));
    }
  }

  zorv::testing::TempDir temp_;
  zorv::testing::TempDir workdir_;
  zorv::testing::TempDir dest_;  // the folder the user chose for a delivery
  std::set<std::string> replaced_;
  std::uint64_t crashes_ = 0;
  std::optional<test::ScopedVar> tmpdir_;
};

// A fake ffmpeg that writes its last argument after a moment; a fake ffprobe with a duration.
void fake_ffmpeg(const fs::path& work) {
  write_tool(work / "ffmpeg", "for last; do :; done\nsleep 0.05\nprintf 'frame' > \"$last\"");
  write_tool(work / "ffprobe", "echo '{\"format\":{\"duration\":\"10.000000\"}}'");
  video::set_found_tool_for_test("ffmpeg", work / "ffmpeg");
  video::set_found_tool_for_test("ffprobe", work / "ffprobe");
}

// A pack "<pack_id>" with one page "cover" holding one line of text in the pack's font.
void write_text_pack(const fs::path& dir, const std::string& pack_id) {
  namespace ct = carousel_templates::testing;
  ct::FixturePage page{"cover", std::string(ct::kSvgOpen) + R"(viewBox="0 0 810 1012.5">)" +
                                    ct::one_line_text("title", "Hello") + "</svg>"};
  page.text_slots = nlohmann::json::array({ct::one_line_slot("title", "Hello")});
  ct::write_pack(dir, pack_id, {page});
}

// A PNG written by Pillow: the image library must not start its threads in this process, whose
// forked children run the work.
void write_png(const fs::path& p) {
  fs::create_directories(p.parent_path());
  (void)test::python_oracle("import sys\nfrom PIL import Image\nImage.new('RGB', (12, 8), (200, 30, 30)).save(sys.stdin.read())",
                            p.string());
}

// A fake ffmpeg that writes its last argument (the cut) in the folder it runs in.
void fake_cut_ffmpeg(const fs::path& work) {
  write_tool(work / "ffmpeg", "for out; do :; done\n[ -f captions.ass ] && [ -d fonts ] || exit 3\necho cut > \"$out\"");
  video::set_found_tool_for_test("ffmpeg", work / "ffmpeg");
}

TEST_F(LeftoversAfterACrash, EveryKillPointLeavesOnlyWhatACleanRunLeaves) {
  // The work runs in forked children, and some of it draws with the image library: a test that ran
  // earlier in this process may have started the library's threads, which a forked child lacks
  // (its first call would wait for them for good). The sweep then runs in a fresh process.
  if (!std::getenv("ZORV_LEFTOVERS_SWEEP_HERE")) {
    process::Options o;
    o.args = {"--gtest_filter=LeftoversAfterACrash.EveryKillPointLeavesOnlyWhatACleanRunLeaves"};
    o.env = {{"ZORV_LEFTOVERS_SWEEP_HERE", "1"}};
    o.timeout = std::chrono::minutes(10);
    const auto r = process::run("/proc/self/exe", o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->out.substr(r->out.size() > 20000 ? r->out.size() - 20000 : 0) << r->err;
    return;
  }
  const nlohmann::json direction = nlohmann::json::parse(R"({"lighting":{"quality":"soft"}})");
  // A delivery of a raw file (several copy chunks, onto a name the user's folder holds already), a
  // video and a PNG delivered unchanged: copies only, no image library in the forked children.
  const auto delivery_sources = [](const fs::path&) {
    const fs::path images = workspace::workspace_dir_path("p1") / "images";
    std::string raw(3 * (std::size_t{1} << 20) + 17, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 131) >> 7);
    test::spit(images / "DSC1.NEF", raw);
    test::spit(images / "clip.mov", std::string(std::size_t{1} << 20, 'm'));
    write_png(images / "still.png");
  };
  const std::vector<std::string> delivered = {"DSC1.NEF", "clip.mov", "still.png"};
  delivery::DeliveryPreset preset;
  preset.format = "png";
  const std::vector<Case> cases = {
      // Each file written under a hidden name in the user's folder, recorded before it exists.
      {"folder delivery", delivery_sources,
       [&](const fs::path&) {
         if (delivery::export_delivery("p1", delivered, preset, dest_.path()).size() != 3)
           throw AppError::config("not every file delivered");
       },
       {}},
      // Staged in the scratch area, then archived into a hidden temporary beside the user's files.
      {"ZIP delivery", delivery_sources,
       [&](const fs::path&) {
         if (delivery::export_delivery_zip("p1", delivered, preset, dest_.path(), "Spring").filename() != "Spring.zip")
           throw AppError::config("the archive has another name");
       },
       {}},
      {"look save", [](const fs::path&) {},
       [&](const fs::path&) { (void)directions_store::save_direction_full("p1", "Dusk", "brief", direction, std::nullopt); },
       {}},
      // Staged in the scratch area, its fonts verified through a font database of their own.
      {"pack import", [](const fs::path& work) { write_text_pack(work / "pack", "imported"); },
       [](const fs::path& work) {
         if (auto imported = carousel_templates::import_pack((work / "pack").string()); !imported)
           throw imported.error();
       },
       {}},
      // Writes nothing but the copies of the pack's faces for its font database.
      {"slide render", [](const fs::path&) { write_text_pack(carousel_templates::root() / "shown", "shown"); },
       [](const fs::path&) {
         const auto selection = json::from_value_or_throw<carousel_templates::Selection>(
             {{"pack_id", "shown"}, {"page_id", "cover"}});
         if (auto frames = carousel_templates::render_scaled(selection, std::nullopt, 0.125F); !frames)
           throw frames.error();
       },
       {"template_render.fonts_ready"}},
      // Staged in the scratch area with its caption script and faces, then filed into the project.
      {"cut render with captions",
       [](const fs::path& work) {
         fake_cut_ffmpeg(work);
         const fs::path images = *workspace::chat_images_dir("p1");
         fs::create_directories(images);
         for (const char* f : {"a.mov", "b.mov"}) std::ofstream(images / f) << f;
       },
       [](const fs::path&) {
         const fs::path images = *workspace::chat_images_dir("p1");
         const auto clip = [&](const char* asset, double duration) {
           return cut::CutSource{.node_id = std::string("n-") + asset, .asset = asset, .path = images / asset,
                                 .in_s = std::nullopt, .out_s = std::nullopt, .duration_s = duration, .fps = 25,
                                 .width = 1280, .height = 720, .has_audio = true};
         };
         cut::CutIntake intake;
         intake.sources = {clip("a.mov", 4), clip("b.mov", 3)};
         auto made = cut::render_cut_to_project("p1", "Spring", std::move(intake), std::nullopt, kGeneration);
         if (!made) throw made.error();
         if (made->captions != "edl") throw AppError::config("no captions: " + made->captions);
       },
       {}},
      // A new folder under the project's exports, its frames written one by one.
      {"carousel export",
       [](const fs::path&) {
         const fs::path images = registry::project_dir_path("p1") / "images";
         write_png(images / "one.png");
         write_png(images / "two.png");
         carousel::Carousel deck;
         deck.id = "d1";
         deck.title = "Deck";
         for (const auto& [id, asset] : {std::pair{"s1", "one.png"}, std::pair{"s2", "two.png"}}) {
           carousel::CarouselSlide slide;
           slide.id = id;
           slide.order = deck.slides.size();
           slide.kind = "image";
           slide.asset_filename = asset;
           deck.slides.push_back(slide);
         }
         deck.created_at = deck.updated_at = "2026-03-01T09:30:12.345678+00:00";
         const std::lock_guard<std::mutex> held(carousel::write_lock());
         carousel::save("p1", {deck});
       },
       [](const fs::path&) { (void)looks::h_export_carousel({{"fileId", "p1"}, {"carousel_id", "d1"}}); },
       {}},
      {"poster",
       [](const fs::path& work) {
         fake_ffmpeg(work);
         std::ofstream(work / "clip.mov") << "video";
       },
       [](const fs::path& work) {
         if (auto made = video::poster_path(work / "clip.mov"); !made) throw made.error();
       },
       {"video.derivative_made"}},
      {"proxy",
       [](const fs::path& work) {
         fake_ffmpeg(work);
         std::ofstream(work / "big.mov") << "video";
         fs::resize_file(work / "big.mov", video::kProxyMinSourceBytes + 1);
       },
       [](const fs::path& work) {
         auto made = video::proxy_path(work / "big.mov");
         if (!made) throw made.error();
         if (!*made) throw AppError::config("no proxy made");
       },
       {"video.derivative_made"}},
  };
  for (const Case& c : cases) sweep(c);
}

}  // namespace
}  // namespace leftovers_crash_test
}  // namespace zorv::app
