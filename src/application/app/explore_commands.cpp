#include "app/explore_commands.hpp"

#include "app/dispatcher.hpp"
#include "explore/records.hpp"

namespace zorv::app {

void register_explore_commands(Dispatcher& dispatcher) {
  dispatcher.register_record<explore::ExploreCollection>("ExploreCollection");
  dispatcher.register_record<explore::ExploreSavedSearch>("ExploreSavedSearch");
  dispatcher.register_record<explore::ExploreVault>("ExploreVault");
}

}  // namespace zorv::app
