#include "colour/colour_conversion.h"

#include "colour/code_point_profile.h"
#include "colour/icc_profile.h"
#include "colour/little_cms.h"
#include "colour/matrix_shaper_kernel.h"
#include "colour/srgb_profile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

// Little CMS as its jpgicc uses it (utils/jpgicc/jpgicc.c): the embedded profile opened from
// memory, one transform to sRGB with the intent named, made once and used for every row. Each
// conversion has a context of its own, so that Little CMS's error text reaches the note that
// says why a profile was ignored, and outlives its transform.

namespace nijiori {

namespace {

constexpr cmsUInt32Number INTENT = INTENT_PERCEPTUAL;
// No one-pixel cache (the only thing a transform changes as it runs, so that one transform
// serves every worker at once) and no black-point compensation (see the header).
constexpr cmsUInt32Number FLAGS = cmsFLAGS_NOCACHE;

// Conversions kept per generation: far more distinct profiles than a folder of photos holds,
// and a bound on what a folder of photos each with a profile of its own can make us keep.
constexpr size_t MAX_CACHED_CONVERSIONS = 256;
constexpr size_t MAX_CACHED_KEY_BYTES = size_t(64) << 20;

// A library's or a file's text as one short line of plain characters.
std::string one_line(std::string_view text, size_t at_most = 80)
{
    std::string line;
    for (char c : text) {
        if (line.size() == at_most)
            break;
        line += (c >= ' ' && c <= '~') ? c : ' ';
    }
    size_t const end = line.find_last_not_of(' ');
    size_t const begin = line.find_first_not_of(' ');
    return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
}

std::string description_of(cmsHPROFILE profile)
{
    char text[256] = "";
    cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
    std::string const description = one_line(text);
    if (description.empty())
        return "profile without a description";
    // Never to be read as our own words for no profile or one ignored.
    if (description == "none" || description.starts_with("ignored"))
        return "\"" + description + "\"";
    return description;
}

std::string with_detail(std::string_view what, LcmsContext const& context)
{
    std::string const detail = one_line(context.first_error());
    return detail.empty() ? std::string(what) : std::string(what) + " (" + detail + ")";
}

// A transform of Little CMS's own, with the context it was made in.
class LcmsColourTransform final : public ColourTransform {
public:
    LcmsColourTransform(std::unique_ptr<LcmsContext> context, LcmsTransform transform)
        : m_context(std::move(context))
        , m_transform(std::move(transform))
    {
        m_context->stop_keeping_errors();
    }

    void convert(uint8_t const* in, uint8_t* out, size_t pixels) const override
    {
        // Little CMS takes pixel counts of 32 bits.
        constexpr size_t STEP = size_t(1) << 30;
        for (size_t done = 0; done < pixels; done += STEP) {
            size_t const count = std::min(STEP, pixels - done);
            cmsDoTransform(m_transform.get(), in + done * input_bytes(), out + done * 3, cmsUInt32Number(count));
        }
    }

    char const* method() const override { return "Little CMS"; }

private:
    size_t input_bytes() const { return T_CHANNELS(cmsGetTransformInputFormat(m_transform.get())); }

    std::unique_ptr<LcmsContext> m_context; // outlives the transform (declared first)
    LcmsTransform m_transform;
};

// Grey pixels through a grey profile: 256 greys converted once, then looked up (R of each
// pixel, which is G and B too).
class GreyTable final : public ColourTransform {
public:
    explicit GreyTable(std::array<uint8_t, 256 * 3> const& table)
        : m_table(table)
    { }

    void convert(uint8_t const* in, uint8_t* out, size_t pixels) const override
    {
        for (size_t i = 0; i < pixels; ++i, in += 3, out += 3)
            std::memcpy(out, &m_table[size_t(in[0]) * 3], 3);
    }

    char const* method() const override { return "table of greys"; }

private:
    std::array<uint8_t, 256 * 3> m_table;
};

// Little CMS's own 8-bit matrix-shaper conversion, run by loops of ours
// (colour/matrix_shaper_kernel.h), which also write the resizer's planes.
class MatrixShaperTransform final : public ColourTransform, public BicubicResizer::PlaneSplitter {
public:
    explicit MatrixShaperTransform(std::unique_ptr<MatrixShaperKernel const> kernel)
        : m_kernel(std::move(kernel))
        , m_method(std::string("matrix-shaper, ") + m_kernel->loops_name())
    { }

    void convert(uint8_t const* in, uint8_t* out, size_t pixels) const override { m_kernel->convert(in, out, pixels); }

    char const* method() const override { return m_method.c_str(); }

    BicubicResizer::PlaneSplitter const* plane_splitter() const override { return this; }

    void split_planes(uint8_t const* rgb, size_t pixels, int16_t* red, int16_t* green, int16_t* blue) const override
    {
        m_kernel->convert_to_planes(rgb, pixels, red, green, blue);
    }

private:
    std::unique_ptr<MatrixShaperKernel const> m_kernel;
    std::string m_method;
};

// The colours a kernel is held to Little CMS's own transform on before it takes its place:
// every grey, each channel's ramp with the others at 0 and at 255, and a spread of 32768 more.
std::vector<uint8_t> colours_to_compare()
{
    std::vector<uint8_t> colours;
    for (int v = 0; v < 256; ++v) {
        uint8_t const value = uint8_t(v);
        colours.insert(colours.end(), { value, value, value });
        for (uint8_t const others : { uint8_t(0), uint8_t(255) }) {
            colours.insert(colours.end(), { value, others, others });
            colours.insert(colours.end(), { others, value, others });
            colours.insert(colours.end(), { others, others, value });
        }
    }
    uint32_t state = 2463534242u; // xorshift32
    for (int i = 0; i < 32768; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        colours.insert(colours.end(), { uint8_t(state), uint8_t(state >> 8), uint8_t(state >> 16) });
    }
    return colours;
}

// Our loops for `numbers`, where they give what `transform` (Little CMS's, from which the
// numbers were read) gives for the colours above; null otherwise, and Little CMS converts.
std::shared_ptr<ColourTransform const> matrix_shaper_in_place_of(
    MatrixShaperNumbers const& numbers, cmsHTRANSFORM transform)
{
    std::unique_ptr<MatrixShaperKernel const> kernel
        = MatrixShaperKernel::make(numbers, MatrixShaperKernel::Loops::Fastest);
    if (!kernel)
        return nullptr;
    std::vector<uint8_t> const colours = colours_to_compare();
    size_t const count = colours.size() / 3;
    std::vector<uint8_t> expected(colours.size());
    std::vector<uint8_t> ours(colours.size());
    cmsDoTransform(transform, colours.data(), expected.data(), cmsUInt32Number(count));
    kernel->convert(colours.data(), ours.data(), count);
    if (ours != expected)
        return nullptr;
    return std::make_shared<MatrixShaperTransform>(std::move(kernel));
}

// The transform from `source_profile` (made in `context`) to sRGB for pixels of `input`.
ColourConversion convert_from(std::unique_ptr<LcmsContext> context, LcmsProfile source_profile, ProfileInput input,
    bool inverted, std::string description)
{
    // Locals, so that they are closed before the context (a parameter) can go, whichever
    // order the parameters go in.
    LcmsProfile profile = std::move(source_profile);
    LcmsProfile const srgb(cmsCreate_sRGBProfileTHR(context->get()));
    if (!srgb)
        return { nullptr, ignored(with_detail("no sRGB profile", *context)) };
    cmsUInt32Number format = TYPE_RGB_8;
    if (input == ProfileInput::Grey)
        format = TYPE_GRAY_8;
    else if (input == ProfileInput::Cmyk)
        format = inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
    // Little CMS's own numbers, for loops of ours, where it converts through its 8-bit
    // matrix-shaper evaluator (matrix-and-curves RGB profiles).
    std::optional<MatrixShaperNumbers> numbers;
    if (input == ProfileInput::Rgb) {
        context->observe_pipelines([&](cmsPipeline const* pipeline, cmsUInt32Number in, cmsUInt32Number out) {
            numbers = read_matrix_shaper(pipeline, in, out);
        });
    }
    LcmsTransform transform(
        cmsCreateTransformTHR(context->get(), profile.get(), format, srgb.get(), TYPE_RGB_8, INTENT, FLAGS));
    if (input == ProfileInput::Rgb)
        context->observe_pipelines({});
    if (!transform)
        return { nullptr, ignored(with_detail("Little CMS cannot convert it to sRGB", *context)) };
    if (input == ProfileInput::Grey) {
        std::array<uint8_t, 256> greys;
        for (size_t i = 0; i < greys.size(); ++i)
            greys[i] = uint8_t(i);
        std::array<uint8_t, 256 * 3> table;
        cmsDoTransform(transform.get(), greys.data(), table.data(), cmsUInt32Number(greys.size()));
        return { std::make_shared<GreyTable>(table), std::move(description) };
    }
    if (numbers) {
        if (auto ours = matrix_shaper_in_place_of(*numbers, transform.get()))
            return { std::move(ours), std::move(description) };
    }
    profile.reset(); // the transform keeps what it needs of it
    return { std::make_shared<LcmsColourTransform>(std::move(context), std::move(transform)), std::move(description) };
}

ColourConversion build_for_profile(std::span<uint8_t const> icc, ProfileInput input, bool inverted)
{
    // Decoders keep none larger; this holds for any that does not.
    if (icc.size() > MAX_PROFILE_BYTES)
        return { nullptr, ignored("profile larger than 4 MiB") };
    if (auto const fault = header_fault(icc, input))
        return { nullptr, ignored(*fault) };
    auto context = std::make_unique<LcmsContext>();
    LcmsProfile profile(cmsOpenProfileFromMemTHR(context->get(), icc.data(), cmsUInt32Number(icc.size())));
    if (!profile)
        return { nullptr, ignored(with_detail("damaged profile", *context)) };
    std::string description = description_of(profile.get());
    if (input == ProfileInput::Rgb && profile_is_srgb(profile.get()))
        return { nullptr, std::move(description) };
    if (input == ProfileInput::Grey && grey_profile_is_srgb(profile.get()))
        return { nullptr, std::move(description) };
    return convert_from(std::move(context), std::move(profile), input, inverted, std::move(description));
}

ColourConversion build_for_code_points(CodePoints const& code_points, ColourModel model)
{
    CodePointSpace const space = read_code_points(code_points);
    if (space.fault)
        return { nullptr, ignored(*space.fault) };
    if (space.srgb)
        return { nullptr, space.description };
    auto context = std::make_unique<LcmsContext>();
    LcmsProfile profile = profile_from_code_points(context->get(), code_points, model == ColourModel::Grey);
    if (!profile)
        return { nullptr, ignored(with_detail("no profile for " + space.description, *context)) };
    ProfileInput const input = model == ColourModel::Grey ? ProfileInput::Grey : ProfileInput::Rgb;
    return convert_from(std::move(context), std::move(profile), input, false, space.description);
}

std::string key_of(char kind, std::span<uint8_t const> bytes)
{
    std::string key(1, kind);
    key.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    return key;
}

std::string key_of(CodePoints const& code_points, ColourModel model)
{
    uint8_t const bytes[] = {
        uint8_t(code_points.colour_primaries >> 8),
        uint8_t(code_points.colour_primaries),
        uint8_t(code_points.transfer_characteristics >> 8),
        uint8_t(code_points.transfer_characteristics),
        uint8_t(code_points.matrix_coefficients >> 8),
        uint8_t(code_points.matrix_coefficients),
        uint8_t(code_points.full_range),
    };
    return key_of(model == ColourModel::Grey ? 'N' : 'n', bytes);
}

}

struct ConversionCache::Entry {
    std::once_flag built;
    ColourConversion conversion;
};

ConversionCache::ConversionCache() = default;
ConversionCache::~ConversionCache() = default;

ColourConversion ConversionCache::find_or_build(std::string key, std::function<ColourConversion()> const& build)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard const lock(m_mutex);
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            entry = found->second;
        } else if (m_entries.size() < MAX_CACHED_CONVERSIONS && m_key_bytes + key.size() <= MAX_CACHED_KEY_BYTES) {
            m_key_bytes += key.size();
            entry = std::make_shared<Entry>();
            m_entries.emplace(std::move(key), entry);
        }
    }
    if (!entry)
        return build();
    // Built outside the lock: other profiles' photos need not wait for this one's, and those of
    // this one wait for the one worker that builds it.
    std::call_once(entry->built, [&] { entry->conversion = build(); });
    return entry->conversion;
}

ColourConversion ConversionCache::for_rows(EmbeddedColour const& colour)
{
    ProfileInput const input = colour.model == ColourModel::Grey ? ProfileInput::Grey : ProfileInput::Rgb;
    ColourConversion from_profile;
    if (!colour.icc.empty()) {
        from_profile = find_or_build(key_of(input == ProfileInput::Grey ? 'g' : 'r', colour.icc),
            [&] { return build_for_profile(colour.icc, input, false); });
        bool const left_aside = !from_profile.transform && from_profile.note.starts_with("ignored: ");
        if (!left_aside || !colour.code_points)
            return from_profile;
    }
    if (colour.code_points) {
        return find_or_build(key_of(*colour.code_points, colour.model),
            [&] { return build_for_code_points(*colour.code_points, colour.model); });
    }
    return { nullptr, colour.note.empty() ? "none" : colour.note };
}

ColourConversion ConversionCache::for_cmyk(std::span<uint8_t const> icc, bool inverted)
{
    if (icc.empty())
        return {};
    return find_or_build(
        key_of(inverted ? 'K' : 'k', icc), [&] { return build_for_profile(icc, ProfileInput::Cmyk, inverted); });
}

std::shared_ptr<ColourTransform const> take_cmyk_conversion(
    EmbeddedColour& colour, ConversionCache* cache, bool inverted)
{
    if (colour.icc.empty())
        return nullptr;
    std::optional<ConversionCache> own;
    if (!cache)
        cache = &own.emplace();
    ColourConversion conversion = cache->for_cmyk(colour.icc, inverted);
    colour.icc.clear();
    colour.note = std::move(conversion.note);
    return conversion.transform;
}

std::string describe_colour(EmbeddedColour const& colour, ConversionCache& cache)
{
    return cache.for_rows(colour).note;
}

}
