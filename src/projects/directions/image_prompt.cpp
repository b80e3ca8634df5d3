#include "directions/image_prompt.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "directions/json_text.hpp"

namespace zorv::prompt {

namespace {

using nlohmann::json;

constexpr std::string_view kNegatives =
    "no dirt, no wear, no scuffs, no props, no human elements, no dramatic lighting, no "
    "wide-angle lens distortion, no text or typography";
constexpr std::string_view kEditorialTail =
    "minimal styling, sharp focus, professional studio lighting";

// A member of an object; nothing when `object` is missing or not an object.
const json* member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json* object, const char* key) {
  return s(member(object, key));
}

// The items of one line, joined by "; " as they come.
class Line {
 public:
  void bare(std::string_view item) {
    if (!items_.empty()) items_ += "; ";
    items_ += item;
  }
  void labelled(const json* section, const char* key) {
    if (auto t = text_of(section, key)) {
      if (!items_.empty()) items_ += "; ";
      items_ += key;
      items_ += ": ";
      items_ += *t;
    }
  }
  bool empty() const { return items_.empty(); }
  const std::string& items() const { return items_; }

 private:
  std::string items_;
};

void append_line(std::string& out, std::string_view label, const Line& line) {
  out += '\n';
  out += label;
  out += line.items();
}

void append_if_any(std::string& out, std::string_view label, const Line& line) {
  if (!line.empty()) append_line(out, label, line);
}

void add_palette_entry(Line& line, const json* palette, const char* key) {
  const json* entry = member(palette, key);
  if (!entry || !entry->is_object()) return;
  std::optional<std::string> name = text_of(entry, "name");
  std::optional<std::string> hex = text_of(entry, "hex");
  if (name || hex) {
    std::string_view digits = hex ? std::string_view(*hex) : std::string_view();
    digits.remove_prefix(std::min(digits.find_first_not_of('#'), digits.size()));
    std::string item = key;
    item += ' ';
    if (name) item += *name;
    item += " (#";
    item += digits;
    item += ')';
    line.bare(item);
  }
  if (auto role = text_of(entry, "role")) line.bare(*role);
}

std::string full_form(std::string_view title, const json& d) {
  const json* texture = member(&d, "texture");
  const json* subject = member(&d, "subject_direction");
  const json* composition = member(&d, "composition");
  const json* lighting = member(&d, "lighting");
  const json* environment = member(&d, "environment");
  const json* palette = member(&d, "color_palette");

  std::string out = "TASK: ";
  out += title;

  Line references;
  if (const json* locations = member(environment, "locations"); locations && locations->is_array())
    for (const json& location : *locations)
      if (auto t = s(&location)) references.bare("reference: " + *t);
  append_if_any(out, "REFERENCES: ", references);

  Line preserve;
  for (const char* key : {"capture_style", "film_stock"})
    if (auto t = text_of(texture, key)) preserve.bare(*t);
  append_if_any(out, "PRESERVE: ", preserve);

  Line subject_line;
  for (const char* key : {"wardrobe", "pose", "energy", "gesture"}) subject_line.labelled(subject, key);
  append_if_any(out, "SUBJECT/MATERIAL: ", subject_line);

  Line camera;
  for (const char* key :
       {"perspective", "framing", "aspect_ratio", "camera_motion", "subject_position", "depth"})
    camera.labelled(composition, key);
  append_if_any(out, "CAMERA: ", camera);

  Line light;
  for (const char* key : {"type", "quality", "direction"}) light.labelled(lighting, key);
  const json* temperature = member(lighting, "temperature");
  std::optional<std::string> temperature_text;
  if (temperature && temperature->is_object()) {
    std::optional<std::string> description = text_of(temperature, "description");
    std::optional<std::string> kelvin = text_of(temperature, "kelvin_range");
    if (description || kelvin) {
      temperature_text.emplace(description.value_or(""));
      if (kelvin) {
        if (description) *temperature_text += ", ";
        *temperature_text += "kelvin " + *kelvin;
      }
    }
  } else {
    temperature_text = s(temperature);
  }
  if (temperature_text) light.bare("temperature: " + *temperature_text);
  append_if_any(out, "LIGHTING: ", light);

  Line finish;
  for (const char* key : {"grain", "imperfections", "motion_character"})
    finish.labelled(texture, key);
  add_palette_entry(finish, palette, "accent");
  add_palette_entry(finish, palette, "dominant");
  append_if_any(out, "FINISH: ", finish);

  out += "\nNEGATIVES: ";
  out += kNegatives;

  Line metadata;
  if (auto motion = text_of(composition, "camera_motion")) metadata.bare(*motion);
  if (text_of(lighting, "type")) metadata.bare("studio exposure");
  metadata.bare("minimal post-processing");
  append_line(out, "METADATA: ", metadata);
  return out;
}

std::string editorial_form(std::string_view title, const json& d) {
  const json* subject = member(&d, "subject_direction");
  std::string out(title);
  auto part = [&out](std::string_view lead, const std::optional<std::string>& t) {
    if (!t) return;
    out += " + ";
    out += lead;
    out += *t;
  };
  part("wardrobe: ", text_of(subject, "wardrobe"));
  part("pose: ", text_of(subject, "pose"));
  part("clean background, ", text_of(member(&d, "environment"), "atmosphere"));
  out += " + ";
  out += kEditorialTail;
  return out;
}

}  // namespace

std::string build_prompt(std::string_view title, const nlohmann::json& direction,
                         std::string_view mode) {
  const json* inner = member(&direction, "direction");
  const json& d = inner ? *inner : direction;
  std::string_view trimmed = text::trim(title);
  std::string_view shown = trimmed.empty() ? std::string_view("Untitled generation") : trimmed;
  return mode == "editorial_fashion" ? editorial_form(shown, d) : full_form(shown, d);
}

}  // namespace zorv::prompt
