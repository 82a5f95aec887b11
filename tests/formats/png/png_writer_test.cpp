#include "formats/png/png_writer.h"

#include "base/error.h"
#include "memory/memory_budget.h"
#include "support/budget_guard.h"
#include "support/fixtures.h"
#include "support/pixel_assert.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nijiori {
namespace {

using test::same_pixels;

// ---- An independent reader for what PngWriter writes: chunks, zlib stream, filters.

uint32_t be32(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Walks the file chunk by chunk (PNG 1.2 section 5), checking the signature, each length
// against what is left and each CRC. Adds a failure and returns what it got so far on any
// fault.
std::vector<Chunk> read_chunks(std::vector<uint8_t> const& png)
{
    static uint8_t const signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<Chunk> chunks;
    if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    size_t at = 8;
    while (at < png.size()) {
        if (png.size() - at < 12) {
            ADD_FAILURE() << "truncated chunk at " << at;
            return chunks;
        }
        uint32_t const length = be32(&png[at]);
        if (length > png.size() - at - 12) {
            ADD_FAILURE() << "chunk at " << at << " claims " << length << " bytes, more than the file has";
            return chunks;
        }
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<char const*>(&png[at + 4]), 4);
        chunk.data.assign(png.begin() + long(at) + 8, png.begin() + long(at) + 8 + length);
        uint32_t const crc = uint32_t(crc32(0, &png[at + 4], 4 + length));
        EXPECT_EQ(be32(&png[at + 8 + length]), crc) << chunk.type << " chunk at " << at << ": bad CRC";
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    return chunks;
}

int paeth(int a, int b, int c)
{
    int const p = a + b - c;
    int const pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

struct Decoded {
    Raster image;
    std::vector<int> filters; // per row
};

// Everything after the signature, read and undone by the book; failures are added, not
// thrown.
Decoded decode(std::vector<uint8_t> const& png)
{
    Decoded result;
    std::vector<Chunk> const chunks = read_chunks(png);
    // Exactly IHDR, one or more IDAT, IEND.
    std::string order;
    for (auto const& c : chunks)
        order += c.type + " ";
    if (chunks.size() < 3 || chunks.front().type != "IHDR" || chunks.back().type != "IEND") {
        ADD_FAILURE() << "chunks: " << order;
        return result;
    }
    for (size_t i = 1; i + 1 < chunks.size(); ++i)
        EXPECT_EQ(chunks[i].type, "IDAT") << "chunks: " << order;
    EXPECT_TRUE(chunks.back().data.empty()) << "IEND has data";

    // PNG 1.2 section 4.1.1.
    std::vector<uint8_t> const& ihdr = chunks.front().data;
    if (ihdr.size() != 13) {
        ADD_FAILURE() << "IHDR of " << ihdr.size() << " bytes";
        return result;
    }
    uint32_t const width = be32(&ihdr[0]), height = be32(&ihdr[4]);
    EXPECT_EQ(ihdr[8], 8) << "bit depth";
    EXPECT_EQ(ihdr[9], 2) << "colour type";
    EXPECT_EQ(ihdr[10], 0) << "compression method";
    EXPECT_EQ(ihdr[11], 0) << "filter method";
    EXPECT_EQ(ihdr[12], 0) << "interlace method";

    std::vector<uint8_t> stream;
    for (size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_FALSE(chunks[i].data.empty()) << "empty IDAT";
        stream.insert(stream.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    // RFC 1950 section 2.2: CM 8 with a 32K window, no preset dictionary, and FLEVEL 2 —
    // what zlib writes for level 6, its default.
    if (stream.size() < 2) {
        ADD_FAILURE() << "zlib stream of " << stream.size() << " bytes";
        return result;
    }
    EXPECT_EQ(stream[0], 0x78) << "CMF";
    EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0) << "FCHECK";
    EXPECT_EQ(stream[1] & 0x20, 0) << "FDICT";
    EXPECT_EQ(stream[1] >> 6, 2) << "FLEVEL (2 = default, level 6)";

    size_t const row_bytes = size_t(width) * 3;
    std::vector<uint8_t> raw(size_t(height) * (row_bytes + 1) + 1); // one spare byte: no excess data
    z_stream z {};
    if (inflateInit(&z) != Z_OK) {
        ADD_FAILURE() << "inflateInit";
        return result;
    }
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    z.next_out = raw.data();
    z.avail_out = uInt(raw.size());
    int const status = inflate(&z, Z_FINISH);
    size_t const produced = raw.size() - z.avail_out;
    size_t const left_over = z.avail_in;
    inflateEnd(&z);
    EXPECT_EQ(status, Z_STREAM_END) << z.msg;
    EXPECT_EQ(left_over, 0u) << "bytes after the zlib stream";
    if (produced != raw.size() - 1) {
        ADD_FAILURE() << "image data of " << produced << " bytes, expected " << raw.size() - 1;
        return result;
    }

    // PNG 1.2 section 6: undo each row's filter.
    result.image = Raster::create(width, height);
    std::vector<uint8_t> above(row_bytes, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t const* in = &raw[y * (row_bytes + 1)];
        int const filter = in[0];
        result.filters.push_back(filter);
        uint8_t* row = result.image.row(int(y));
        for (size_t i = 0; i < row_bytes; ++i) {
            int const a = i >= 3 ? row[i - 3] : 0;
            int const b = above[i];
            int const c = i >= 3 ? above[i - 3] : 0;
            int predictor = 0;
            switch (filter) {
            case 0:
                predictor = 0;
                break;
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = (a + b) / 2;
                break;
            case 4:
                predictor = paeth(a, b, c);
                break;
            default:
                ADD_FAILURE() << "row " << y << ": filter type " << filter;
                return result;
            }
            row[i] = uint8_t(in[1 + i] + predictor);
        }
        std::memcpy(above.data(), row, row_bytes);
    }
    return result;
}

// ---- Images that each make one filter the clear choice, so that every filter's
// encoding is checked by the round trip.

using Painter = std::function<uint8_t(Raster const& image, int x, int y, int channel, std::mt19937& random)>;

Raster paint(int width, int height, Painter const& painter)
{
    Raster image = Raster::create(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.row(y)[3 * x + c] = painter(image, x, y, c, random);
    return image;
}

uint8_t left_of(Raster const& image, int x, int y, int c)
{
    return x ? image.row(y)[3 * (x - 1) + c] : 0;
}
uint8_t above_of(Raster const& image, int x, int y, int c)
{
    return y ? image.row(y - 1)[3 * x + c] : 0;
}
uint8_t corner_of(Raster const& image, int x, int y, int c)
{
    return x && y ? image.row(y - 1)[3 * (x - 1) + c] : 0;
}

struct FilterCase {
    char const* name;
    int expected_filter;
    Painter painter;
};

std::vector<FilterCase> const FILTER_CASES = {
    // Values near zero as signed bytes, jumping about: any prediction only adds.
    { "none", 0,
        [](Raster const&, int, int, int, std::mt19937& r) {
            return uint8_t(std::array { 0, 16, 240 }[r() % 3]);
        } },
    // A ramp along each row, noise down the columns.
    { "sub", 1,
        [](Raster const& im, int x, int y, int c, std::mt19937& r) {
            return x ? uint8_t(left_of(im, x, y, c) + 3) : uint8_t(r());
        } },
    // Noise along the first row, each row below it the one above plus 1.
    { "up", 2,
        [](Raster const& im, int x, int y, int c, std::mt19937& r) {
            return y ? uint8_t(above_of(im, x, y, c) + 1) : uint8_t(r());
        } },
    // Each value the mean of its left and upper neighbours.
    { "average", 3,
        [](Raster const& im, int x, int y, int c, std::mt19937& r) {
            return x && y ? uint8_t((left_of(im, x, y, c) + above_of(im, x, y, c)) / 2) : uint8_t(r());
        } },
    // Each value the Paeth prediction from its neighbours.
    { "paeth", 4,
        [](Raster const& im, int x, int y, int c, std::mt19937& r) {
            return x && y ? uint8_t(paeth(left_of(im, x, y, c), above_of(im, x, y, c), corner_of(im, x, y, c)))
                          : uint8_t(r());
        } },
};

void PrintTo(FilterCase const& c, std::ostream* out)
{
    *out << c.name;
}

class PngFilters : public testing::TestWithParam<FilterCase> { };

TEST_P(PngFilters, RoundTripsThroughTheFilterItFavours)
{
    FilterCase const& c = GetParam();
    Raster const image = paint(40, 12, c.painter);
    Decoded const decoded = decode(encode_png(image));
    EXPECT_TRUE(same_pixels(decoded.image, image));
    // The heuristic may prefer another filter on some rows (Paeth often predicts as well);
    // what matters is that the filter under test is used, and so checked by the round trip.
    size_t const uses = size_t(std::count(decoded.filters.begin(), decoded.filters.end(), c.expected_filter));
    EXPECT_GE(uses, 3u) << "filter " << c.expected_filter << " chosen for " << uses << " of " << decoded.filters.size()
                        << " rows";
}

INSTANTIATE_TEST_SUITE_P(EachFilter, PngFilters, testing::ValuesIn(FILTER_CASES),
    [](testing::TestParamInfo<FilterCase> const& info) { return std::string(info.param.name); });

// ---- Sizes and content.

struct ImageCase {
    char const* name;
    int width, height;
    bool flat;
};

ImageCase const IMAGE_CASES[] = {
    { "one_pixel", 1, 1, false },
    { "one_column", 1, 9, false },
    { "one_row", 7, 1, false },
    { "seven_wide", 7, 5, false },
    { "flat_seven_wide", 7, 5, true },
    { "flat_one_wide", 1, 6, true },
    { "odd_size", 33, 17, false },
    // Noise does not compress: several IDAT chunks and several bands of rows.
    { "several_chunks", 301, 299, false },
    { "flat_large", 1000, 700, true },
    // Bands (here 30 of 24 rows) are compressed apart and joined into one stream.
    { "noise_several_bands", 900, 700, false },
};

void PrintTo(ImageCase const& c, std::ostream* out)
{
    *out << c.width << " x " << c.height << (c.flat ? " flat" : " noise");
}

class PngRoundTrip : public testing::TestWithParam<ImageCase> { };

TEST_P(PngRoundTrip, DecodesToTheSamePixels)
{
    ImageCase const& c = GetParam();
    Raster const image = c.flat ? Raster::filled(c.width, c.height, { 200, 17, 99 })
                                : test::noise_raster(c.width, c.height, uint32_t(c.width * 1000 + c.height));
    std::vector<uint8_t> const png = encode_png(image);
    EXPECT_TRUE(same_pixels(decode(png).image, image));
    if (c.flat && c.width * c.height > 100000) {
        EXPECT_LT(png.size(), 10000u) << "a flat image should compress to almost nothing";
    }
    if (c.width * c.height > 80000 && !c.flat) {
        size_t idat_count = 0;
        for (auto const& chunk : read_chunks(png))
            idat_count += chunk.type == "IDAT";
        EXPECT_GT(idat_count, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, PngRoundTrip, testing::ValuesIn(IMAGE_CASES),
    [](testing::TestParamInfo<ImageCase> const& info) { return std::string(info.param.name); });

// ---- Streaming: how the bytes reach the sink, on which threads, and what they cost.

// Noise on every other row, flat rows between: compresses to about half, in 4 bands of a
// megabyte (with_threads), so that several threads share the bands and their finished bands
// queue up.
Raster banded_image()
{
    Raster image = Raster::filled(1200, 900, { 5, 6, 7 });
    std::mt19937 random(42);
    for (int y = 0; y < image.height(); y += 2) {
        for (size_t i = 0; i < image.stride(); ++i)
            image.row(y)[i] = uint8_t(random() % 64);
    }
    return image;
}

constexpr size_t ALL = SIZE_MAX;

// Bands of a megabyte, the largest, which the mosaics of 128 MB and more have: the tests
// below count bands by them (the default sizing has a test of its own).
constexpr size_t MEGABYTE_BANDS = size_t(1) << 20;

PngWriteOptions with_threads(size_t threads)
{
    PngWriteOptions options;
    options.threads.count = threads;
    options.band_bytes = MEGABYTE_BANDS;
    return options;
}

std::vector<uint8_t> written(Raster const& image, PngWriteOptions const& options)
{
    std::vector<uint8_t> file;
    PngWriter(image, options).write([&](std::span<uint8_t const> bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
    });
    return file;
}

// Starts the first `allowed` threads and then refuses, as the system does when it has no
// more (std::jthread throws std::system_error).
ThreadStarter refusing_after(size_t allowed)
{
    auto started = std::make_shared<std::atomic<size_t>>(0);
    return [=](std::function<void()> work) {
        if (started->fetch_add(1) >= allowed)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread refused");
        return std::jthread(std::move(work));
    };
}

struct ThreadCase {
    char const* name;
    size_t threads;
    bool caller_waits; // a while_waiting callback is given
    size_t allowed; // threads the system lets start
};

ThreadCase const THREAD_CASES[] = {
    { "one", 1, false, ALL },
    { "two", 2, false, ALL },
    { "three", 3, false, ALL },
    { "eight_for_four_bands", 8, false, ALL },
    { "caller_waits_for_one", 1, true, ALL },
    { "caller_waits_for_three", 3, true, ALL },
    { "none_of_three_helpers_start", 4, false, 0 },
    { "one_of_three_helpers_starts", 4, false, 1 },
    { "caller_waits_but_none_start", 3, true, 0 },
    { "caller_waits_and_one_of_three_starts", 3, true, 1 },
};

void PrintTo(ThreadCase const& c, std::ostream* out)
{
    *out << c.name;
}

class PngWriterThreads : public testing::TestWithParam<ThreadCase> { };

// The bands are cut at fixed rows whatever the thread count, so the file is the same to
// the byte, and one zlib stream with one Adler-32 (checked by inflate). The sink gets it
// a chunk at a time, never two calls at once; while_waiting runs on the calling thread.
TEST_P(PngWriterThreads, SameBytesHoweverManyThreadsRun)
{
    ThreadCase const& c = GetParam();
    Raster const image = banded_image();
    static std::vector<uint8_t> const one_thread = written(banded_image(), with_threads(1));

    std::thread::id const caller = std::this_thread::get_id();
    std::atomic<bool> in_sink { false };
    std::atomic<bool> overlapped { false };
    std::atomic<bool> waited_elsewhere { false };
    size_t largest_call = 0;
    size_t calls = 0;
    std::vector<uint8_t> file;

    PngWriteOptions options = with_threads(c.threads);
    if (c.caller_waits)
        options.threads.while_waiting
            = [&] { waited_elsewhere = waited_elsewhere || std::this_thread::get_id() != caller; };
    if (c.allowed != ALL)
        options.threads.start_thread = refusing_after(c.allowed);
    PngWriter const writer(image, options);
    writer.write([&](std::span<uint8_t const> bytes) {
        if (in_sink.exchange(true))
            overlapped = true;
        file.insert(file.end(), bytes.begin(), bytes.end());
        largest_call = std::max(largest_call, bytes.size());
        ++calls;
        in_sink = false;
    });

    EXPECT_TRUE(file == one_thread) << file.size() << " bytes against " << one_thread.size();
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(waited_elsewhere);
    EXPECT_LE(largest_call, size_t(12 + (64 << 10))) << "more than one IDAT chunk at a time";
    EXPECT_GT(calls, file.size() / (65 << 10));
    if (std::string(c.name) == "one") {
        EXPECT_TRUE(same_pixels(decode(file).image, image));
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PngWriterThreads, testing::ValuesIn(THREAD_CASES),
    [](testing::TestParamInfo<ThreadCase> const& info) { return std::string(info.param.name); });

// Waits up to ten seconds for `ready`; false when it never came.
bool wait_for(std::mutex& mutex, std::condition_variable& changed, std::function<bool()> const& ready)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), ready);
}

// With while_waiting, the calling thread only waits: the bands reach the sink from another
// thread, which here holds the first band until the caller has called while_waiting twice.
TEST(PngWriter, TheCallingThreadKeepsCallingWhileWaitingWhileOthersWork)
{
    Raster const image = banded_image();
    std::thread::id const caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    int waits = 0;
    bool held_back = false;
    std::vector<uint8_t> file;

    PngWriteOptions options = with_threads(2);
    options.threads.while_waiting = [&] {
        std::lock_guard lock(mutex);
        ++waits;
        changed.notify_all();
    };
    PngWriter(image, options).write([&](std::span<uint8_t const> bytes) {
        if (std::this_thread::get_id() != caller && !held_back) {
            held_back = true;
            EXPECT_TRUE(wait_for(mutex, changed, [&] { return waits >= 2; }))
                << "while_waiting was not called while a band was being written";
        }
        file.insert(file.end(), bytes.begin(), bytes.end());
    });
    EXPECT_TRUE(held_back) << "no band was written by another thread";
    EXPECT_TRUE(file == written(image, with_threads(1)));
}

// The first error, from the sink (a full disk) or from while_waiting, ends the writing:
// the other threads stop, the sink hears nothing more, and write() rethrows it.
TEST(PngWriter, AFailureStopsTheWritingAndIsRethrown)
{
    Raster const image = banded_image();
    struct Case {
        char const* name;
        size_t failing_call; // the sink call that throws; 0: none
        bool waiting_fails; // while_waiting throws once a band is being written
        char const* message;
    };
    Case const cases[] = {
        { "the header", 1, false, "disk full" },
        { "a band", 3, false, "disk full" },
        { "the last chunk", 0, false, "" }, // filled in below: the calls of a whole file
        { "while_waiting", 0, true, "repaint failed" },
    };
    size_t whole_file_calls = 0;
    PngWriter(image, with_threads(1)).write([&](std::span<uint8_t const>) { ++whole_file_calls; });
    ASSERT_GT(whole_file_calls, 3u);

    for (Case c : cases) {
        if (std::string(c.name) == "the last chunk") {
            c.failing_call = whole_file_calls;
            c.message = "disk full";
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool waited = false;
        size_t calls = 0;
        size_t calls_after_failure = 0;
        PngWriteOptions options = with_threads(3);
        if (c.waiting_fails) {
            options.threads.while_waiting = [&] {
                std::lock_guard lock(mutex);
                waited = true;
                changed.notify_all();
                throw Error("repaint failed");
            };
        }
        PngWriter const writer(image, options);
        try {
            writer.write([&](std::span<uint8_t const>) {
                std::unique_lock lock(mutex);
                if (calls >= c.failing_call && c.failing_call != 0)
                    ++calls_after_failure;
                if (++calls == c.failing_call)
                    throw Error("disk full");
                if (c.waiting_fails && calls == 2) {
                    lock.unlock();
                    EXPECT_TRUE(wait_for(mutex, changed, [&] { return waited; })) << c.name;
                }
            });
            ADD_FAILURE() << c.name << ": no error";
        } catch (Error const& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        EXPECT_EQ(calls_after_failure, 0u) << c.name;
        if (c.waiting_fails) {
            EXPECT_LT(calls, whole_file_calls) << c.name;
        }
    }
}

// Without a band size given, the image alone sizes the bands: about 128 of 64 KiB to a
// megabyte, so that even a 1920 x 1080 mosaic gives every core several (bands of a megabyte
// gave it six), and the largest mosaics keep bands of a megabyte. The thread count never
// decides, so the file is the same to the byte however many threads write it.
TEST(PngWriter, DefaultBandsAreSizedFromTheImageAlone)
{
    struct Case {
        int width, height;
        int rows; // of each band
        int bands;
    };
    Case const cases[] = {
        { 1920, 1080, 11, 99 }, // 6.2 MB: bands of 64 KiB (11 rows of 5761 bytes)
        { 4000, 3000, 23, 131 }, // 36 MB: a 128th each, 281 kB
        { 8000, 6000, 43, 140 }, // 144 MB: a megabyte each
        { 640, 480, 34, 15 }, // 0.9 MB: 64 KiB
        { 100, 50, 50, 1 }, // smaller than one band
        { 400000, 3, 1, 3 }, // a row of more than a megabyte: one row a band
    };
    for (auto const& c : cases) {
        int const rows = png_band_rows(c.width, c.height);
        EXPECT_EQ(rows, c.rows) << c.width << " x " << c.height;
        EXPECT_EQ((c.height + rows - 1) / rows, c.bands) << c.width << " x " << c.height;
    }
    EXPECT_EQ(png_band_rows(1920, 1080, 4096), 1) << "a band size given is kept, down to one row";

    Raster const image = test::noise_raster(960, 540, 11); // 25 bands of 22 rows
    std::vector<uint8_t> const one_thread = encode_png(image, 1);
    EXPECT_TRUE(same_pixels(decode(one_thread).image, image));
    for (size_t threads : { 2, 7 })
        EXPECT_TRUE(encode_png(image, threads) == one_thread) << threads << " threads";
}

// Many bands of a few rows and a sink that dawdles over each chunk while the band it came
// from is half copied: the other threads run ahead until every slot is full, and must not
// reuse the slot of a band that is still being written.
TEST(PngWriter, ASlotIsReusedOnlyOnceItsBandIsWritten)
{
    Raster const image = test::noise_raster(300, 200, 3);
    PngWriteOptions options;
    options.band_bytes = 4096; // 4 rows: 50 bands
    std::vector<uint8_t> expected;
    PngWriter(image, options).write([&](std::span<uint8_t const> bytes) {
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    });
    EXPECT_TRUE(same_pixels(decode(expected).image, image));

    for (size_t threads : { 2, 3, 5 }) {
        options.threads.count = threads;
        std::vector<uint8_t> file;
        PngWriter(image, options).write([&](std::span<uint8_t const> bytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            file.insert(file.end(), bytes.begin(), bytes.end());
        });
        EXPECT_TRUE(file == expected) << threads << " threads";
    }
}

// What a writer holds in the memory budget while it lives.
uint64_t reserved_by(Raster const& image, size_t threads)
{
    uint64_t const before = memory_budget().held();
    PngWriter const writer(image, with_threads(threads));
    return memory_budget().held() - before;
}

// The threads that write the file: the calling thread and those it starts.
size_t threads_writing(Raster const& image, size_t threads)
{
    std::atomic<size_t> started { 0 };
    PngWriteOptions options = with_threads(threads);
    options.threads.start_thread = [&](std::function<void()> work) {
        ++started;
        return std::jthread(std::move(work));
    };
    PngWriter(image, options).write([](std::span<uint8_t const>) {});
    return started + 1;
}

// Every buffer is reserved before anything is written, for as long as the writer lives.
// Short of memory it plans fewer threads; short even for one, it refuses with the
// budget's report under the name it was given.
TEST(PngWriter, ReservesItsBuffersFirstAndPlansFewerThreadsWhenShort)
{
    Raster const image = Raster::filled(2000, 1000, { 1, 2, 3 }); // six bands
    uint64_t const held_before = memory_budget().held();
    uint64_t four_threads = 0;
    uint64_t one_thread = 0;
    {
        test::ScopedMemoryBudget plenty(uint64_t(1) << 36);
        EXPECT_EQ(threads_writing(image, 4), 4u);
        four_threads = reserved_by(image, 4);
        one_thread = reserved_by(image, 1);
    }
    EXPECT_EQ(memory_budget().held(), held_before);
    {
        // The buffers depend on the threads and the width, not on the height.
        test::ScopedMemoryBudget plenty(uint64_t(1) << 36);
        Raster const five_times_taller = Raster::create(2000, 5000);
        EXPECT_EQ(reserved_by(five_times_taller, 4), four_threads);
    }
    // One thread: at least its filtered band and that band's compressed buffer (2 MB).
    EXPECT_GT(one_thread, uint64_t(2'000'000));
    EXPECT_GT(four_threads, 3 * one_thread);

    {
        test::ScopedMemoryBudget short_of_four(four_threads - 1);
        EXPECT_EQ(threads_writing(image, 4), 2u);
        EXPECT_LT(reserved_by(image, 4), four_threads);
    }
    {
        test::ScopedMemoryBudget short_of_one(one_thread - 1);
        try {
            PngWriter const none(image, with_threads(4), "big.png");
            ADD_FAILURE() << "no error";
        } catch (Error const& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("big.png: needs ")) << error.what();
        }
        EXPECT_EQ(memory_budget().held(), held_before);
    }
}

TEST(EncodePng, RefusesAnEmptyImage)
{
    for (auto [w, h] : { std::pair { 0, 0 }, std::pair { 0, 5 }, std::pair { 5, 0 } })
        EXPECT_THROW(encode_png(Raster::create(w, h)), Error) << w << " x " << h;
}

}
}
