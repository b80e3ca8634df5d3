#pragma once
// zorv::registry::talent: the talent rows of the registry, the twin of clients.hpp with its
// folder also under "clients" in the data root (the row in "talent.json"), its types, booking
// (availability, holds, rate note) and its links to projects (a project lists any number of
// talent; a talent lists its projects). Failures, locking and threads as in clients.hpp, with
// the nouns "Talent" / "talent".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/distill_lock.hpp"
#include "types/cards.hpp"
#include "types/registry.hpp"

namespace zorv::registry::talent {

// Client 404 "Talent {} not found", Client 403 "That talent does not belong to the captured
// workspace.", the path-segment error for either id.
types::Talent require_talent_in_org(std::string_view talent_id, std::string_view org_id);

// As clients::create_client, with the types as received, no availability, holds or rate note.
types::Talent create_talent(std::string_view name, std::string_view monogram,
                            std::string_view color, std::vector<std::string> talent_types,
                            std::optional<std::string_view> org_id);

types::TalentDetail get_talent(std::string_view talent_id);
std::vector<types::TalentCard> list_talents(std::optional<std::string_view> org_id);

types::Talent update_talent_name(std::string_view talent_id, std::string_view name);
types::Talent update_talent_color(std::string_view talent_id, std::string_view color);
types::Talent update_talent_monogram(std::string_view talent_id, std::string_view monogram);

// A given list replaces the stored one whole (an empty list clears it); an absent one leaves
// it. A rate note blank after trimming clears it, any other is stored as received; an absent
// one leaves it.
types::Talent update_talent_booking(std::string_view talent_id,
                                    std::optional<std::vector<types::AvailabilityWindow>> availability,
                                    std::optional<std::vector<types::TalentHold>> holds,
                                    std::optional<std::string> rate_note);

// Adds each id to the other side when missing. Client 404 "Project {} not found" (checked
// first) or "Talent {} not found", 403 "A project and talent must belong to the same
// workspace.". project.json is put back as it was when the registry save fails.
void link_talent_to_project(std::string_view project_id, std::string_view talent_id);
// Removes both links; ids that name nothing are no error.
void unlink_talent_from_project(std::string_view project_id, std::string_view talent_id);

// The twin of clients::delete_client_from_org_with_feed_guard ("talent.deleted").
void delete_talent_from_org_with_feed_guard(std::string_view talent_id, std::string_view org_id,
                                            memory::DistillHolder lock);

}  // namespace zorv::registry::talent
