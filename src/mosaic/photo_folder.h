#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nijiori {

// True when the name, turned to lower case, ends in .png, .jpg, .jpeg or .bmp.
// Public for its table of names, which would otherwise need a file for each.
bool has_photo_suffix(std::string_view name);

// The names (not paths) of the folder's entries that pass has_photo_suffix: one level,
// files, folders and hidden entries alike, in the order the listing gives.
// Throws Error when the folder cannot be listed.
std::vector<std::string> list_photo_names(std::string const& folder);

}
