#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace nijiori {

// The user's home directory: $HOME, or, when that is unset or empty, the home directory of
// the account entry. Throws Error when neither gives one.
std::string home_directory();

// The folder that receives saved mosaics: <home>/Desktop. It is never created here.
std::string desktop_folder();

// "%Y%m%d_%H%M%S.png" of `when` in local time, e.g. 20250307_140509.png.
std::string mosaic_file_name(std::time_t when);

// Writes `bytes` as a new file in `folder` and returns the name it got. The file is written
// under no name (or a hidden temporary one), flushed to disk, and only then linked under
// its final name, with a call that fails rather than replaces: `name` when it is free,
// otherwise name_2, name_3, ... (before the suffix). An existing file is never touched; a
// failure part-way leaves nothing behind. Throws Error naming the folder or file.
std::string write_new_file(std::string const& folder, std::string const& name, std::span<uint8_t const> bytes);

}
