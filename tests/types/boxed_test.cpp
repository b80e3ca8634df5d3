// Boxed<T>, the heap-held optional of the board item's rare fields: it must behave as the
// std::optional it replaced, in code and in every JSON form, and stay small.

#include "types/boxed.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "types/board_records.hpp"

namespace zorv::types {
namespace {

TEST(Boxed, BehavesAsTheOptionalItStandsFor) {
  Boxed<std::string> a;
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(a, std::nullopt);
  EXPECT_EQ(a.value_or("none"), "none");
  EXPECT_THROW((void)a.value(), std::bad_optional_access);
  a = "approved";
  EXPECT_TRUE(a);
  EXPECT_EQ(a, "approved");
  EXPECT_FALSE(a == "denied");
  EXPECT_EQ(a->size(), 8u);

  // Copies are deep; a moved-from box is empty.
  Boxed<std::string> b = a;
  *b = "denied";
  EXPECT_EQ(*a, "approved");
  Boxed<std::string> c = std::move(b);
  EXPECT_FALSE(b.has_value());  // NOLINT(bugprone-use-after-move): moved-from state is part of it
  EXPECT_EQ(c, "denied");

  // To and from std::optional, both ways and in comparisons.
  const std::optional<std::string> opt = a;
  EXPECT_EQ(opt, std::optional<std::string>("approved"));
  Boxed<std::string> d = std::optional<std::string>();
  EXPECT_FALSE(d);
  d = opt;
  EXPECT_EQ(d, opt);
  d = std::optional<std::string>();
  EXPECT_EQ(d, std::optional<std::string>());
  EXPECT_FALSE(a == std::optional<std::string>());
  EXPECT_EQ(Boxed<std::string>(), Boxed<std::string>());
  EXPECT_FALSE(Boxed<std::string>() == a);
  d.emplace(3, 'x');
  EXPECT_EQ(d, "xxx");
  d.reset();
  EXPECT_FALSE(d);
}

TEST(Boxed, BoardItemsReadAndWriteAsBefore) {
  // Absent rare fields: written as null (status, color, group_id) or left out (the others).
  BoardItem plain{.id = "a", .kind = "note", .w = 10, .h = 10};
  EXPECT_EQ(json::to_compact(plain),
            R"({"id":"a","kind":"note","src":null,"text":null,"x":0.0,"y":0.0,"w":10.0,)"
            R"("h":10.0,"z":0,"status":null,"color":null,"group_id":null,"notes":[]})");
  BoardItem full = plain;
  full.status = "review";
  full.color = "red";
  full.group_id = "g";
  full.version_group_id = "vg";
  full.agentActivity = AgentActivity{.agentName = "designer"};
  full.node = BoardNodeData{.nodeKind = "input", .inputType = "text"};
  full.presentation = BoardPresentation{.padding = 4};
  const std::string text = json::to_compact(full);
  EXPECT_EQ(text,
            R"({"id":"a","kind":"note","src":null,"text":null,"x":0.0,"y":0.0,"w":10.0,)"
            R"("h":10.0,"z":0,"status":"review","color":"red","group_id":"g","notes":[],)"
            R"("agentActivity":{"agentName":"designer"},"node":{"nodeKind":"input",)"
            R"("inputType":"text"},"version_group_id":"vg","presentation":{"padding":4.0}})");
  EXPECT_EQ(json::from_text<BoardItem>(text).value(), full);
  EXPECT_EQ(json::from_value<BoardItem>(json::to_value(full)).value(), full);
  // null reads as absent, a missing key too.
  const auto nulls = json::from_text<BoardItem>(
      R"({"id":"a","kind":"note","src":null,"text":null,"x":0,"y":0,"w":10,"h":10,"z":0,)"
      R"("status":null,"node":null,"presentation":null,"agentActivity":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_EQ(*nulls, plain);
  // A presentation is still checked on reading.
  EXPECT_FALSE(json::from_text<BoardItem>(
                   R"({"id":"a","kind":"note","src":null,"text":null,"x":0,"y":0,"w":10,)"
                   R"("h":10,"z":0,"presentation":{"padding":500}})")
                   .has_value());

  // A copied item owns its boxes.
  BoardItem copy = full;
  copy.node->label = "changed";
  EXPECT_FALSE(full.node->label.has_value());
  EXPECT_NE(copy, full);
  // The rare fields cost a pointer each while absent.
  EXPECT_LE(sizeof(BoardItem), 280u);
}

}  // namespace
}  // namespace zorv::types
