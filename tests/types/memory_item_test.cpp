#include "types/memory_item.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace zorv::types {
namespace {

const char* kLine =
    R"({"id":"5f0c6a52-8a5e-4d7e-9a38-0c0c2b8a4f11","client_id":"c1","project_id":"p1","kind":"tone",)"
    R"("text":"Warm light","source_chat_id":null,"created_at":"2026-01-01T10:00:00+00:00"})";

TEST(MemoryItemLine, SourceIsOptionalProjectIsNot) {
  // Without source_chat_id: read as absent, written back as null.
  const MemoryItem item = zorv::json::from_text_or_throw<MemoryItem>(
      R"({"id":"i","client_id":"c","project_id":"","kind":"k","text":"t","created_at":"x","extra":[1]})");
  EXPECT_FALSE(item.source_chat_id);
  EXPECT_EQ(zorv::json::to_compact(item),
            R"({"id":"i","client_id":"c","project_id":"","kind":"k","text":"t","source_chat_id":null,"created_at":"x"})");
  EXPECT_EQ(zorv::json::to_compact(zorv::json::from_text_or_throw<MemoryItem>(kLine)), kLine);

  for (const char* bad : {
           R"({"id":"i","client_id":"c","kind":"k","text":"t","created_at":"x"})",
           R"({"id":"i","client_id":"c","project_id":null,"kind":"k","text":"t","created_at":"x"})",
           R"({"id":"i","client_id":"c","project_id":"","kind":"k","text":"t","source_chat_id":5,"created_at":"x"})",
       }) {
    EXPECT_FALSE(zorv::json::from_text<MemoryItem>(bad)) << bad;
  }
}

TEST(MemoryItemLine, OneValuePerLine) {
  // Two objects on a line, or anything after the object, make the line unreadable.
  EXPECT_FALSE(zorv::json::from_text<MemoryItem>(std::string(kLine) + kLine));
  EXPECT_FALSE(zorv::json::from_text<MemoryItem>(std::string(kLine) + " x"));
  EXPECT_TRUE(zorv::json::from_text<MemoryItem>(std::string(kLine) + "\r"));
  // The array form needs all seven values, null allowed only for the source.
  EXPECT_FALSE(zorv::json::from_text_or_throw<MemoryItem>(R"(["i","c","","k","t",null,"x"])").source_chat_id);
  EXPECT_FALSE(zorv::json::from_text<MemoryItem>(R"(["i","c","","k","t",null])"));
  EXPECT_FALSE(zorv::json::from_text<MemoryItem>(R"(["i","c",null,"k","t",null,"x"])"));
}

}  // namespace
}  // namespace zorv::types
