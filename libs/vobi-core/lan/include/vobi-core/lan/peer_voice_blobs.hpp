#pragma once
// With "Recognize voices on all my devices" off, each device keeps only the
// voice prints it heard itself: the blobs of prints other devices made are
// deleted from the store. Rows stay; a print row without its blob is no
// longer read as a print.

#include <cstddef>

#include "vobi-core/sync/sync_store.hpp"

namespace vobi::lan {

// The number of blobs deleted. Each delete stands alone: the first store
// error ends the pass, and what was deleted before it stays deleted.
sync::StoreResult<std::size_t> sync_drop_peer_voice_blobs(sync::SyncStore& store);

}  // namespace vobi::lan
