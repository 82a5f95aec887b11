#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori {

// Which photo a free worker of the tile pipeline takes on next: the rule alone, with no
// threads in it. The pipeline asks it under its lock and does what it says outside.
//
// Photos are pasted in their order, one at a time; their tiles are made by several workers
// in any order. Finished tiles may wait for their turn behind a slow photo, so that no
// worker idles, within two bounds:
// - the look-ahead window: only photos before taken() + window may be claimed, where the
//   window is max(tiles_ahead, workers + 1), so at most that many photos are claimed and
//   not yet taken;
// - the room for finished tiles: while the tiles made and not yet taken hold buffered_bytes
//   or more, only the photo whose turn it is may be claimed (so the bytes exceed the bound
//   by less than one tile per worker, and the pasting thread never waits for a photo that
//   nobody may claim).
// Within the window the largest file goes first: a large photo left for last would keep one
// worker busy while the others have nothing more to do. Sizes are looked up by the workers
// themselves, one photo at a time and outside the pipeline's lock (on a slow file system a
// stat takes a good part of a second): a photo is made only once every unclaimed photo of the
// window has its size. The order of claiming changes only when a tile is made, never what is
// pasted or drawn: that follows the photos' order.
//
// A photo that fails ends the need for every photo after it: none of them is claimed again.
class ClaimPolicy {
public:
    ClaimPolicy(size_t photos, size_t workers, size_t tiles_ahead, size_t buffered_bytes);

    enum class Action {
        LookUpSize, // look up the photo's file size and tell sized()
        Make, // make the photo's tile and tell made() or failed()
    };
    struct Claim {
        Action action;
        size_t photo;
    };

    // What a free worker does next, now marked as its own; nullopt when nothing may be
    // claimed now (all_claimed() tells whether anything ever will be).
    std::optional<Claim> claim();

    // The look-up of `photo`'s size ended: `file_bytes`, 0 when it could not be looked at.
    void sized(size_t photo, uint64_t file_bytes);
    // `photo`'s tile is made and holds `tile_bytes` (0: no tile) until it is taken.
    void made(size_t photo, size_t tile_bytes);
    // `photo` failed: no photo after it is needed.
    void failed(size_t photo);
    // The pasting thread took `photo`'s tile; photos are taken in order, each once.
    void taken(size_t photo);

    // Every photo still needed is claimed: a free worker has nothing more to wait for.
    bool all_claimed() const;

private:
    struct Photo {
        bool claimed = false;
        bool sizing = false; // a worker is looking its size up
        std::optional<uint64_t> file_size;
        size_t tile_bytes = 0; // of its finished tile, until taken
    };

    std::optional<Claim> claim_in_window();

    std::vector<Photo> m_photos;
    size_t const m_window;
    size_t const m_buffer_limit;
    size_t m_end; // photos from here on are not needed
    size_t m_unclaimed = 0; // photos before this one are all claimed
    size_t m_taken = 0; // photos handed to the pasting thread
    size_t m_buffered = 0; // bytes of finished tiles not yet taken
};

}
