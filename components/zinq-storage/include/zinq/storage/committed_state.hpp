// Whether a storage context holds exactly the state its head names: loaded or committed, with
// no change of its own since. Only then may what is made of it be kept by that head.
#pragma once

#include <zinq/storage/storage_context.hpp>

namespace zinq::storage {

[[nodiscard]] inline bool is_committed_state(const StorageContext& context) {
  return context.head.has_value() && context.changed_blocks.empty() &&
         !context.dictionary_changed() && context.predicate_index.dirty().empty() &&
         context.object_index.dirty().empty() && context.po_index.dirty().empty() &&
         context.graph_manifest.dirty().empty() && !context.poisoned();
}

}  // namespace zinq::storage
