/*
 * Helpers for tests that work with files and pictures: a temporary folder, whole-file reading and
 * writing, generated rasters and small queries. Reading and writing throw when a file cannot be
 * opened, so a test does not carry on with missing data. The clean-up of TempDir ignores errors
 * instead, as it runs in a destructor.
 */
#include "support/fixtures.h"

#include "formats/png/png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nijiori::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "nijiori-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null.
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Make read-only folders made by a test removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Links are skipped because permissions() follows them and would change a folder outside
        // this one. The rights are added before increment() steps into the folder, which it could
        // not open otherwise.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    }
    // The walk does not visit the top folder itself, and removing entries needs write access to it
    // too.
    std::filesystem::permissions(
        m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

Raster solid_raster(int width, int height, Rgb colour)
{
    return Raster::filled(width, height, colour);
}

Raster noise_raster(int width, int height, uint32_t seed)
{
    Raster image = Raster::create(width, height);
    // The standard fixes this generator's sequence for a given seed, so the noise is the same on
    // every platform.
    std::mt19937 random(seed);
    for (size_t i = 0; i < image.byte_size(); ++i)
        image.data()[i] = uint8_t(random());
    return image;
}

void write_bytes(std::string const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> entries(std::string const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives names in no specified order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_png_file(std::string const& path, Raster const& image)
{
    auto bytes = encode_png(image);
    write_bytes(path, std::string(bytes.begin(), bytes.end()));
}

std::time_t local_time(int year, int month, int day, int hour, int minute, int second)
{
    std::tm when {};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // A negative value lets mktime find out whether summer time applies; 0 would put summer dates
    // an hour off.
    when.tm_isdst = -1;
    return std::mktime(&when);
}

size_t count_pixels(Raster const& image, Rgb colour)
{
    size_t count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            count += image.pixel(x, y) == colour;
    }
    return count;
}

}
