#pragma once

#include "files/new_file.h"
#include "imaging/raster.h"
#include "threads/worker_group.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace nijiori {

// The user's home directory: $HOME, or, when that is unset or empty, the home directory of
// the account entry. Throws Error when neither gives one.
std::string home_directory();

// The folder that receives saved mosaics: <home>/Desktop. It is never created here.
std::string desktop_folder();

// "%Y%m%d_%H%M%S.png" of `when` in local time, e.g. 20250307_140509.png.
std::string mosaic_file_name(std::time_t when);

struct SaveOptions {
    std::string folder; // empty: desktop_folder()
    // The encoding threads, as for PngWriter.
    ThreadSettings threads;
    // The first way of naming the file to try (tests force each fallback with it).
    SaveMethod first_method = SaveMethod::AnonymousLink;
};

// 保存 below the window: writes the mosaic as a PNG named after `now` (mosaic_file_name)
// into the Desktop folder (or options.folder), never replacing a file, and returns the name
// written. Every buffer is reserved in the memory budget before the file is created, so a
// save that cannot fit fails with a report and writes nothing. Throws Error for an empty
// mosaic and for every failure.
std::string save_mosaic(Raster const& mosaic, std::time_t now, SaveOptions const& options = {});

}
