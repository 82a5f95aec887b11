// The resampler's two sets of pixel loops against each other: the portable loops, which a
// processor without AVX2 runs, and the AVX2 loops, on the same arguments, within the
// preconditions resample_loops.h states. They must write the same values and nothing past
// what they are asked for (a guard follows every output); every input buffer is exactly as
// long as the loops may read, so that AddressSanitizer sees a read past it. A difference
// aborts with the loop and the first value that differs. Without AVX2 there is nothing to
// compare, and every input passes.
//
// The first byte picks the loop, the next few its sizes, shift and offsets; the rest,
// repeated as often as needed, gives the pixel values and the weights. Where weights would
// let a sum leave int32 (or a horizontal result int16) they are halved, or the shift made
// larger, until they do not, as the resampler's plan does by choosing its scales.

#include "imaging/resample/resample_loops.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

using namespace nijiori;

constexpr int64_t INT32_LIMIT = std::numeric_limits<int32_t>::max();

// The parameters from the front of the input, the values from the rest, over and over.
class Input {
public:
    Input(uint8_t const* data, size_t size)
        : m_data(data)
        , m_size(size)
    { }

    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    unsigned u16() { return unsigned(byte()) | unsigned(byte()) << 8; }

    // Once the parameters are read: the values.
    uint8_t value_byte()
    {
        if (m_at >= m_size)
            return 0;
        uint8_t const value = m_data[m_at + m_next % (m_size - m_at)];
        ++m_next;
        return value;
    }
    int16_t value_i16() { return int16_t(uint16_t(value_byte() | value_byte() << 8)); }
    // Pixel-like values (0..255) or any int16, as `wide` says.
    int16_t value(bool wide) { return wide ? value_i16() : int16_t(value_byte()); }

private:
    uint8_t const* m_data;
    size_t m_size;
    size_t m_at = 0;
    size_t m_next = 0;
};

template <typename T>
[[noreturn]] void differ(char const* loop, std::vector<T> const& portable, std::vector<T> const& avx2)
{
    auto const where = std::mismatch(portable.begin(), portable.end(), avx2.begin());
    std::fprintf(stderr, "%s: the portable and AVX2 loops differ at %zu of %zu: %d and %d\n", loop,
        size_t(where.first - portable.begin()), portable.size(), int(*where.first), int(*where.second));
    std::abort();
}

template <typename T>
void compare(char const* loop, std::vector<T> const& portable, std::vector<T> const& avx2)
{
    if (portable != avx2)
        differ(loop, portable, avx2);
}

// What the sums of a loop's call come to, each over its weights and values.
struct Sums {
    int64_t magnitude = 0; // the largest sum of |weight * value|: no partial sum is larger
    int64_t low = 0; // the smallest and largest sums
    int64_t high = 0;

    template <typename Value>
    void add(int16_t const* weights, int taps, Value const& value)
    {
        int64_t m = 0, sum = 0;
        for (int t = 0; t < taps; ++t) {
            int64_t const product = int64_t(weights[t]) * value(t);
            m += product < 0 ? -product : product;
            sum += product;
        }
        magnitude = std::max(magnitude, m);
        low = std::min(low, sum);
        high = std::max(high, sum);
    }

    // Every partial sum, plus the rounding, fits int32.
    bool fit(int down) const { return magnitude + (int64_t(1) << (down - 1)) <= INT32_LIMIT; }

    bool results_fit(int down) const
    {
        int64_t const half = int64_t(1) << (down - 1);
        return (low + half) >> down >= INT16_MIN && (high + half) >> down <= INT16_MAX;
    }
};

// Divides the weights by the power of two that brings every sum within int32: each
// product's magnitude at most halves with each halving of its weight.
void shrink(std::vector<int16_t>& weights, Sums const& sums, int down)
{
    int64_t const room = INT32_LIMIT - (int64_t(1) << (down - 1));
    int bits = 0;
    while ((sums.magnitude >> bits) > room)
        ++bits;
    for (int16_t& w : weights)
        w = int16_t(w / (int32_t(1) << bits));
}

void check_widen(Input& in, ResampleLoops const& portable, ResampleLoops const& avx2)
{
    size_t const n = in.u16() % 4097;
    int const bits = in.byte() % 8;
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = in.value_byte();
    std::vector<int16_t> a(n + 16, -7), b(n + 16, -7);
    portable.widen(bytes.data(), n, bits, a.data());
    avx2.widen(bytes.data(), n, bits, b.data());
    compare("widen", a, b);
}

void check_split_planes(Input& in, ResampleLoops const& portable, ResampleLoops const& avx2)
{
    int const width = int(in.u16() % 2049);
    std::vector<uint8_t> rgb(size_t(width) * 3);
    for (uint8_t& b : rgb)
        b = in.value_byte();
    // Three planes apart, so that a write past one is seen in its own guard.
    auto split = [&](ResampleLoops const& loops) {
        std::vector<int16_t> red(size_t(width) + 16, -7), green(red), blue(red);
        loops.split_planes(rgb.data(), width, red.data(), green.data(), blue.data());
        red.insert(red.end(), green.begin(), green.end());
        red.insert(red.end(), blue.begin(), blue.end());
        return red;
    };
    compare("split_planes", split(portable), split(avx2));
}

void check_horizontal_dots(Input& in, ResampleLoops const& portable, ResampleLoops const& avx2)
{
    int const count = in.byte() % 65;
    int const stride = HORIZONTAL_TAP_BLOCK * (1 + in.byte() % 64);
    int down = 1 + in.byte() % 30;
    int const plane_size = stride + in.byte();
    bool const wide = in.byte() & 1;
    std::vector<int32_t> first(size_t(count) + 1); // + 1: never empty, for data()
    for (int32_t& f : first)
        f = int32_t(in.u16() % unsigned(plane_size - stride + 1));
    std::vector<int16_t> planes[3];
    for (auto& plane : planes) {
        plane.resize(size_t(plane_size));
        for (int16_t& v : plane)
            v = in.value(wide);
    }
    std::vector<int16_t> weights(size_t(count) * size_t(stride) + 1);
    for (int16_t& w : weights)
        w = in.value_i16();

    // Within the preconditions: no partial sum leaves int32 (whatever order the loop adds
    // in: the sum of the products' magnitudes, plus the rounding, fits) and every result
    // fits int16.
    auto measure = [&] {
        Sums sums;
        for (int i = 0; i < count; ++i)
            for (auto const& plane : planes)
                sums.add(&weights[size_t(i) * size_t(stride)], stride,
                    [&](int t) { return plane[size_t(first[size_t(i)] + t)]; });
        return sums;
    };
    for (Sums sums = measure(); !sums.results_fit(down) || !sums.fit(down);) {
        if (!sums.fit(down)) {
            shrink(weights, sums, down);
            sums = measure();
        } else {
            ++down;
        }
    }

    auto dots = [&](ResampleLoops const& loops) {
        std::vector<int16_t> out(size_t(count) * 3 + 16, -7);
        loops.horizontal_dots(planes[0].data(), planes[1].data(), planes[2].data(), count, first.data(), weights.data(),
            stride, down, out.data());
        return out;
    };
    compare("horizontal_dots", dots(portable), dots(avx2));
}

void check_vertical_dots(Input& in, ResampleLoops const& portable, ResampleLoops const& avx2)
{
    int const taps = 1 + int(in.u16() % 300);
    size_t const n = in.u16() % 600;
    int const down = 1 + in.byte() % 30;
    int const row_count = 1 + in.byte() % std::min(taps, 16);
    bool const wide = in.byte() & 1;
    // A few rows, each read from its own offset, by several taps as a ring's rows are.
    std::vector<std::vector<int16_t>> rows(static_cast<size_t>(row_count));
    for (auto& row : rows) {
        row.resize(n + in.byte() % 8);
        for (int16_t& v : row)
            v = in.value(wide);
    }
    std::vector<int16_t const*> pointers(static_cast<size_t>(taps));
    for (int16_t const*& pointer : pointers) {
        auto const& row = rows[in.byte() % rows.size()];
        pointer = row.data() + (row.size() - n);
    }
    std::vector<int16_t> weights(static_cast<size_t>(taps));
    for (int16_t& w : weights)
        w = in.value_i16();

    // Within the precondition: no partial sum leaves int32.
    Sums sums;
    for (size_t k = 0; k < n; ++k)
        sums.add(weights.data(), taps, [&](int t) { return pointers[size_t(t)][k]; });
    if (!sums.fit(down))
        shrink(weights, sums, down);

    auto dots = [&](ResampleLoops const& loops) {
        std::vector<uint8_t> out(n + 32, 0x5a);
        loops.vertical_dots(pointers.data(), weights.data(), taps, n, down, out.data());
        return out;
    };
    compare("vertical_dots", dots(portable), dots(avx2));
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    ResampleLoops const* avx2 = avx2_resample_loops();
    if (size == 0 || avx2 == nullptr)
        return 0;
    ResampleLoops const& portable = portable_resample_loops();
    Input in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        check_widen(in, portable, *avx2);
        break;
    case 1:
        check_split_planes(in, portable, *avx2);
        break;
    case 2:
        check_horizontal_dots(in, portable, *avx2);
        break;
    case 3:
        check_vertical_dots(in, portable, *avx2);
        break;
    }
    return 0;
}
