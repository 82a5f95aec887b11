#pragma once

#include "imaging/raster.h"

#include <string_view>

namespace nijiori {

// Parses a Tk colour text of the form #rgb, #rrggbb, #rrrgggbbb or #rrrrggggbbbb (the forms
// the colour dialog and the toolkit use) into 8-bit RGB. Throws Error for anything else.
Rgb parse_colour_text(std::string_view text);

}
