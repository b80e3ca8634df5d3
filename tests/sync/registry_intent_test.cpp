// The JSON form of one registry row as the sync journals read it.
#include "sync/registry_intent.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::sync_registry_intent {
namespace {

TEST(RegistryIntentEntityValue, FirstRowOfTheKindOrARefusal) {
  types::Registry r;
  r.orgs.push_back(types::Org{"o1", "One", "2026-01-01T00:00:00+00:00", std::nullopt});
  r.projects.push_back(types::Project{});
  r.projects.back().id = "p1";
  r.projects.back().title = "Film";
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c1";
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c1";
  r.clients.push_back(types::Client{});
  r.clients.back().id = "c2";
  r.talents.push_back(types::Talent{});
  r.talents.back().id = "o1";  // ids are per kind

  struct Case {
    const char* kind;
    const char* id;
    std::optional<nlohmann::json> value;  // nothing: no row
    const char* error;                    // else the refusal
  };
  const Case cases[] = {
      {"workspace", "o1", json::to_value(r.orgs[0]), nullptr},
      {"project", "p1", json::to_value(r.projects[0]), nullptr},
      {"client", "c2", json::to_value(r.clients[2]), nullptr},
      {"talent", "o1", json::to_value(r.talents[0]), nullptr},
      {"project", "o1", std::nullopt, nullptr},
      {"workspace", "P1", std::nullopt, nullptr},
      {"client", "c1", std::nullopt, "duplicate registry entity identity"},
      {"Client", "c2", std::nullopt, "invalid registry intent kind"},
      {"org", "o1", std::nullopt, "invalid registry intent kind"},
      // The id is checked before the kind.
      {"org", "../o1", std::nullopt, "Invalid name"},
      {"project", "", std::nullopt, "Invalid name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id);
    if (c.error) {
      try {
        (void)entity_value(r, c.kind, c.id);
        ADD_FAILURE() << "answered";
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is<app_error::Io>()) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const std::optional<nlohmann::json> got = entity_value(r, c.kind, c.id);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) EXPECT_TRUE(json::json_equal(*got, *c.value)) << got->dump();
  }
}

}  // namespace
}  // namespace zorv::sync_registry_intent
