/*
 * Tests how an entity id, which may name a client or a talent, is tied to one organisation, and
 * how a row that was deleted and created again is told apart from the first. The fixture seeds a
 * registry on disk; the guards read it and return the organisation with the creation stamp, or
 * throw. The refusal helper turns a throw into a plain value, so that kind, status and text are
 * compared in one step. A second fixture starts without those rows and checks the lookup that has
 * no expected organisation, through both of its entry points.
 */
#include "registry/brain_entities.hpp"

#include <string>

#include <gtest/gtest.h>

#include "chat_sync/contexts.hpp"
#include "registry/clients.hpp"
#include "registry_test_util.hpp"

namespace zorv::registry {
namespace {

using brain_entities::BrainEntityIncarnation;
using brain_entities::require_brain_entity_in_org;
using brain_entities::require_brain_entity_incarnation;

// What a guard threw: its kind, status (Client only) and its own text.
struct Refusal {
  // Holds "none" when the guard returned normally, so a guard that wrongly succeeds fails the
  // comparison instead of passing unseen.
  std::string kind;
  std::uint16_t status = 0;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Takes any callable and drops its result. Exceptions other than AppError are not caught here and
// fail the test directly.
template <class F>
Refusal refusal(F&& guard) {
  try {
    (void)guard();
  } catch (const AppError& e) {
    // Uses the bare text, because message() of such an error puts "request rejected (404): " in
    // front.
    if (const auto* client = e.get<app_error::Client>()) return Refusal{e.kind(), client->status, client->text};
    if (const auto* io = e.get<app_error::Io>()) return Refusal{e.kind(), 0, io->text};
    return Refusal{e.kind(), 0, e.message()};
  }
  return Refusal{"none", 0, ""};
}

class BrainEntitiesTest : public test::StoreTest {
 protected:
  // Seeds the rows before each test body, which can rely on t1 being the first talent.
  BrainEntitiesTest() {
    types::Registry r;
    r.orgs = {org("o1"), org("o2")};
    // "shared" is both a client (of o1) and a talent (of o2); "loose" has no organisation.
    r.clients = {client("c1", "Acme", "o1"), client("shared", "Shared", "o1"),
                 client("loose", "Loose")};
    types::Talent t1 = talent("t1", "Tess");
    t1.org_id = "o2";
    // The fraction and the written-out offset matter: a later test passes the same instant in
    // another spelling and expects a refusal.
    t1.created_at = "2026-02-02T10:00:00.500+00:00";
    types::Talent shared = talent("shared", "Shared talent");
    shared.org_id = "o2";
    shared.created_at = "2026-03-03T00:00:00+00:00";
    r.talents = {t1, shared};
    put(r);
  }
};

TEST_F(BrainEntitiesTest, FindsClientsBeforeTalentInTheirOrganisation) {
  EXPECT_EQ(require_brain_entity_in_org("c1", "o1"),
            (BrainEntityIncarnation{"o1", "2026-01-01T00:00:00+00:00"}));
  EXPECT_EQ(require_brain_entity_in_org("t1", "o2"),
            (BrainEntityIncarnation{"o2", "2026-02-02T10:00:00.500+00:00"}));
  // The client row answers for a shared id, so the talent's organisation is refused.
  EXPECT_EQ(require_brain_entity_in_org("shared", "o1"),
            (BrainEntityIncarnation{"o1", "2026-01-01T00:00:00+00:00"}));
  // The talent row with this id does belong to o2, but the search stops at the client row of o1,
  // so the answer is 403 rather than a match.
  EXPECT_EQ(refusal([] { return require_brain_entity_in_org("shared", "o2"); }),
            (Refusal{"client", 403, "That brain does not belong to the captured workspace."}));
}

TEST_F(BrainEntitiesTest, Refusals) {
  // The text carries the id C1, so this value fits just the one case that asks for it; the other
  // missing id spells out its own.
  const Refusal not_found{"client", 404, "Brain entity C1 not found"};
  const Refusal elsewhere{"client", 403, "That brain does not belong to the captured workspace."};
  const struct {
    std::string entity;
    std::string org;
    Refusal refused;
  } cases[] = {
      {"C1", "o1", not_found},  // ids compare exactly
      {"nobody", "o1", {"client", 404, "Brain entity nobody not found"}},
      {"c1", "o2", elsewhere},
      {"t1", "o1", elsewhere},
      // A row of no organisation belongs to none.
      {"loose", "o1", elsewhere},
      {"loose", "o2", elsewhere},
      {"../c1", "o1", {"io", 0, "Invalid name: \"../c1\""}},
      {"c1", "", {"io", 0, "Invalid name: \"\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity + " in " + c.org);
    EXPECT_EQ(refusal([&] { return require_brain_entity_in_org(c.entity, c.org); }), c.refused);
    // The stamp "x" matches no row, yet the refusal stays the same: name, existence and
    // organisation are checked before the stamp. For c1 in o2 that means 403, not the "config"
    // error of a changed row.
    EXPECT_EQ(refusal([&] { return require_brain_entity_incarnation(c.entity, c.org, "x"); }),
              c.refused);
  }
  // The client guard refuses the organisation-less client the same way.
  EXPECT_EQ(refusal([] { return clients::require_client_in_org("loose", "o1"); }),
            (Refusal{"client", 403, "That client does not belong to the captured workspace."}));
}

TEST_F(BrainEntitiesTest, IncarnationRefusesARowCreatedAgainWithTheSameId) {
  const std::string first = "2026-02-02T10:00:00.500+00:00";
  EXPECT_EQ(require_brain_entity_incarnation("t1", "o2", first), (BrainEntityIncarnation{"o2", first}));
  // The same instant written differently is another stamp: no time is parsed.
  EXPECT_EQ(refusal([] { return require_brain_entity_incarnation("t1", "o2", "2026-02-02T10:00:00.5Z"); }).kind,
            "config");

  // Deleted and created again with the same id and organisation, later.
  types::Registry r = on_disk();
  // Drops t1, the first of the two talents, and leaves "shared" in place.
  r.talents.erase(r.talents.begin());
  types::Talent again = talent("t1", "Tess again");
  again.org_id = "o2";
  again.created_at = "2026-04-01T00:00:00+00:00";
  r.talents.push_back(again);
  put(r);
  EXPECT_EQ(require_brain_entity_in_org("t1", "o2"),
            (BrainEntityIncarnation{"o2", "2026-04-01T00:00:00+00:00"}));
  // Id and organisation still match, so only the stamp differs: the captured February one against
  // April in the new row.
  const Refusal changed = refusal([&] { return require_brain_entity_incarnation("t1", "o2", first); });
  EXPECT_EQ(changed,
            (Refusal{"config", 0, "the client or talent changed while the memory decision was queued"}));
}

class ResolveEntityOrgTest : public test::StoreTest {};

TEST_F(ResolveEntityOrgTest, TheFirstClientRowDecidesThenTheFirstTalentRow) {
  types::Registry r;
  // Takes the row by value and generically, so one helper serves both clients and talents.
  auto with_org = [](auto row, std::optional<std::string> org) {
    row.org_id = std::move(org);
    return row;
  };
  // The first "shared" row has an empty organisation, the second has o9. Getting o9 would mean
  // that later rows are searched, and o2 that the talent was asked.
  r.clients = {with_org(client("shared", "Empty"), ""), with_org(client("shared", "Later"), "o9"),
               with_org(client("silent", "None"), std::nullopt),
               with_org(client("c", "Cleo"), "o1")};
  r.talents = {with_org(talent("shared", "Tess"), "o2"), with_org(talent("silent", "Sam"), "o3"),
               with_org(talent("t", "Tom"), "o4"), with_org(talent("t", "Tim"), "o5"),
               with_org(talent("blank", "Bo"), "")};
  put(r);
  struct Case {
    std::string_view id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"shared", std::nullopt},  // an empty client organisation gives none, whatever the talent says
      {"silent", "o3"},          // a client naming none lets the talent decide
      {"c", "o1"},
      {"t", "o4"},
      {"blank", std::nullopt},
      {"nobody", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_entity_org(c.id), c.want) << c.id;
    EXPECT_EQ(chat_sync::resolve_entity_org(c.id), c.want) << c.id;
  }
}

}  // namespace
}  // namespace zorv::registry
