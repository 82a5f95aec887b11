#pragma once

#include "imaging/raster.h"
#include "support/pixel_assert.h"

#include <ctime>
#include <string>
#include <vector>

namespace nijiori::test {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::string const& path() const { return m_path; }
    std::string file(std::string const& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

Raster solid_raster(int width, int height, Rgb colour);
// Deterministic noise, for images whose every pixel differs from its neighbours.
Raster noise_raster(int width, int height, uint32_t seed);

void write_bytes(std::string const& path, std::string const& bytes);
std::string read_bytes(std::string const& path);
// Writes the raster as a PNG with the program's own writer.
void write_png_file(std::string const& path, Raster const& image);

// The names in a folder, sorted.
std::vector<std::string> entries(std::string const& folder);

// The moment of a local date and time (months and days from 1).
std::time_t local_time(int year, int month, int day, int hour, int minute, int second);

// Number of pixels equal to `colour`.
size_t count_pixels(Raster const& image, Rgb colour);

}
