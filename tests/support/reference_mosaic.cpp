#include "support/reference_mosaic.h"

#include "files/path.h"
#include "mosaic/photo_folder.h"
#include "mosaic/tile.h"

#include <algorithm>
#include <random>

namespace nijiori::test {

void paste_one_at_a_time(
    Raster& canvas, std::string const& folder, std::vector<std::string> const& names, double scale, Random& random)
{
    TileScratch scratch;
    for (auto const& name : names) {
        auto tile = make_tile(join_path(folder, name), scale, scratch);
        if (!tile)
            continue;
        int64_t const x
            = std::uniform_int_distribution<int64_t>(0, std::max(0, canvas.width() - tile->width()))(random);
        int64_t const y
            = std::uniform_int_distribution<int64_t>(0, std::max(0, canvas.height() - tile->height()))(random);
        canvas.paste(*tile, x, y);
    }
}

Raster reference_mosaic(MosaicSettings const& settings, uint64_t seed)
{
    Raster canvas = Raster::filled(settings.width, settings.height, settings.background);
    Random random(seed);
    std::vector<std::string> names = list_photo_names(settings.folder);
    std::shuffle(names.begin(), names.end(), random);
    paste_one_at_a_time(canvas, settings.folder, names, settings.scale, random);
    return canvas;
}

}
