// The image prompt of a look: the nine-line full form, the one-line editorial form, and how
// partial or oddly typed directions are passed over.
#include "directions/image_prompt.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::prompt {
namespace {

using nlohmann::json;

const std::string kNegatives =
    "NEGATIVES: no dirt, no wear, no scuffs, no props, no human elements, no dramatic lighting, "
    "no wide-angle lens distortion, no text or typography";
const std::string kEditorialTail = "minimal styling, sharp focus, professional studio lighting";

json full_direction() {
  return json::parse(R"({
    "environment": {"locations": ["sunlit loft", "concrete rooftop"], "atmosphere": "calm",
                    "time_of_day": "late afternoon"},
    "texture": {"capture_style": "handheld candid", "film_stock": "fine-grain colour negative",
                "grain": "fine", "imperfections": "slight halation", "motion_character": "frozen"},
    "subject_direction": {"wardrobe": "linen suit", "pose": "relaxed lean",
                          "energy": "quiet confidence", "gesture": "hand in pocket"},
    "composition": {"perspective": "eye level", "framing": "medium close-up", "aspect_ratio": "4:5",
                    "camera_motion": "static", "subject_position": "left third", "depth": "shallow"},
    "lighting": {"type": "window light", "quality": "soft", "direction": "side-lit",
                 "temperature": {"description": "warm afternoon", "kelvin_range": "4500-5200"}},
    "color_palette": {"accent": {"name": "Brick", "hex": "#B7410E", "role": "wardrobe accents"},
                      "dominant": {"name": "Sand", "hex": "#D8C3A5", "role": "backgrounds"}},
    "reference_artists": ["Someone"]})");
}

const std::string kFullPrompt =
    "TASK: Spring portrait\n"
    "REFERENCES: reference: sunlit loft; reference: concrete rooftop\n"
    "PRESERVE: handheld candid; fine-grain colour negative\n"
    "SUBJECT/MATERIAL: wardrobe: linen suit; pose: relaxed lean; energy: quiet confidence; "
    "gesture: hand in pocket\n"
    "CAMERA: perspective: eye level; framing: medium close-up; aspect_ratio: 4:5; camera_motion: "
    "static; subject_position: left third; depth: shallow\n"
    "LIGHTING: type: window light; quality: soft; direction: side-lit; temperature: warm "
    "afternoon, kelvin 4500-5200\n"
    "FINISH: grain: fine; imperfections: slight halation; motion_character: frozen; accent Brick "
    "(#B7410E); wardrobe accents; dominant Sand (#D8C3A5); backgrounds\n" +
    kNegatives + "\nMETADATA: static; studio exposure; minimal post-processing";

TEST(ImagePromptTest, FullAndEditorialFormsOfACompleteLook) {
  EXPECT_EQ(build_prompt("  Spring portrait \n", full_direction(), "full_9_step"), kFullPrompt);
  // A whole look record stands for its direction; any mode but the exact editorial one is full.
  json look = {{"name", "x"}, {"direction", full_direction()}, {"mode", "editorial_fashion"}};
  EXPECT_EQ(build_prompt("Spring portrait", look, "Editorial_Fashion"), kFullPrompt);
  EXPECT_EQ(build_prompt("Spring portrait", full_direction(), "editorial_fashion"),
            "Spring portrait + wardrobe: linen suit + pose: relaxed lean + clean background, calm + " +
                kEditorialTail);
  EXPECT_EQ(build_prompt("", json::object(), "editorial_fashion"),
            "Untitled generation + " + kEditorialTail);
}

TEST(ImagePromptTest, PartialAndOddlyTypedDirections) {
  const std::string task = "TASK: T\n";
  const std::string meta = "\nMETADATA: minimal post-processing";
  const struct {
    const char* direction;
    std::string prompt;
  } cases[] = {
      {R"({})", task + kNegatives + meta},
      {R"(null)", task + kNegatives + meta},
      {R"({"lighting":"bright","texture":[1],"composition":7})", task + kNegatives + meta},
      {R"({"lighting":{"temperature":{"kelvin_range":5600}}})",
       task + "LIGHTING: temperature: kelvin 5600\n" + kNegatives + meta},
      {R"({"lighting":{"temperature":{"description":"warm","kelvin_range":5600.0}}})",
       task + "LIGHTING: temperature: warm, kelvin 5600.0\n" + kNegatives + meta},
      {R"({"lighting":{"temperature":"warm"}})",
       task + "LIGHTING: temperature: warm\n" + kNegatives + meta},
      {R"({"lighting":{"temperature":{}}})", task + kNegatives + meta},
      {R"({"lighting":{"type":"flash","quality":true,"direction":null}})",
       task + "LIGHTING: type: flash\n" + kNegatives +
           "\nMETADATA: studio exposure; minimal post-processing"},
      {R"({"lighting":{"type":""}})", task + kNegatives + meta},
      {R"({"texture":{"grain":"  ","film_stock":""}})",
       task + "FINISH: grain:   \n" + kNegatives + meta},
      {R"({"color_palette":{"accent":{"role":"trim"}}})",
       task + "FINISH: trim\n" + kNegatives + meta},
      {R"({"color_palette":{"accent":{"hex":"AABBCC"},"dominant":{"name":"Sand","hex":"##AABBCC"}}})",
       task + "FINISH: accent  (#AABBCC); dominant Sand (#AABBCC)\n" + kNegatives + meta},
      {R"({"color_palette":{"accent":{"name":"Brick"},"dominant":{"hex":"###"}}})",
       task + "FINISH: accent Brick (#); dominant  (#)\n" + kNegatives + meta},
      {R"({"color_palette":{"accent":["Brick","#B7410E","r"],"dominant":"Sand"}})",
       task + kNegatives + meta},
      {R"({"environment":{"locations":"pier"}})", task + kNegatives + meta},
      {R"({"environment":{"locations":[{"a":1},"",null]}})", task + kNegatives + meta},
      {R"({"environment":{"locations":[12,"pier",false]}})",
       task + "REFERENCES: reference: 12; reference: pier\n" + kNegatives + meta},
      {R"({"composition":{"camera_motion":"dolly"}})",
       task + "CAMERA: camera_motion: dolly\n" + kNegatives +
           "\nMETADATA: dolly; minimal post-processing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    EXPECT_EQ(build_prompt(" T ", json::parse(c.direction), "full_9_step"), c.prompt);
  }
  EXPECT_EQ(build_prompt(" \t\xE2\x80\x83", json::object(), "full_9_step"),
            "TASK: Untitled generation\n" + kNegatives + meta);
}

}  // namespace
}  // namespace zorv::prompt
