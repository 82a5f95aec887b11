// Our loops for Little CMS's 8-bit matrix-shaper conversion (colour/matrix_shaper_kernel.h)
// against Little CMS itself, on every one of the 2^24 colours, through the profiles phones,
// cameras and photo editors embed; and the numbers those loops refuse, or leave to the
// portable loops, against the evaluator's formula.

#include "colour/matrix_shaper_kernel.h"
#include "support/colour_reference.h"
#include "support/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace nijiori::test {
namespace {

// Runs a conversion kernel over the whole RGB cube beside a reference and counts the colours where
// the two disagree. For real profiles the reference is a Little CMS transform: observed() builds
// it and captures the numbers the kernel is then made from, so both sides start from the same
// pipeline. For made-up numbers evaluate() is the reference, which lets single values be pushed
// past what the loops hold, to see which loops take over or that no kernel is made. The last test
// covers row lengths, conversion in place and plane output, with guard values behind the data.
std::string const COLOUR_DATA = std::string(NIJIORI_TEST_DATA_DIR) + "/colour/";

// The profile is given as a function rather than as bytes because the table is filled during
// static initialisation; a fixture is read when a running test calls icc().
struct ProfileCase {
    char const* what;
    std::vector<uint8_t> (*icc)();
};

std::vector<uint8_t> profile_of(char const* fixture)
{
    return stored_samples(COLOUR_DATA + fixture).profile;
}

ProfileCase const PROFILES[] = {
    { "DisplayP3", display_p3_profile },
    // colord-data's, as the fixtures embed them.
    { "AdobeRGB1998", [] { return profile_of("jpeg-adobe-rgb.jpg"); } },
    { "ProPhotoRGB", [] { return profile_of("tiff-prophoto.tif"); } },
    { "WideGamutRGB", [] { return profile_of("png-wide-gamut.png"); } },
};

// Little CMS's transform from `icc` to its sRGB as the program makes it, and the numbers read
// from its pipeline while it is made.
struct Observed {
    std::optional<MatrixShaperNumbers> numbers;
    // Declared before the transform so that it is destroyed after it: the transform is created in
    // this context and needs it until it is deleted.
    LcmsContext context;
    LcmsTransform transform;
};

std::unique_ptr<Observed> observed(std::vector<uint8_t> const& icc)
{
    auto seen = std::make_unique<Observed>();
    LcmsProfile const profile(cmsOpenProfileFromMemTHR(seen->context.get(), icc.data(), cmsUInt32Number(icc.size())));
    LcmsProfile const srgb(cmsCreate_sRGBProfileTHR(seen->context.get()));
    // The observer has to be in place before the transform is created, since the pipeline is seen
    // during that call. If it is called more than once, the last reading stays in numbers.
    EXPECT_TRUE(
        seen->context.observe_pipelines([&](cmsPipeline const* pipeline, cmsUInt32Number in, cmsUInt32Number out) {
            seen->numbers = read_matrix_shaper(pipeline, in, out);
        }));
    seen->transform.reset(cmsCreateTransformTHR(
        seen->context.get(), profile.get(), TYPE_RGB_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
    // The lambda refers to the local variable seen, so it must be removed before this function
    // returns. The profiles may be closed here too, as a finished Little CMS transform no longer
    // needs them.
    seen->context.observe_pipelines({});
    return seen;
}

// All four extensions are required; with any one missing, the tests expect the portable loops even
// from Loops::Fastest.
bool processor_has_avx512_loops()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
}

// Every colour, 2^16 at a time (R and G fixed in each), through `convert` and through `expected`.
struct Differences {
    // Counts colours, not channels: a pixel wrong in all three channels adds one.
    size_t colours = 0;
    int largest = 0;
};

template <typename Convert, typename Expected>
Differences compare_every_colour(Convert const& convert, Expected const& expected)
{
    Differences differences;
    std::vector<uint8_t> colours(3 << 16);
    std::vector<uint8_t> ours(colours.size());
    std::vector<uint8_t> theirs(colours.size());
    for (uint32_t red = 0; red < 256; ++red) {
        // The low 16 bits of i hold green and blue: with red 2, i = 0x0304 gives the colour (2, 3,
        // 4).
        for (uint32_t i = 0; i < (1u << 16); ++i) {
            colours[3 * i] = uint8_t(red);
            colours[3 * i + 1] = uint8_t(i >> 8);
            colours[3 * i + 2] = uint8_t(i);
        }
        convert(colours.data(), ours.data(), size_t(1) << 16);
        expected(colours.data(), theirs.data(), size_t(1) << 16);
        for (size_t i = 0; i < colours.size(); i += 3) {
            int largest = 0;
            for (size_t c = 0; c < 3; ++c)
                largest = std::max(largest, std::abs(int(ours[i + c]) - int(theirs[i + c])));
            differences.colours += largest > 0;
            differences.largest = std::max(differences.largest, largest);
        }
    }
    return differences;
}

class MatrixShaperProfiles : public testing::TestWithParam<ProfileCase> { };

TEST_P(MatrixShaperProfiles, EveryColourAsLittleCmsConvertsIt)
{
    std::vector<uint8_t> const icc = GetParam().icc();
    ASSERT_FALSE(icc.empty());
    std::unique_ptr<Observed> const seen = observed(icc);
    ASSERT_TRUE(seen->transform);
    ASSERT_TRUE(seen->numbers) << "Little CMS converts it through its matrix-shaper evaluator";
    // Where the processor lacks the AVX-512 extensions, no name is demanded of Fastest, but its
    // results must still match exactly.
    for (auto const loops : { MatrixShaperKernel::Loops::Portable, MatrixShaperKernel::Loops::Fastest }) {
        std::unique_ptr<MatrixShaperKernel const> const kernel = MatrixShaperKernel::make(*seen->numbers, loops);
        ASSERT_NE(kernel, nullptr);
        if (loops == MatrixShaperKernel::Loops::Fastest && processor_has_avx512_loops()) {
            EXPECT_STREQ(kernel->loops_name(), "AVX-512");
        }
        Differences const differences
            = compare_every_colour([&](uint8_t const* in, uint8_t* out, size_t n) { kernel->convert(in, out, n); },
                [&](uint8_t const* in, uint8_t* out, size_t n) {
                    cmsDoTransform(seen->transform.get(), in, out, cmsUInt32Number(n));
                });
        EXPECT_EQ(differences.colours, 0u) << kernel->loops_name() << " loops: " << differences.colours
                                           << " colours differ, by up to " << differences.largest << " levels";
    }
}

INSTANTIATE_TEST_SUITE_P(Embedded, MatrixShaperProfiles, testing::ValuesIn(PROFILES),
    [](testing::TestParamInfo<ProfileCase> const& info) { return std::string(info.param.what); });

// The evaluator's formula (colour/matrix_shaper.h), one pixel at a time, in 64 bits.
void evaluate(MatrixShaperNumbers const& numbers, uint8_t const* in, uint8_t* out, size_t pixels)
{
    for (size_t i = 0; i < pixels; ++i, in += 3, out += 3) {
        uint8_t result[3];
        for (size_t c = 0; c < 3; ++c) {
            // The 8192 is half of 2^14, so the shift below rounds to the nearest index. White in
            // made_up_numbers() sums to 16384 * 16384 + 8192, which shifts down to 16384. The
            // 64-bit sum leaves room for the cases whose offsets are near 2^30.
            int64_t sum = int64_t(numbers.offset[c]) + 8192;
            for (size_t k = 0; k < 3; ++k)
                sum += int64_t(numbers.matrix[c][k]) * numbers.input[k][in[k]];
            // Negative matrix entries can take the sum below zero and large offsets can take it
            // past the table, so the index is clamped before the lookup.
            result[c] = numbers.output[c][size_t(std::clamp<int64_t>(sum >> 14, 0, MatrixShaperNumbers::ONE))];
        }
        // Written after all three channels are computed, since each of them reads the whole input
        // pixel; in and out may therefore be the same row.
        std::copy(result, result + 3, out);
    }
}

// Made-up numbers: a gamma-like input curve, a wide matrix, an output curve that rises by
// steps of many levels near black.
MatrixShaperNumbers made_up_numbers()
{
    MatrixShaperNumbers numbers {};
    for (auto& curve : numbers.input)
        for (size_t v = 0; v < 256; ++v)
            curve[v] = int32_t(16384.0 * (double(v) / 255) * (double(v) / 255) + 0.5);
    // Each row adds up to 16384, the curves' value for full intensity, so equal inputs give equal
    // sums and greys stay grey: 21000 - 4000 - 616 = 16384.
    numbers.matrix = { { { 21000, -4000, -616 }, { -900, 18000, -716 }, { -300, -1500, 18184 } } };
    for (auto& curve : numbers.output)
        for (size_t i = 0; i < curve.size(); ++i)
            curve[i] = uint8_t(255 * std::cbrt(double(i) / 16384));
    return numbers;
}

// Numbers the AVX-512 loops do not hold are left to the portable ones, which give the formula's
// results exactly; numbers whose sums leave 32 bits get no kernel (Little CMS converts).
TEST(MatrixShaperKernel, NumbersBeyondTheLoops)
{
    struct Case {
        char const* what;
        void (*change)(MatrixShaperNumbers&);
        // The name expected on a processor that has the AVX-512 extensions.
        char const* loops; // nullptr: no kernel
    };
    Case const cases[] = {
        { "made up", [](MatrixShaperNumbers&) {}, "AVX-512" },
        { "a first column of 17 bits",
            [](MatrixShaperNumbers& n) {
                // 60000 does not fit a signed 16-bit value but does fit 17 bits, whose limit is
                // 65535; the 70000 of the next case does not. The row still adds up to 16384.
                n.matrix[0] = { 60000, -30000, -13616 };
            },
            "AVX-512" },
        { "a first column beyond 17 bits", [](MatrixShaperNumbers& n) { n.matrix[1][0] = 70000; }, "portable" },
        { "a second column beyond 16 bits", [](MatrixShaperNumbers& n) { n.matrix[2][1] = -40000; }, "portable" },
        { "input beyond 16 bits", [](MatrixShaperNumbers& n) { n.input[1][255] = 40000; }, "portable" },
        { "l of 65536 and more", [](MatrixShaperNumbers& n) { n.offset[2] = 65536 * 16384 - 8192; }, "portable" },
        { "an output curve that falls", [](MatrixShaperNumbers& n) { n.output[1][9000] = 3; }, "portable" },
        { "sums beyond 32 bits", [](MatrixShaperNumbers& n) { n.input[2][255] = 0x7FFFFFFF; }, nullptr },
        { "an output table too wide",
            [](MatrixShaperNumbers& n) {
                // Black's indices land near -65536 in one channel and 65536 in another. Each
                // channel's sums fit 32 bits, so it is the span between channels that gets this
                // case refused.
                n.offset[0] = -(1 << 30);
                n.offset[1] = 1 << 30;
            },
            nullptr },
    };
    for (auto const& c : cases) {
        MatrixShaperNumbers numbers = made_up_numbers();
        c.change(numbers);
        std::unique_ptr<MatrixShaperKernel const> const kernel
            = MatrixShaperKernel::make(numbers, MatrixShaperKernel::Loops::Fastest);
        if (!c.loops) {
            EXPECT_EQ(kernel, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(kernel, nullptr) << c.what;
        // Compared as a string, because comparing the two char pointers would compare addresses.
        bool const avx512 = std::string(c.loops) == "AVX-512";
        EXPECT_STREQ(kernel->loops_name(), avx512 && !processor_has_avx512_loops() ? "portable" : c.loops) << c.what;
        Differences const differences
            = compare_every_colour([&](uint8_t const* in, uint8_t* out, size_t n) { kernel->convert(in, out, n); },
                [&](uint8_t const* in, uint8_t* out, size_t n) { evaluate(numbers, in, out, n); });
        EXPECT_EQ(differences.colours, 0u) << c.what << ": up to " << differences.largest << " levels off";
    }
}

// Rows of any length, in place, and into the resizer's planes: the AVX-512 loops take 64
// pixels at a time and the rest through a copy.
TEST(MatrixShaperKernel, RowsOfAnyLengthInPlaceAndIntoPlanes)
{
    MatrixShaperNumbers const numbers = made_up_numbers();
    for (auto const loops : { MatrixShaperKernel::Loops::Portable, MatrixShaperKernel::Loops::Fastest }) {
        std::unique_ptr<MatrixShaperKernel const> const kernel = MatrixShaperKernel::make(numbers, loops);
        ASSERT_NE(kernel, nullptr);
        // Lengths on both sides of 32 and 64 cover a missing, a full and a partial last block; 130
        // is two blocks of 64 and 2 pixels over. With 0 pixels nothing may be written.
        for (size_t const pixels : { 0, 1, 31, 32, 33, 63, 64, 65, 130, 1000 }) {
            // Five guard bytes follow the pixels. They are copied into expected, so comparing
            // whole vectors also catches a write past the end.
            std::vector<uint8_t> row(3 * pixels + 5, 0xA5);
            for (size_t i = 0; i < 3 * pixels; ++i)
                row[i] = uint8_t(i * 37 + pixels);
            std::vector<uint8_t> expected = row;
            evaluate(numbers, row.data(), expected.data(), pixels);

            std::vector<int16_t> planes[3];
            // The guard here is -1, which no 8-bit level can equal.
            for (auto& plane : planes)
                plane.assign(pixels + 5, -1);
            kernel->convert_to_planes(row.data(), pixels, planes[0].data(), planes[1].data(), planes[2].data());
            std::vector<int16_t> expected_planes[3];
            for (size_t c = 0; c < 3; ++c) {
                expected_planes[c].assign(pixels + 5, -1);
                for (size_t x = 0; x < pixels; ++x)
                    expected_planes[c][x] = expected[3 * x + c];
                EXPECT_EQ(planes[c], expected_planes[c])
                    << kernel->loops_name() << ", " << pixels << " pixels, plane " << c << " (and nothing after)";
            }

            // Comes after the plane conversion because it overwrites row, the source of both.
            kernel->convert(row.data(), row.data(), pixels);
            EXPECT_EQ(row, expected) << kernel->loops_name() << ", " << pixels << " pixels (and nothing after)";
        }
    }
}

}
}
