#pragma once
// Reads and writes of a scope's thread list (chats/.threads.json) by the repairs: under the data
// root they go through the field-stamp store lock, as the thread store's own do, so that a stamp
// commit left behind by a crash is carried out before the list is read. The chat store lock, when
// a caller holds it, comes first.

#include <filesystem>
#include <utility>

#include "store/fsutil.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::migrate::migrations::internal {

template <class Op> void with_thread_list_io(const std::filesystem::path& list, Op&& op) {
  if (fsutil::is_within(list, fsutil::data_root_location())) {
    sync::field_stamps::with_registry_io(std::forward<Op>(op));
  } else {
    op();
  }
}

}  // namespace zorv::migrate::migrations::internal
