#include "mosaic/generate.h"

#include "files/path.h"
#include "memory/memory_budget.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"

#include <algorithm>

namespace nijiori {

std::optional<GeneratedMosaic> generate_mosaic(MosaicSettings const& settings, Random& random,
    ComposeOptions const& options, std::function<void(GenerationStep)> const& after_step)
{
    auto done = [&](GenerationStep step) {
        if (after_step)
            after_step(step);
    };
    // What the system can give is measured once per generation, not carried over from the
    // last one.
    memory_budget().refresh();

    // The canvas first: a size it refuses fails even for a folder without photos.
    Raster canvas = Raster::filled(settings.width, settings.height, settings.background);
    done(GenerationStep::Canvas);

    std::vector<std::string> names = list_photo_names(settings.folder);
    if (names.empty())
        return std::nullopt;
    std::shuffle(names.begin(), names.end(), random);
    done(GenerationStep::Listing);

    compose_mosaic(canvas, settings.folder, names, settings.scale, random, options);
    done(GenerationStep::Composing);
    return GeneratedMosaic { std::move(canvas), names.size() };
}

void compose_mosaic(Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale,
    Random& random, ComposeOptions const& options)
{
    if (names.empty())
        return;
    // Each tile is made only as far as it can show on the canvas; the draws below depend on
    // the whole tile's size only through max(0, W - w'), which the visible part's size gives
    // alike (W - min(w', W)).
    Size const visible { canvas.width(), canvas.height() };
    // One conversion per distinct colour profile of the folder, shared by the workers.
    ConversionCache colours;
    PhotoWork work;
    work.look = [&](size_t photo) { return plan_tile(join_path(folder, names[photo]), scale, visible); };
    work.make_tile = [&](size_t photo, TileScratch& scratch, PhotoTurn const& turn) {
        return make_tile(
            join_path(folder, names[photo]), scale, scratch, turn.stop, visible, turn.spare_threads, &colours);
    };
    // The tiles are made ahead on the workers, costliest decodes first; they come back here
    // in the photos' order.
    TilePipeline tiles(names.size(), std::move(work), options);

    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<Raster> tile = tiles.take(i);
        if (!tile)
            continue; // a side of 0: left out, and nothing drawn for it
        int64_t const max_x = std::max<int64_t>(0, int64_t(canvas.width()) - tile->width());
        int64_t const max_y = std::max<int64_t>(0, int64_t(canvas.height()) - tile->height());
        int64_t const x = std::uniform_int_distribution<int64_t>(0, max_x)(random);
        int64_t const y = std::uniform_int_distribution<int64_t>(0, max_y)(random);
        canvas.paste(*tile, x, y);
    }
}

}
