/*
 * Stands between libjpeg and its memory manager so that virtual block arrays can be backed by a
 * BlockPool. install_pooled_memory copies the manager's function table and replaces its entries,
 * most of which forward through with_original. A block array is first requested, which only
 * records it in a list, then realized, which gives it memory, then accessed by ranges of rows, and
 * released with the image pool. Records and row pointers come from libjpeg's image pool, so the
 * list must be dropped whenever that pool is freed.
 */
#include "formats/jpeg/jpeg_memory.h"

#include "memory/block_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <jerror.h>

namespace nijiori {

// One virtual block array as this manager keeps it; libjpeg sees only its address.
struct PooledBlockArray {
    JBLOCKARRAY rows = nullptr; // null until realized
    void* block = nullptr; // the pool's block behind the rows, if it came from the pool
    JDIMENSION rows_in_array = 0;
    JDIMENSION blocks_per_row = 0;
    // The most rows that one access may ask for.
    JDIMENSION max_access = 0;
    // Rows before this one have been handed out for writing; a read-only access does not move it.
    JDIMENSION first_undefined_row = 0;
    bool pre_zero = false;
    PooledBlockArray* next = nullptr;
};

namespace {

// The cast relies on pub being the first member of PooledMemory, and holds only while cinfo->mem
// points at our table, so not inside a with_original call.
PooledMemory& pooled(j_common_ptr cinfo)
{
    return *reinterpret_cast<PooledMemory*>(cinfo->mem);
}

// Calls libjpeg's manager. Should it longjmp out, cinfo->mem is left pointing at it, and
// the decoder's cleanup gives the pool's blocks back by itself.
template <typename Call>
auto with_original(j_common_ptr cinfo, Call const& call)
{
    // Fetched before the swap, since pooled() would cast the wrong object afterwards.
    PooledMemory& memory = pooled(cinfo);
    cinfo->mem = memory.original;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        cinfo->mem = &memory.pub;
    } else {
        auto result = call();
        cinfo->mem = &memory.pub;
        return result;
    }
}

void* pooled_alloc_small(j_common_ptr cinfo, int pool_id, size_t bytes)
{
    // The lambda reads cinfo->mem after the swap, so the call reaches libjpeg's function instead
    // of coming back here.
    return with_original(cinfo, [&] { return cinfo->mem->alloc_small(cinfo, pool_id, bytes); });
}

void* pooled_alloc_large(j_common_ptr cinfo, int pool_id, size_t bytes)
{
    return with_original(cinfo, [&] { return cinfo->mem->alloc_large(cinfo, pool_id, bytes); });
}

JSAMPARRAY pooled_alloc_sarray(j_common_ptr cinfo, int pool_id, JDIMENSION samples_per_row, JDIMENSION rows)
{
    return with_original(cinfo, [&] { return cinfo->mem->alloc_sarray(cinfo, pool_id, samples_per_row, rows); });
}

JBLOCKARRAY pooled_alloc_barray(j_common_ptr cinfo, int pool_id, JDIMENSION blocks_per_row, JDIMENSION rows)
{
    return with_original(cinfo, [&] { return cinfo->mem->alloc_barray(cinfo, pool_id, blocks_per_row, rows); });
}

jvirt_sarray_ptr pooled_request_virt_sarray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
    JDIMENSION samples_per_row, JDIMENSION rows, JDIMENSION max_access)
{
    return with_original(cinfo,
        [&] { return cinfo->mem->request_virt_sarray(cinfo, pool_id, pre_zero, samples_per_row, rows, max_access); });
}

JSAMPARRAY pooled_access_virt_sarray(
    j_common_ptr cinfo, jvirt_sarray_ptr array, JDIMENSION start_row, JDIMENSION rows, boolean writable)
{
    return with_original(
        cinfo, [&] { return cinfo->mem->access_virt_sarray(cinfo, array, start_row, rows, writable); });
}

jvirt_barray_ptr pooled_request_virt_barray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
    JDIMENSION blocks_per_row, JDIMENSION rows, JDIMENSION max_access)
{
    // pooled_free_pool gives blocks back only when the image pool goes, so an array of another
    // lifetime could not be tracked.
    if (pool_id != JPOOL_IMAGE)
        ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool_id);
    auto* array = static_cast<PooledBlockArray*>(pooled_alloc_small(cinfo, pool_id, sizeof(PooledBlockArray)));
    *array = PooledBlockArray {};
    array->rows_in_array = rows;
    array->blocks_per_row = blocks_per_row;
    array->max_access = max_access;
    array->pre_zero = pre_zero != FALSE;
    array->next = pooled(cinfo).arrays;
    pooled(cinfo).arrays = array;
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

void pooled_realize_virt_arrays(j_common_ptr cinfo)
{
    // libjpeg's manager realizes the sample arrays it was asked for. It has never heard of the
    // block arrays, which the loop below handles.
    with_original(cinfo, [&] { cinfo->mem->realize_virt_arrays(cinfo); });
    for (PooledBlockArray* array = pooled(cinfo).arrays; array != nullptr; array = array->next) {
        // An array realized by an earlier call keeps its memory and contents.
        if (array->rows != nullptr)
            continue;
        // Widened to size_t before multiplying. A JBLOCK is 64 coefficients of 2 bytes, so 500
        // blocks per row make 64,000 bytes, and 375 such rows 24,000,000.
        size_t const row_bytes = size_t(array->blocks_per_row) * sizeof(JBLOCK);
        size_t const bytes = row_bytes * array->rows_in_array;
        // A block the decoder prepared; should libjpeg ask for more than was foreseen, its
        // own manager serves it.
        void* data = pooled(cinfo).pool->take(bytes);
        // Only pool memory is recorded in block, so that pooled_free_pool does not hand the pool
        // something libjpeg's manager owns.
        if (data != nullptr)
            array->block = data;
        else
            data = pooled_alloc_large(cinfo, JPOOL_IMAGE, std::max<size_t>(bytes, 1));
        // At least one pointer is allocated even for an array without rows, because a null rows
        // means not yet realized.
        array->rows = static_cast<JBLOCKARRAY>(
            pooled_alloc_small(cinfo, JPOOL_IMAGE, std::max<size_t>(array->rows_in_array, 1) * sizeof(JBLOCKROW)));
        for (JDIMENSION row = 0; row < array->rows_in_array; ++row)
            array->rows[row] = reinterpret_cast<JBLOCKROW>(static_cast<uint8_t*>(data) + row_bytes * row);
    }
}

// jmemmgr.c's access_virt_barray for an array wholly in memory.
JBLOCKARRAY pooled_access_virt_barray(
    j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION start_row, JDIMENSION rows, boolean writable)
{
    auto* array = reinterpret_cast<PooledBlockArray*>(handle);
    JDIMENSION const end_row = start_row + rows;
    if (end_row > array->rows_in_array || rows > array->max_access || array->rows == nullptr)
        ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    // With first_undefined_row at 4, a writable access to rows 4 to 7 zeroes them if pre_zero is
    // set and moves the mark to 8. A later access to those rows skips this block and finds what
    // was written.
    if (array->first_undefined_row < end_row) {
        JDIMENSION undefined_row = array->first_undefined_row;
        if (undefined_row < start_row) {
            if (writable) // a writer skipped part of the array
                ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
            undefined_row = start_row; // a reader may read ahead
        }
        // A reader leaves the mark alone, so pre-zeroed rows it saw ahead of the writer are zeroed
        // again at the next access that covers them.
        if (writable)
            array->first_undefined_row = end_row;
        if (array->pre_zero) {
            for (; undefined_row < end_row; ++undefined_row)
                std::memset(array->rows[undefined_row], 0, size_t(array->blocks_per_row) * sizeof(JBLOCK));
        } else if (!writable) { // a reader looking at undefined data
            ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
        }
    }
    return array->rows + start_row;
}

void pooled_free_pool(j_common_ptr cinfo, int pool_id)
{
    PooledMemory& memory = pooled(cinfo);
    if (pool_id == JPOOL_IMAGE) {
        // The records themselves live in libjpeg's pool, freed just below.
        for (PooledBlockArray* array = memory.arrays; array != nullptr; array = array->next)
            if (array->block != nullptr)
                memory.pool->give_back(array->block);
        // Without this, a second call, such as the one from pooled_self_destruct after the image
        // pool was already freed, would walk freed records.
        memory.arrays = nullptr;
    }
    with_original(cinfo, [&] { cinfo->mem->free_pool(cinfo, pool_id); });
}

void pooled_self_destruct(j_common_ptr cinfo)
{
    // Must come first: the original manager knows nothing of the pool's blocks and would free the
    // records that name them.
    pooled_free_pool(cinfo, JPOOL_IMAGE);
    // libjpeg's manager frees itself and clears cinfo->mem.
    cinfo->mem = pooled(cinfo).original;
    cinfo->mem->self_destruct(cinfo);
}

}

void install_pooled_memory(j_decompress_ptr cinfo, PooledMemory& memory, BlockPool& pool)
{
    memory.original = cinfo->mem;
    memory.pool = &pool;
    memory.arrays = nullptr;
    // Copying the whole table also carries over its data fields, such as max_memory_to_use; the
    // functions are then replaced one by one.
    memory.pub = *cinfo->mem;
    memory.pub.alloc_small = pooled_alloc_small;
    memory.pub.alloc_large = pooled_alloc_large;
    memory.pub.alloc_sarray = pooled_alloc_sarray;
    memory.pub.alloc_barray = pooled_alloc_barray;
    memory.pub.request_virt_sarray = pooled_request_virt_sarray;
    memory.pub.request_virt_barray = pooled_request_virt_barray;
    memory.pub.realize_virt_arrays = pooled_realize_virt_arrays;
    memory.pub.access_virt_sarray = pooled_access_virt_sarray;
    memory.pub.access_virt_barray = pooled_access_virt_barray;
    memory.pub.free_pool = pooled_free_pool;
    memory.pub.self_destruct = pooled_self_destruct;
    cinfo->mem = &memory.pub;
}

}
