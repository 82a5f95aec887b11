#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori {

// What a look at a photo's header tells for planning its tile.
struct PhotoPlan {
    uint64_t cost = 0; // its decode's cost on one core, in nanoseconds (only the order matters)
    uint64_t memory = 0; // bytes it will hold in the memory budget: file, decode, tile
};

// Which photo a free worker of the tile pipeline takes on next, and when its decode may start:
// the rule alone, with no threads in it. The pipeline asks it under its lock and does what it
// says outside.
//
// Photos are pasted in their order, one at a time; their tiles are made by several workers in
// any order. Finished tiles may wait for their turn behind a slow photo, so that no worker
// idles, within two bounds:
// - the look-ahead window: only photos before taken() + window may be claimed, where the
//   window is max(tiles_ahead, workers + 1), so at most that many photos are claimed and not
//   yet taken;
// - the room for finished tiles: while the tiles made and not yet taken hold buffered_bytes or
//   more, only the photo whose turn it is may be claimed (so the bytes exceed the bound by less
//   than one tile per worker, and the pasting thread never waits for a photo that nobody may
//   claim).
//
// Each photo's header is looked at first (Look), by the workers themselves, one photo at a time
// and outside the pipeline's lock (on a slow file system a stat takes a good part of a second);
// a photo is made only once every unclaimed photo of the window has been looked at. Within the
// window the costliest decode goes first: a costly photo left for last would keep one worker
// busy while the others have nothing more to do. A photo whose header fails ends the need for
// every photo after it at once; it is still made itself (first), so that its decode tells what
// is wrong in its own words, and should the decode succeed after all, the photos after it are
// needed again.
//
// Memory: a photo is made (Make) only when its planned memory fits in what the budget has
// free, and, while the photo whose turn it is waits to be made, only when that photo's would
// still fit beside it: memory others hold is waited for, and the turn's photo has it first. A
// photo that fits nowhere waits, until no other photo is in flight; then the idle workers' kept
// blocks are given back (Reclaim), the tile taken last is pasted and gone, and the turn's photo
// is made alone (MakeAlone) with whatever memory there is, the finished tiles behind it dropped
// only should that not be enough (DropTiles: they are made again later). A photo whose decode
// ran short of memory (ran_short) is planned again with what it was found to want and made
// again; short with all it planned, it is made alone at its turn; short alone while finished
// tiles waited beside it, it is made alone once they are dropped. Only then is it refused for
// memory, so that whether it is does not depend on the number of workers. The photo whose turn
// it is is therefore always claimable, being made, or made: the pasting thread never waits
// forever.
//
// The order of claiming changes only when a tile is made, never what is pasted or drawn: that
// follows the photos' order. A photo that fails ends the need for every photo after it.
class ClaimPolicy {
public:
    // `cores`: the threads the machine runs at once (0: as many as the workers), which the
    // spare threads of the photos in flight fill up to.
    ClaimPolicy(size_t photos, size_t workers, size_t tiles_ahead, size_t buffered_bytes, size_t cores = 0);

    enum class Action {
        Look, // look at the photo's header; tell looked() or look_failed()
        Make, // admit the photo with its planned memory and make its tile; tell made(),
            // failed() or ran_short() (or not_admitted() when the memory was taken meanwhile)
        MakeAlone, // make it with whatever memory there is; tell made(), ran_short() or failed()
        Reclaim, // give back the memory that idle workers keep, and ask again
        DropTiles, // drop the tiles drop_tiles() names, and ask again
    };
    struct Claim {
        Action action;
        size_t photo = 0; // for Look, Make and MakeAlone
        uint64_t memory = 0; // for Make and MakeAlone: the photo's planned memory
    };
    struct Memory {
        uint64_t free = UINT64_MAX; // what the budget has left now
        uint64_t reclaimable = 0; // what idle workers keep and could give back
    };

    // What a free worker does next, now marked as its own; nullopt when nothing may be
    // claimed now (all_claimed() tells whether anything ever will be).
    std::optional<Claim> claim(Memory memory);
    // With memory enough for anything.
    std::optional<Claim> claim();

    // The look at `photo`'s header ended: its plan; or its header failed.
    void looked(size_t photo, PhotoPlan plan);
    void look_failed(size_t photo);
    // `photo`'s tile is made and holds `tile_bytes` (0: no tile) until it is taken.
    void made(size_t photo, size_t tile_bytes);
    // `photo` failed: no photo after it is needed.
    void failed(size_t photo);
    // `photo`'s decode ran short of memory, having wanted `wanted` bytes at the most. True when
    // it is to be made again: planned with what it wanted when that is more than its plan, else
    // alone at its turn, else (short alone beside finished tiles) alone without them. False when
    // it ran short alone with nothing beside it: its failure is its own (tell failed()).
    bool ran_short(size_t photo, uint64_t wanted);
    // `photo`'s admission did not fit after all (Make only): as though it had not been claimed.
    void not_admitted(size_t photo);
    // After DropTiles: the photos whose finished tiles are to be dropped, now to be made again.
    std::vector<size_t> drop_tiles();
    // The pasting thread took `photo`'s tile; photos are taken in order, each once.
    void taken(size_t photo);
    // ... and is done with it: its memory is free. A photo is made alone only once it is.
    void pasted();

    // Threads that `photo` (in flight) may start besides its own: the cores that neither a
    // photo in flight, nor a worker that will claim a photo still to be claimed, nor another
    // photo's spare threads keep busy, shared among the photos in flight (so while as many
    // photos remain to be claimed as there are workers waiting for one, and there are no more
    // cores than workers, none). A photo given threads keeps that answer until it is done; one
    // given none may ask again, and is given what is spare by then (the last photos in flight,
    // once the others are done).
    unsigned spare_threads(size_t photo);

    // Every photo still needed is claimed.
    bool all_claimed() const;
    // ... and none is in flight: nothing will ever be claimed again.
    bool finished() const { return all_claimed() && m_in_flight == 0; }

private:
    struct Photo {
        bool claimed = false; // to be made, made, or failed
        bool looking = false;
        bool header_failed = false; // unresolved until its decode ends
        bool alone = false; // to be made alone, at its turn
        bool bare = false; // ... and with no finished tiles beside it
        bool made_alone = false; // its claim in flight is MakeAlone
        bool beside_tiles = false; // ... with finished tiles waiting beside it
        bool in_flight = false;
        std::optional<PhotoPlan> plan;
        size_t tile_bytes = 0; // of its finished tile, until taken
        bool made = false;
        unsigned spare = 0;
    };

    size_t needed_end() const;
    std::optional<Claim> claim_for_memory(std::vector<size_t> const& candidates, Memory memory);
    std::optional<Claim> start(Action action, size_t photo);
    void ended(size_t photo);
    void resolve(Photo& photo);

    std::vector<Photo> m_photos;
    size_t const m_workers;
    size_t const m_cores; // at least m_workers
    size_t const m_window;
    size_t const m_buffer_limit;
    size_t m_failed_end; // photos from here on are not needed: one before failed
    size_t m_unclaimed = 0; // photos before this one are all claimed
    size_t m_taken = 0; // photos handed to the pasting thread
    size_t m_buffered = 0; // bytes of finished tiles not yet taken
    size_t m_pasting = 0; // bytes of the tile taken last, until pasted
    size_t m_in_flight = 0; // Make and MakeAlone claims not yet ended
    bool m_alone = false; // a MakeAlone claim is in flight
    size_t m_doubts = 0; // photos whose header failed and whose decode has not ended
    unsigned m_spare = 0; // threads granted to the photos in flight
};

}
