/*
 * Keeps the index file's calls in place while no embeddings are stored: the sync ignores its
 * arguments and answers 0, and removal sets the file aside.
 */
#include "memory/vectordb.hpp"

#include "memory/entity_files.hpp"
#include "store/fsutil.hpp"

namespace zorv::vectordb {

std::expected<std::size_t, AppError> sync_store_to_feed(std::string_view,
                                                        const std::vector<std::string>&) {
  return 0;
}

std::expected<void, AppError> remove_store_in(const std::filesystem::path& root,
                                              std::string_view entity_id) {
  return fsutil::remove_recoverable(memory::client_dir_in(root, entity_id) / kStoreFile, 3);
}

}  // namespace zorv::vectordb
