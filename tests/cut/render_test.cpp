// The cut renderer against fake ffmpeg programs: the preset and file-name rules, the argument
// vector, working folder, caption script and faces ffmpeg is given, the saved result, and every
// failure leaving no temporary folder behind and nothing in the project's Assets.

#include "cut/render.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "cut/audio.hpp"
#include "cut/captions.hpp"
#include "cut/plan.hpp"
#include "store/scratch.hpp"
#include "support/file_bytes.hpp"
#include "video/video.hpp"
#include "workspace/paths.hpp"

namespace zorv::cut {
namespace {

namespace fs = std::filesystem;

// Checks the preset and file-name rules directly, then the whole render with a shell script in
// ffmpeg's place. CutRenderFake prepares project p1 with small placeholder assets and private
// temporary folders; fake installs the script, render starts the cut, and the script copies what
// it was given into record_, where the tests read it after the render's own folder is gone. The
// tests compare those records, the saved file and the returned result or error. TMPDIR, the tool
// override and the font-failure switch outlive a fixture object, so its destructor resets them.
TEST(CutPreset, PresetsAndTheirRefusal) {
  struct Case {
    std::optional<std::string> preset;
    std::string ext;  // empty: refused
    bool prores;
  };
  // Surrounding blanks and letter case do not matter, and a missing, empty or blank preset means
  // h264. Blanks inside the word do matter: " Pro Res " is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "mp4", false}, {"", "mp4", false},      {"   ", "mp4", false},
      {"h264", "mp4", false},       {" H.264\t", "mp4", false}, {"H264", "mp4", false},
      {"prores", "mov", true},      {"  ProRes ", "mov", true}, {"PRORES", "mov", true},
      {"hevc", "", false},          {" Pro Res ", "", false},   {"h265", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset.value_or("(none)"));
    auto e = encode_preset(c.preset ? std::optional<std::string_view>(*c.preset) : std::nullopt);
    if (c.ext.empty()) {
      ASSERT_FALSE(e);
      // The message quotes the preset as it was given, outer blanks included. Reading *c.preset is
      // sound here because each refused case has one.
      EXPECT_EQ(e.error(), "\"" + *c.preset + "\" is not an encode preset. Use h264 (MP4) or prores (MOV).");
      continue;
    }
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->ext, c.ext);
    EXPECT_EQ(e->prores, c.prores);
    EXPECT_EQ(e->note, c.prores ? "ProRes 422 HQ in a MOV. Interchange, not a social file."
                                : "h.264 in an MP4. Watchable delivery.");
  }
}

TEST(CutPreset, FileNames) {
  struct Case {
    std::string name, ext, expected;
  };
  // ASCII letters, digits, spaces, "-" and "_" stay, and other characters become "_". Outer spaces
  // go, runs of spaces shrink to one, and a name with nothing left becomes "cut". A tab counts as
  // a character to replace, not as a space: "  a   b\tc  " gives "a b_c". In "../../etc" the six
  // leading characters give six underscores.
  const std::vector<Case> cases = {
      {"Spring / Hero", "mp4", "Spring _ Hero cut.mp4"},
      {"sequence", "mp4", "sequence cut.mp4"},
      {"", "mp4", "cut cut.mp4"},
      {"   ", "mov", "cut cut.mov"},
      {"  a   b\tc  ", "mov", "a b_c cut.mov"},
      {"v1.2", "mp4", "v1_2 cut.mp4"},
      {"Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xac", "mp4", "Caf_ _ _ cut.mp4"},  // one "_" per character
      {"bad\xff\xfe", "mp4", "bad__ cut.mp4"},                                 // one per invalid byte
      {"keep_this-one 2", "mp4", "keep_this-one 2 cut.mp4"},
      {"../../etc", "mp4", "______etc cut.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_file_name(c.name, c.ext), c.expected);
  }
}

class CutRenderFake : public test::OrgFixture {
 protected:
  CutRenderFake() {
    arrange("o1");
    images_ = *workspace::chat_images_dir("p1");
    fs::create_directories(images_);
    // Each asset holds just its own name. That is enough because the fake never decodes it, and
    // clip supplies the duration, size and rate that a real file would have.
    for (const char* f : {"a.mov", "b.mov", "vo.wav"}) std::ofstream(images_ / f) << f;
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    // Kept apart from tmp_ and images_, so the records survive the render's cleanup and are not
    // mistaken for leftovers or new assets.
    record_ = root() / "record";
    fs::create_directories(record_);
    if (const char* t = std::getenv("TMPDIR")) previous_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~CutRenderFake() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // Without these two resets a later test in the same process would still find this fixture's
    // deleted script, or fail to write its fonts.
    video::forget_found_tool_for_test("ffmpeg");
    fail_font_writes_for_test(false);
  }

  // A fake ffmpeg that records its arguments (one a line), its working folder, the caption script
  // and the fonts folder, sets $out to its last argument, then runs `body`.
  fs::path fake(const std::string& body, mode_t mode = 0755) {
    const fs::path script = root() / "ffmpeg";
    // The stream is a temporary, so the script is flushed and closed before it can be run. The
    // empty loop "for out" walks the arguments and leaves the last one, the output path, in $out.
    // Missing fonts or captions do not stop the script, and its exit status is that of the body.
    // chmod follows each time because rewriting an existing script keeps its old mode, such as the
    // 0644 of one failure case.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (record_ / "args").native() << "'\n"
                          << "pwd > '" << (record_ / "cwd").native() << "'\n"
                          << "[ -d fonts ] && cp -r fonts '" << record_.native() << "/'\n"
                          << "cp captions.ass '" << record_.native() << "/' 2>/dev/null\n"
                          << "for out; do :; done\n"
                          << body << "\n";
    ::chmod(script.c_str(), mode);
    video::set_found_tool_for_test("ffmpeg", script);
    return script;
  }
  // Relies on no argument containing a newline, which would come back as two. When the script
  // never ran there is no file and the result is empty.
  std::vector<std::string> recorded_args() {
    std::ifstream in(record_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // An empty in or out stands for the clip's own start or end. Rate and size are the same for each
  // clip, so tests vary only the range and the sound.
  CutSource clip(const char* asset, std::optional<double> in, std::optional<double> out, double duration,
                 bool audio = true) {
    return CutSource{.node_id = std::string("n-") + asset, .asset = asset, .path = images_ / asset,
                     .in_s = in, .out_s = out, .duration_s = duration, .fps = 25, .width = 1280, .height = 720,
                     .has_audio = audio};
  }
  // Two clips (a.mov from 2 to 6 s, b.mov from its start for 3 s) over the scratch vo.wav.
  CutIntake worked_intake() {
    // 6 - 2 = 4 s of a.mov and the whole 3 s of b.mov make a cut of 7 s.
    CutIntake in;
    in.sources = {clip("a.mov", 2, 6, 10), clip("b.mov", std::nullopt, std::nullopt, 3)};
    in.scratch = ScratchSource{7.0, "n-vo", "vo.wav", images_ / "vo.wav"};
    return in;
  }
  // The preset is held by value here, so the view passed on stays valid for the whole call.
  // kGeneration is the generation the render accepts; AMovedGenerationSavesNothing passes another
  // one.
  std::expected<CutResult, AppError> render(CutIntake in, std::optional<std::string> preset = std::nullopt,
                                            const std::string& name = "Spring / Hero") {
    return render_cut_to_project("p1", name, std::move(in),
                                 preset ? std::optional<std::string_view>(*preset) : std::nullopt, kGeneration);
  }
  // What is left in $TMPDIR and in the data root's scratch area.
  std::vector<std::string> tmp_entries() {
    std::vector<std::string> out;
    for (const fs::path& dir : {tmp_, fsutil::scratch_root()})
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }

  fs::path images_, tmp_, record_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(CutRenderFake, TheWorkedArgumentVector) {
  fake("echo made > \"$out\"");
  // The plans are built here from the same intake the render gets. The test therefore pins how the
  // render puts them together, while the text of the mix filter, the cues and the notes is taken
  // from the planning functions.
  CutIntake in = worked_intake();
  auto plan = build_cut(in.sources);
  ASSERT_TRUE(plan) << plan.error();
  auto audio = plan_audio(in.scratch, {}, true, plan->length_s);
  ASSERT_TRUE(audio);
  auto captions = plan_captions(plan->clips, std::nullopt, {}, plan->length_s);
  ASSERT_TRUE(captions);

  auto r = render(in);
  ASSERT_TRUE(r) << r.error().message();

  const std::vector<std::string> args = recorded_args();
  ASSERT_FALSE(args.empty());
  // The folder's name differs from run to run, so only its place and its "cut-" prefix are
  // checked; the path itself is then reused in the expected arguments.
  const fs::path output = args.back();
  EXPECT_EQ(output.filename(), "cut.mp4");
  EXPECT_EQ(output.parent_path().parent_path(), fsutil::scratch_root());
  EXPECT_TRUE(output.parent_path().filename().string().starts_with("cut-"));
  // a.mov starts at 2 s and gets both -ss and -t, while b.mov starts at its beginning and gets
  // only -t. These options precede their -i because they limit that input. The caption filter
  // takes [outv] and gives [outc], so [outc] is the picture to map; mapping [outv] would lose the
  // captions.
  std::vector<std::string> expected = {"-y", "-hide_banner", "-loglevel", "error",
                                       "-ss", "2.000000", "-t", "4.000000", "-i", (images_ / "a.mov").string(),
                                       "-t", "3.000000", "-i", (images_ / "b.mov").string(),
                                       "-i", (images_ / "vo.wav").string(),
                                       "-filter_complex",
                                       mix_filter(*plan, *audio) +
                                           ";[outv]subtitles=captions.ass:fontsdir=fonts:charenc=UTF-8[outc]",
                                       "-map", "[outc]", "-map", "[outa]",
                                       "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                                       "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000",
                                       "-movflags", "+faststart", output.string()};
  // The filter names captions.ass and fonts by relative path, so these arguments work only if
  // ffmpeg runs in the folder that holds both, which is checked next.
  EXPECT_EQ(args, expected);
  // ffmpeg ran in the output's folder, with the script and both faces there.
  EXPECT_EQ(test::slurp(record_ / "cwd"), output.parent_path().string() + "\n");
  EXPECT_EQ(test::slurp(record_ / "captions.ass"), format_ass(captions->cues, 1280, 720));
  for (const char* face : {"Inter-Bold", "Inter-Regular"}) {
    const std::string bytes = test::slurp(record_ / "fonts" / (std::string(face) + ".ttf"));
    // The size bound catches an empty or cut-off font file.
    EXPECT_GT(bytes.size(), 100000u) << face;
    // The explicit length of 4 is needed: built from the literal alone, the string would end at
    // its first NUL and be empty.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4)) << face;
    EXPECT_NE(bytes.find(face), std::string::npos) << "the PostScript name of " << face;
  }

  // The result, saved under the cut's name; the temporary folder is gone.
  EXPECT_EQ(r->file_name, "Spring _ Hero cut.mp4");
  EXPECT_EQ(fs::path(r->path), images_ / "Spring _ Hero cut.mp4");
  EXPECT_EQ(test::slurp(images_ / "Spring _ Hero cut.mp4"), "made\n");
  // Both sides are dumped from ordered JSON, so the order of the keys is checked along with their
  // values. caption_file is null because the captions come from the edit itself and not from an
  // SRT file.
  EXPECT_EQ(to_json(*r).dump(),
            nlohmann::ordered_json({{"file_name", "Spring _ Hero cut.mp4"},
                                    {"path", r->path},
                                    {"width", 1280},
                                    {"height", 720},
                                    {"fps", 25.0},
                                    {"length_s", 7.0},
                                    {"clip_count", 2},
                                    {"audio", "scratch"},
                                    {"scratch", "vo.wav"},
                                    {"audio_note", audio->note},
                                    {"captions", "edl"},
                                    {"caption_file", nullptr},
                                    {"caption_note", captions->note},
                                    {"encode", "h264"},
                                    {"encode_note", "h.264 in an MP4. Watchable delivery."}})
                .dump());
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(CutRenderFake, StartsPresetsAndFonts) {
  struct Case {
    const char* what;
    std::optional<double> in_s;
    std::optional<std::string> preset;
    bool fonts;
    std::vector<std::string> head;  // the arguments of the first input
    std::string ext;
  };
  // A start of exactly 0 gives no -ss, just like a missing one. With a start of 0.5 and an end of
  // 3.0 the length becomes 2.5.
  const std::vector<Case> cases = {
      {"a clip at 0", 0.0, std::nullopt, true, {"-t", "3.000000", "-i"}, "mp4"},
      {"a clip at 0.5, ProRes", 0.5, " ProRes ", true, {"-ss", "0.500000", "-t", "2.500000", "-i"}, "mov"},
  };
  fake("echo made > \"$out\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that a render which never reached ffmpeg cannot pass on the
    // previous case's records.
    fs::remove_all(record_);
    fs::create_directories(record_);
    fail_font_writes_for_test(!c.fonts);
    CutIntake in;
    in.sources = {clip("a.mov", c.in_s, 3.0, 10, false)};
    // The case's text doubles as the cut's name. Both cuts land in the same images folder, and
    // different names keep either from being given a unique-name suffix.
    auto r = render(in, c.preset, c.what);
    ASSERT_TRUE(r) << r.error().message();
    const std::vector<std::string> args = recorded_args();
    // Makes sure the range compared below lies inside the recorded arguments.
    ASSERT_GT(args.size(), 4 + c.head.size());
    // The four general arguments, "-y" to "error", come first, so the first input begins at index
    // 4.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 4 + static_cast<long>(c.head.size())), c.head);
    const auto graph = std::find(args.begin(), args.end(), "-filter_complex");
    ASSERT_NE(graph, args.end());
    EXPECT_EQ(*(graph - 2), "-i") << "the clip is the only input";
    EXPECT_TRUE((graph + 1)->ends_with(c.fonts ? ";[outv]subtitles=captions.ass:fontsdir=fonts:charenc=UTF-8[outc]"
                                                : ";[outv]subtitles=captions.ass:charenc=UTF-8[outc]"))
        << *(graph + 1);
    EXPECT_EQ(fs::exists(record_ / "fonts" / "Inter-Bold.ttf"), c.fonts);
    EXPECT_EQ(fs::exists(record_ / "fonts" / "Inter-Regular.ttf"), c.fonts);
    if (c.ext == "mov") {
      const std::vector<std::string> prores = {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le",
                                               "-c:a", "pcm_s16le", "-ar", "48000", "-ac", "2"};
      // The twelve arguments just before the output path: args.end() - 1 is the path itself and is
      // left out.
      EXPECT_EQ(std::vector<std::string>(args.end() - 13, args.end() - 1), prores);
      EXPECT_EQ(r->encode, "prores");
      // The clip has no sound and the intake has no scratch track, which leaves silence.
      EXPECT_EQ(r->audio, "silence");
    }
    EXPECT_EQ(fs::path(args.back()).filename(), "cut." + c.ext);
    EXPECT_EQ(r->file_name, cut_file_name(c.what, c.ext));
    EXPECT_TRUE(tmp_entries().empty());
  }
}

TEST_F(CutRenderFake, AFaceThatCannotBeStagedFailsTheRender) {
  fake("echo made > \"$out\"");
  fail_font_writes_for_test(true);
  const auto before = test::file_tree(images_);
  auto r = render(worked_intake());
  ASSERT_FALSE(r);
  const auto* io = r.error().get<app_error::Io>();
  ASSERT_NE(io, nullptr) << r.error().message();
  EXPECT_EQ(io->os_code, EIO);
  EXPECT_NE(r.error().message().find("Inter-Bold.ttf"), std::string::npos) << r.error().message();
  // The script writes this file before anything else, so its absence shows that ffmpeg was never
  // started.
  EXPECT_FALSE(fs::exists(record_ / "args")) << "ffmpeg ran";
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(CutRenderFake, FailuresLeaveNothingBehind) {
  // Writes 65,536 times "a" and then 38,864 times "b". The expected message ends after the last
  // "a": the first 64 KiB of error output are kept and the rest is dropped.
  const std::string big = "head -c 65536 /dev/zero | tr '\\0' a >&2; head -c 38864 /dev/zero | tr '\\0' b >&2; exit 1";
  struct Case {
    const char* what;
    std::optional<std::string> body;  // none: no ffmpeg at all
    std::optional<std::string> preset;
    std::string expected;
    // For messages that end in the system's own reason: only the beginning is compared, and
    // something has to follow it.
    bool starts_with = false;
    // 0644 leaves the script without its execute bit, so it is found but cannot be started.
    mode_t mode = 0755;
    bool no_size = false;
  };
  // A render succeeds only with a zero status and a file: "exit 0" without one fails, and so does
  // a written file with status 3. Error output is trimmed before it is quoted. The hint about
  // prores_ks needs the ProRes preset; the same word in an h264 failure gets the general message.
  // The "hevc" case has no ffmpeg either, so its message shows that the preset is checked before
  // the tool is looked up.
  const std::vector<Case> cases = {
      {"ProRes without its encoder", "echo \"Unknown encoder 'prores_ks'\" >&2; exit 1", "prores",
       "This ffmpeg has no ProRes encoder. Render h264, or install an ffmpeg built with prores_ks."},
      {"an h264 failure naming prores", "echo ' prores went wrong ' >&2; exit 1", "h264",
       "ffmpeg could not write this cut: prores went wrong"},
      {"success without a file, with error output", "echo '  muxer gave up  ' >&2; exit 0", std::nullopt,
       "ffmpeg could not write this cut: muxer gave up"},
      {"success without a file, silent", "exit 0", std::nullopt, "ffmpeg could not write this cut."},
      {"a file but a failing status", "echo x > \"$out\"; exit 3", std::nullopt, "ffmpeg could not write this cut."},
      {"100 KiB of error output", big, std::nullopt, "ffmpeg could not write this cut: " + std::string(65536, 'a')},
      {"a program that cannot start", "exit 0", std::nullopt, "Couldn't start ffmpeg: ", true, 0644},
      {"no ffmpeg", std::nullopt, std::nullopt,
       "Install ffmpeg to render a cut. A poster can live without it; a render cannot."},
      {"a refused preset before ffmpeg is looked for", std::nullopt, "hevc",
       "\"hevc\" is not an encode preset. Use h264 (MP4) or prores (MOV)."},
      {"a planning failure", "echo x > \"$out\"", std::nullopt, "", false, 0755, true},
  };
  // Taken once for all cases, since none of them may change the project's Assets.
  const auto before = test::file_tree(images_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.body) fake(*c.body, c.mode);
    else video::set_found_tool_for_test("ffmpeg", std::nullopt);
    CutIntake in = worked_intake();
    std::string expected = c.expected;
    if (c.no_size) {
      // Both clips lose their size, so neither can supply one for the frame. The expected text is
      // build_cut's own error, which the render has to hand on unchanged.
      in.sources[1].width.reset();
      in.sources[1].height.reset();
      in.sources[0].width.reset();
      in.sources[0].height.reset();
      auto plan = build_cut(in.sources);
      ASSERT_FALSE(plan);
      expected = plan.error();
    }
    auto r = render(in, c.preset);
    ASSERT_FALSE(r);
    const auto* stream = r.error().get<app_error::Stream>();
    ASSERT_NE(stream, nullptr) << r.error().message();
    if (c.starts_with) {
      EXPECT_TRUE(stream->text.starts_with(expected)) << stream->text;
      EXPECT_GT(stream->text.size(), expected.size());
    } else {
      EXPECT_EQ(stream->text, expected);
    }
    EXPECT_TRUE(tmp_entries().empty());
    EXPECT_EQ(test::file_tree(images_), before);
  }
}

TEST_F(CutRenderFake, ATemporaryFolderUnderTheCacheIsNotUsed) {
  // The cut is staged in the data root's scratch area, whatever $TMPDIR says: a $TMPDIR under the
  // cache neither receives the render nor refuses it.
  const fs::path cache_tmp = root() / ".cache" / "t";
  fs::create_directories(cache_tmp);
  ::setenv("TMPDIR", cache_tmp.c_str(), 1);
  fake("echo x > \"$out\"");
  auto r = render(worked_intake());
  ASSERT_TRUE(r) << r.error().message();
  // tmp_entries looks only into tmp_ and the scratch root, so this folder needs a check of its
  // own.
  EXPECT_TRUE(fs::is_empty(cache_tmp));
  EXPECT_TRUE(fs::is_regular_file(r->path));
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(CutRenderFake, AMovedGenerationSavesNothing) {
  // This fake would write its file and succeed, so the refusal can only come from the generation,
  // which is one off the accepted value.
  fake("echo x > \"$out\"");
  const auto before = test::file_tree(images_);
  auto r = render_cut_to_project("p1", "x", worked_intake(), std::nullopt, kGeneration + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), account_boundary::kRefusal);
  EXPECT_TRUE(tmp_entries().empty());
  EXPECT_EQ(test::file_tree(images_), before);
}

}  // namespace
}  // namespace zorv::cut
