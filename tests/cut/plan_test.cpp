// The cut's timing and conform plan, and its audio plan and filter graph.

#include "cut/plan.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cut/audio.hpp"

namespace zorv::cut {
namespace {

// Checks the arithmetic of the cut without running any tool: build_cut picks spans, frame size and
// rate from the sources, plan_audio picks a mode and its note, and mix_filter turns both plans
// into an ffmpeg graph. Small builders make sources with or without measurements, and tables of
// cases compare exact numbers and exact refusal texts. The filter tests fill in their plans by
// hand, so a change in planning does not disturb them.
CutSource measured(std::string asset, double duration, std::uint32_t w = 1920, std::uint32_t h = 1080,
                   std::optional<double> fps = 25.0) {
  CutSource s;
  // The id has to be built before asset is moved from. The path below reads s.asset for the same
  // reason.
  s.node_id = "n-" + asset;
  s.asset = std::move(asset);
  s.path = "/assets/" + s.asset;
  s.duration_s = duration;
  s.width = w;
  s.height = h;
  s.fps = fps;
  return s;
}

// Leaves length, size and rate unset, as for a source that could not be probed. Only the points
// can then give it a span.
CutSource bare(std::string asset, std::optional<double> in = std::nullopt, std::optional<double> out = std::nullopt) {
  CutSource s;
  s.node_id = "n-" + asset;
  s.asset = std::move(asset);
  s.in_s = in;
  s.out_s = out;
  return s;
}

// Replaces both points, so passing nullopt clears one that was set.
CutSource with_points(CutSource s, std::optional<double> in, std::optional<double> out) {
  s.in_s = in;
  s.out_s = out;
  return s;
}

// Covers how each span is clamped, which source decides size and rate, and which refusal comes
// first when several would apply.
TEST(CutPlanTest, TimingSizeRateAndRefusals) {
  const std::string no_size =
      "No clip in this sequence has a measured frame size, so there is nothing to conform to. Install ffprobe, "
      "or render from a machine that has it.";
  const std::string no_rate =
      "No clip in this sequence has a measured frame rate, so there is nothing to conform to. Install ffprobe, "
      "or render from a machine that has it.";
  auto no_length = [](const std::string& names) {
    return "No measured length for " + names +
           ", so there is no out point to cut to. Set an out point on the block, or install ffprobe so the "
           "source's own length can be read.";
  };
  // The defaults let a refusal row stop after its error text, since the plan fields are not read
  // for it.
  struct Case {
    const char* what;
    std::vector<CutSource> sources;
    std::string error;  // empty: a plan
    std::uint32_t width = 0, height = 0;
    double fps = 0;
    std::vector<std::pair<double, double>> spans;  // start, duration
  };
  // Size and rate are each taken from the first source with a usable value: 1281x721 from b.mov is
  // rounded down to 1280x720, while the rate 30 comes from c.mov. Rates of 1000 and 0.05 are
  // passed over, but 480 is accepted. For a 10 s clip, in 12 is ignored and gives 0 to 10, out 30
  // is cut to the end and gives 2 to 10, and out 3 before in 5 is ignored and gives 5 to 10. A
  // width of 1 rounds to 0 and is refused.
  const std::vector<Case> cases = {
      {"no sources", {}, "A cut needs at least one video block; this Look has none."},
      {"odd size", {measured("a.mov", 10, 1921, 1081)}, "", 1920, 1080, 25, {{0, 10}}},
      {"size and rate from different sources",
       {bare("u.mov", 0, 3), measured("b.mov", 4, 1281, 721, std::nullopt), measured("c.mov", 4, 640, 360, 30)},
       "", 1280, 720, 30, {{0, 3}, {0, 4}, {0, 4}}},
      {"a rate outside the range is passed over",
       {measured("a.mov", 2, 640, 360, 1000), measured("b.mov", 2, 640, 360, 0.05), measured("c.mov", 2, 32, 32, 480)},
       "", 640, 360, 480, {{0, 2}, {0, 2}, {0, 2}}},
      {"a 1-pixel source", {measured("clip.mov", 5, 1, 720)},
       "clip.mov is smaller than 2\u00d72 after rounding to an even frame. A cut cannot be that small."},
      {"in past the end", {with_points(measured("a.mov", 10), 12, std::nullopt)}, "", 1920, 1080, 25, {{0, 10}}},
      {"out past the end", {with_points(measured("a.mov", 10), 2, 30)}, "", 1920, 1080, 25, {{2, 8}}},
      {"out before in", {with_points(measured("a.mov", 10), 5, 3)}, "", 1920, 1080, 25, {{5, 5}}},
      {"in and out inside", {with_points(measured("a.mov", 10), 2.5, 4)}, "", 1920, 1080, 25, {{2.5, 1.5}}},
      {"zero points read as unset", {with_points(measured("a.mov", 10), 0, 0)}, "", 1920, 1080, 25, {{0, 10}}},
      {"no probe data but points: a span, then no size", {bare("a.mov", 2, 12)}, no_size},
      {"no probe data and no out point", {bare("a.mov"), bare("b.mov")}, no_length("a.mov, b.mov")},
      {"five without an end",
       {bare("a"), bare("b"), bare("c"), bare("d"), bare("e"), measured("f", 1)}, no_length("a, b, c and 2 more")},
      {"no rate anywhere", {measured("a.mov", 2, 640, 360, std::nullopt)}, no_rate},
      {"an infinite length is unusable", {measured("a.mov", std::numeric_limits<double>::infinity())},
       no_length("a.mov")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = build_cut(c.sources);
    // A refusal has no plan to inspect, so the row ends here. The row with points 2 and 12 but no
    // probe data shows the order of checks: its length is settled, and the missing size is what
    // gets reported.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->width, c.width);
    EXPECT_EQ(plan->height, c.height);
    EXPECT_EQ(plan->fps, c.fps);
    ASSERT_EQ(plan->clips.size(), c.spans.size());
    double sum = 0;
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_EQ(plan->clips[i].start_s, c.spans[i].first) << i;
      EXPECT_EQ(plan->clips[i].duration_s, c.spans[i].second) << i;
      EXPECT_EQ(plan->clips[i].asset, c.sources[i].asset);
      sum += c.spans[i].second;
    }
    // Exact equality works because these seconds and their sums are exact in binary.
    EXPECT_EQ(plan->length_s, sum);
  }
}

// The total is 2.5 + 4 + 1.25 = 7.75. The third source leaves has_audio unset, which must not be
// taken as sound, or the graph would read an audio stream that may not exist.
TEST(CutPlanTest, LengthIsTheSumAndSoundOnlyWhenMeasured) {
  std::vector<CutSource> s = {measured("a", 2.5), measured("b", 4), measured("c", 1.25)};
  s[0].has_audio = true;
  s[1].has_audio = false;
  auto plan = build_cut(s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->length_s, 7.75);
  EXPECT_TRUE(plan->clips[0].has_audio);
  EXPECT_FALSE(plan->clips[1].has_audio);
  EXPECT_FALSE(plan->clips[2].has_audio) << "not reported counts as silent";
}

// A scratch track takes precedence over clip sound, as the first row shows. Without one, the
// clips' sound decides between Clips and Silence.
TEST(CutAudioTest, NotesAndModes) {
  const std::string clip_note =
      "Clip audio, trimmed with picture. Clips without an audio stream get silence of their measured length. "
      "Stills are not in this mix.";
  auto scratch = [](std::optional<double> d) {
    return ScratchSource{d, "vo", "vo.wav", "/assets/vo.wav"};
  };
  struct Case {
    const char* what;
    std::optional<ScratchSource> scratch;
    std::vector<std::string> extra;
    bool any_clip_audio;
    double length;
    std::string note;  // or the refusal
    AudioMode mode;
    bool ok = true;
  };
  // The note follows from comparing the scratch with the picture: 30 against 12.5 is trimmed, 10
  // against 12 is padded, and 12.00005 against 12 counts as equal. A scratch of unknown or zero
  // length is refused even when the clips have sound, so there is no quiet fallback to Clips.
  // Clips and Silence share one note, and just the mode tells them apart.
  const std::vector<Case> cases = {
      {"trimmed", scratch(30), {}, true, 12.5, "Scratch vo.wav trimmed to picture (12.5s).", AudioMode::Scratch},
      {"padded", scratch(10), {}, false, 12, "Scratch vo.wav padded with silence to picture (12s).", AudioMode::Scratch},
      {"inside the tolerance", scratch(12.00005), {}, false, 12, "Scratch vo.wav laid from the start of picture.",
       AudioMode::Scratch},
      {"unmeasured scratch", scratch(std::nullopt), {}, true, 12,
       "No measured length for vo.wav, so the scratch cannot be laid to picture. Install ffprobe so the source's "
       "own length can be read.",
       AudioMode::Scratch, false},
      {"zero-length scratch", scratch(0), {}, true, 12,
       "No measured length for vo.wav, so the scratch cannot be laid to picture. Install ffprobe so the source's "
       "own length can be read.",
       AudioMode::Scratch, false},
      {"extra audio", scratch(12), {"b.mp3"}, false, 12,
       "Scratch vo.wav laid from the start of picture. Extra audio not mixed: b.mp3.", AudioMode::Scratch},
      {"clip sound", std::nullopt, {}, true, 5, clip_note, AudioMode::Clips},
      {"silence, same note", std::nullopt, {"a", "b", "c", "d"}, false, 5,
       clip_note + " Extra audio not mixed: a, b, c and 1 more.", AudioMode::Silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_audio(c.scratch, c.extra, c.any_clip_audio, c.length);
    // The mode in a refusal row merely fills the field and is not compared.
    if (!c.ok) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.note);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->note, c.note);
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(plan->extra_audio, c.extra);
    EXPECT_EQ(plan->scratch.has_value(), c.scratch.has_value());
  }
  EXPECT_EQ(audio_mode_text(AudioMode::Scratch), "scratch");
  EXPECT_EQ(audio_mode_text(AudioMode::Clips), "clips");
  EXPECT_EQ(audio_mode_text(AudioMode::Silence), "silence");
}

// One clip has sound and one has none, so the Clips graph must take both routes. The length is set
// by hand and has to stay the sum, 4.25 + 2 = 6.25, because the other two modes use it for their
// single audio track.
CutPlan two_clips() {
  CutPlan plan;
  plan.width = 1920;
  plan.height = 1080;
  plan.fps = 25;
  plan.clips = {CutClip{"a", "a.mov", "/a.mov", 0, 4.25, true}, CutClip{"b", "b.mov", "/b.mov", 0, 2, false}};
  plan.length_s = 6.25;
  return plan;
}

TEST(CutAudioTest, FilterGraphsOfTheThreeModes) {
  const std::string v0 =
      "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
      "fps=25,format=yuv420p,setpts=PTS-STARTPTS[v0]";
  const std::string v1 =
      "[1:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
      "fps=25,format=yuv420p,setpts=PTS-STARTPTS[v1]";
  // Every audio branch ends up in this one format, since concat needs its segments to match.
  const std::string af = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
  const CutPlan plan = two_clips();

  // Concat needs a video and an audio pad for each segment, in the order v0, a0, v1, a1. The
  // silent clip therefore gets 2 s of generated silence. For the other, atrim caps the sound at
  // 4.25 s and apad fills it up to that length, so the sound of the next clip starts with its
  // picture.
  CutAudioPlan clips;
  clips.mode = AudioMode::Clips;
  EXPECT_EQ(mix_filter(plan, clips),
            v0 + ";" + v1 + ";[0:a]" + af + ",atrim=0:4.250000,asetpts=PTS-STARTPTS,apad=whole_dur=4.250000[a0];" +
                "anullsrc=r=48000:cl=stereo:d=2.000000," + af + "[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]");

  // The clips are joined without sound (a=0) and the scratch is laid over the whole 6.25 s. Its
  // input number is the clip count, 2, so it must be the last -i on the command line.
  CutAudioPlan scratch;
  scratch.mode = AudioMode::Scratch;
  EXPECT_EQ(mix_filter(plan, scratch),
            v0 + ";" + v1 + ";[v0][v1]concat=n=2:v=1:a=0[outv];[2:a]" + af +
                ",atrim=0:6.250000,asetpts=PTS-STARTPTS,apad=whole_dur=6.250000[outa]");

  // The mode is left at its default, which has to give the silent graph.
  CutAudioPlan silence;
  EXPECT_EQ(mix_filter(plan, silence), v0 + ";" + v1 + ";[v0][v1]concat=n=2:v=1:a=0[outv];anullsrc=r=48000:cl=stereo:d=6.250000," + af + "[outa]");
}

// Two formats serve different parts of the graph: seconds are written with six fixed decimals, as
// in 4.250000, and the rate in its shortest form, as in fps=25. The short form keeps enough digits
// to recover the value and avoids exponents, so 1e-7 becomes 0.0000001 where six decimals round it
// to zero.
TEST(CutAudioTest, NumberTexts) {
  EXPECT_EQ(six_decimals(4.25), "4.250000");
  EXPECT_EQ(six_decimals(2), "2.000000");
  EXPECT_EQ(six_decimals(1.0 / 3), "0.333333");
  EXPECT_EQ(six_decimals(1e-7), "0.000000");
  EXPECT_EQ(plain_number(4.25), "4.25");
  EXPECT_EQ(plain_number(2), "2");
  EXPECT_EQ(plain_number(25.0), "25");
  EXPECT_EQ(plain_number(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(plain_number(29.97), "29.97");
  EXPECT_EQ(plain_number(30000.0 / 1001), "29.97002997002997");
  EXPECT_EQ(plain_number(1e-7), "0.0000001");
  EXPECT_EQ(plain_number(7.75), "7.75");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace zorv::cut
