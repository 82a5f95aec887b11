#include "mosaic/generate.h"

#include "imaging/memory_budget.h"
#include "mosaic/photo_folder.h"

#include <algorithm>
#include <vector>

namespace nijiori {

std::optional<GeneratedMosaic> generate_mosaic(MosaicSettings const& settings, Random& random, ComposeOptions const& options, std::function<void(GenerationStep)> const& after_step)
{
    auto done = [&](GenerationStep step) {
        if (after_step)
            after_step(step);
    };
    // What the system can give is measured once per generation, not carried over from the
    // last one.
    memory_budget().refresh();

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

}
