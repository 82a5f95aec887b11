#pragma once

// libjpeg's memory manager with the coefficient arrays of multi-scan files taken from a
// worker's BlockPool.

#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace nijiori {

class BlockPool;

struct PooledBlockArray;

// libjpeg's own memory manager, but with the coefficient arrays of multi-scan files
// (libjpeg's "virtual block arrays", tens of megabytes for a camera photo) taken from a
// BlockPool that the worker keeps from photo to photo. Everything else goes to libjpeg's
// manager: each call swaps it back into cinfo->mem for the time of the call, as its
// functions find their state there. The arrays are always whole in memory (libjpeg-turbo
// never uses a backing store either), and are pre-zeroed at their first access where libjpeg
// asks, exactly as its manager does (jmemmgr.c), so the pixels are the same.
//
// A block the pool has not been prepared for is served by libjpeg's manager: prepare the
// pool with the arrays' sizes before jpeg_start_decompress realizes them. The blocks taken
// go back to the pool when libjpeg frees its image pool (jpeg_finish_decompress,
// jpeg_abort, jpeg_destroy); should libjpeg leave by error_exit in the middle of one of
// these calls, the decoder gives the pool's blocks back itself.
struct PooledMemory {
    jpeg_memory_mgr pub; // first: libjpeg sees a jpeg_memory_mgr*
    jpeg_memory_mgr* original = nullptr;
    BlockPool* pool = nullptr;
    PooledBlockArray* arrays = nullptr; // all in JPOOL_IMAGE
};

// Puts `memory` in front of libjpeg's manager of `cinfo` (just created, by
// jpeg_create_decompress). `memory` and `pool` must outlive the decompressor.
void install_pooled_memory(j_decompress_ptr cinfo, PooledMemory& memory, BlockPool& pool);

}
