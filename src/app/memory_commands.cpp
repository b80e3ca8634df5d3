#include "app/memory_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/record_answer.hpp"
#include "memory/revisions.hpp"

namespace zorv::app {

void register_memory_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("memory_list_revisions", [](const Args& args) {
    // The store name is the only refusal: an unsafe or unknown entity lists nothing.
    auto store = memory::MemoryStore::parse(args.text(1));
    if (!store) throw std::move(store.error());
    return record_answer(memory::list_revisions(args.text(0), *store));
  });
}

}  // namespace zorv::app
