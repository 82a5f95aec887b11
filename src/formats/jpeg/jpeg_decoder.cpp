#include "formats/jpeg/jpeg_decoder.h"

#include "base/error.h"
#include "colour/colour_conversion.h"
#include "formats/jpeg/jpeg_errors.h"
#include "formats/jpeg/jpeg_header.h"
#include "formats/jpeg/jpeg_icc.h"
#include "formats/jpeg/jpeg_memory.h"
#include "formats/metadata.h"
#include "imaging/raster.h"
#include "memory/block_pool.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// jpeglib.h first: jerror.h lists some messages only when jconfig.h says so.
#include <jpeglib.h>

#include <jerror.h>

// JPEG through libjpeg-turbo (libjpeg 6b API), to 8-bit RGB:
// - Baseline, extended (SOF1), progressive and arithmetic-coded, 8-bit precision. Always the
//   accurate integer IDCT and fancy (smooth) chroma upsampling, never DCT scaling: these are
//   photos that will be shrunk with care afterwards, so nothing is traded for speed here.
// - Greyscale, YCbCr and RGB come out of libjpeg as RGB. CMYK and YCCK come out as CMYK and
//   are converted here without colour management: R = C * K / 255 (rounded) for the inverted
//   ink values Adobe software writes (files with an Adobe APP14 marker, and every YCCK file);
//   R = (255 - C) * (255 - K) / 255 for plain CMYK without that marker.
// - Errors: libjpeg's error_exit longjmps back into `guarded` (below), the only frames it
//   skips are libjpeg's own and one with nothing to destroy; the error becomes an Error
//   once we are back in C++ frames, in the words of every format (jpeg_errors.h) with
//   libjpeg's message as their detail.
// - libjpeg only warns where the entropy-coded data is damaged (a scan that ends early at a
//   marker, EOI included, a bad Huffman or arithmetic code, a restart marker missing or out
//   of order, a scan script that refines coefficients never sent) and makes what it can of
//   it: blocks no scan reached stay mid-grey, coefficients a lost refinement scan would have
//   sharpened keep their coarser values. Cameras and card readers do leave such photos
//   behind, every viewer shows them, and one of them among hundreds must not end a mosaic,
//   so they decode as libjpeg recovers them, whichever scan ended early. A file whose bytes
//   run out before its EOI marker is another matter: it was cut, and is refused (see
//   fatal_warning), even when the cut falls after the last scan. A scan that ends at EOI
//   could also be a cut file that something closed with EOI; either way the picture is as
//   much as the file holds, and a few bytes claiming a huge picture cost no more than a
//   valid uniform photo of that size does: the pixel limit and the memory budget bound
//   both. The harmless warnings (junk bytes between segments, odd SOS parameters of a
//   sequential scan, an unknown Adobe transform or JFIF version) are ignored.
// - libjpeg calls its progress monitor once per iMCU row of every scan it reads and once per
//   jpeg_read_scanlines call. There the sink is asked whether to stop (a progressive file
//   reads all its scans inside jpeg_start_decompress, seconds for a large photo), and a file
//   of more than MAX_JPEG_SCANS scans is refused as soon as libjpeg reaches the next one:
//   each scan costs a pass over every block of the image however few bytes it takes.
//
// Orientation: the first APP1 "Exif\0\0" segment whose TIFF structure parses is the photo's
// EXIF and its Orientation tag decides. Exif records its attributes in one APP1 segment, so
// later ones are ignored: pillow-images/multiple_exif.jpg, whose first block is well formed
// but has no Orientation, stays as stored. Without EXIF or without the tag, tiff:Orientation
// of the first APP1 XMP packet that has one.
//
// Colour: the ICC profile of the APP2 "ICC_PROFILE" segments (jpeg_icc.h), read once the
// header has passed its checks. CMYK and YCCK pixels with a CMYK profile are converted through
// it here, inverted as above (as Little CMS's jpgicc reads them); without one, by the formula.

namespace nijiori {

namespace {

constexpr uint8_t EXIF_SIGNATURE[] = { 'E', 'x', 'i', 'f', 0, 0 };
constexpr char XMP_SIGNATURE[] = "http://ns.adobe.com/xap/1.0/"; // and its NUL

// Rows asked of libjpeg per call. It hands out at most one iMCU row (8 or 16 lines) a call,
// so more buys nothing; fewer costs calls.
constexpr int BATCH_ROWS = 16;

[[noreturn]] void jump_out(j_common_ptr cinfo);
void on_message(j_common_ptr cinfo, int level);
void no_output(j_common_ptr)
{ }
void watch_progress(j_common_ptr cinfo);

// libjpeg's error manager, with error_exit leaving libjpeg by longjmp (see `guarded`) and
// the warnings sorted (see on_message).
struct ErrorManager {
    ErrorManager()
    {
        jpeg_std_error(&pub);
        pub.error_exit = jump_out;
        pub.emit_message = on_message;
        pub.output_message = no_output;
    }

    jpeg_error_mgr pub; // first: libjpeg sees a jpeg_error_mgr*
    std::jmp_buf jump;
    // Set where we stopped libjpeg ourselves, from the progress monitor.
    bool too_many_scans = false;
    std::exception_ptr sink_error; // Cancelled, or what the sink threw, rethrown once out of libjpeg
};

struct ProgressMonitor {
    explicit ProgressMonitor(RowSink const& row_sink)
        : sink(&row_sink)
    {
        pub.progress_monitor = watch_progress;
    }

    jpeg_progress_mgr pub {}; // first: libjpeg sees a jpeg_progress_mgr*
    RowSink const* sink;
};

[[noreturn]] void jump_out(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (jerror.h, JWRN_*) that refuse the file. The others leave a picture libjpeg has
// made whole: JWRN_HIT_MARKER (a scan's data ends early, at a marker), JWRN_MUST_RESYNC (a
// restart marker missing or out of order), JWRN_HUFF_BAD_CODE and JWRN_ARITH_BAD_CODE
// (damaged entropy-coded data) leave grey or smeared blocks; JWRN_BOGUS_PROGRESSION (a scan
// refines coefficients no earlier scan sent, or comes before the DC scan) is decoded as the
// script says.
bool fatal_warning(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF: // the bytes end before EOI: the file was cut; libjpeg would make up an EOI
    case JWRN_TOO_MUCH_DATA: // more scanlines asked than exist: our fault, still wrong
        return true;
    default:
        return false;
    }
}

void on_message(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace messages
    if (fatal_warning(cinfo->err->msg_code))
        jump_out(cinfo);
    cinfo->err->num_warnings++;
}

// Called by libjpeg once per iMCU row it reads and once per jpeg_read_scanlines call (see the
// top of this file). Leaves libjpeg the way error_exit does. No exception may cross libjpeg's
// frames, so one from the sink is kept and leaves the same way.
void watch_progress(j_common_ptr cinfo)
{
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    try {
        throw_if_stopped(*reinterpret_cast<ProgressMonitor*>(cinfo->progress)->sink);
    } catch (...) {
        errors->sink_error = std::current_exception();
    }
    // Out of the handler first: a jump from inside it would leave the exception half caught.
    if (errors->sink_error)
        jump_out(cinfo);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_JPEG_SCANS) {
        errors->too_many_scans = true;
        jump_out(cinfo);
    }
}

// Runs `step`, a few libjpeg calls, with error_exit able to longjmp back here. Neither this
// function nor `step` holds anything with a destructor, so the jump skips no cleanup. It
// must stay a frame of its own: the jump lands in the frame that called setjmp, and only
// that frame's locals left unchanged since are sure to be intact after it (C11 7.13.2.1).
// Out of line, that frame is this one, which holds nothing; the locals of decode_jpeg and
// its steps (cinfo, the pooled memory, the reservations, the row buffers) sit in callers the
// jump does not land in. GCC declines to inline a function that calls setjmp; noinline says
// so here instead of trusting it. Answers false after a jump.
template <typename Step>
[[gnu::noinline]] bool guarded(ErrorManager& errors, Step const& step)
{
    if (setjmp(errors.jump) != 0)
        return false;
    step();
    return true;
}

// After a step that `guarded` answered false for: throws what stopped libjpeg, Cancelled or
// the sink's own exception, or an Error saying what libjpeg found.
void check(bool ok, ErrorManager const& errors, jpeg_decompress_struct& cinfo, std::string_view name)
{
    if (ok)
        return;
    if (errors.sink_error)
        std::rethrow_exception(errors.sink_error);
    if (errors.too_many_scans)
        fail(name, "too many scans (more than " + std::to_string(MAX_JPEG_SCANS) + ")");
    fail(name, describe_jpeg_error(reinterpret_cast<j_common_ptr>(&cinfo)));
}

// Gives the pool's blocks back however the decode ends.
struct GiveBackBlocks {
    void operator()(BlockPool* pool) const { pool->give_back_all(); }
};

struct DestroyDecompress {
    void operator()(jpeg_decompress_struct* cinfo) const { jpeg_destroy_decompress(cinfo); }
};

bool starts_with(jpeg_marker_struct const& marker, void const* prefix, size_t size)
{
    return marker.data_length >= size && std::memcmp(marker.data, prefix, size) == 0;
}

std::optional<uint32_t> find_orientation(jpeg_decompress_struct const& cinfo)
{
    std::optional<ExifIfd0> exif;
    std::optional<uint32_t> xmp;
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1)
            continue;
        if (!exif && starts_with(*marker, EXIF_SIGNATURE, sizeof EXIF_SIGNATURE)) {
            exif = read_exif_ifd0({ marker->data, marker->data_length });
        } else if (!xmp && starts_with(*marker, XMP_SIGNATURE, sizeof XMP_SIGNATURE)) {
            auto const* text = reinterpret_cast<char const*>(marker->data) + sizeof XMP_SIGNATURE;
            xmp = read_xmp_orientation({ text, marker->data_length - sizeof XMP_SIGNATURE });
        }
    }
    if (exif && exif->orientation)
        return exif->orientation;
    return xmp;
}

// a * b / 255, rounded, for a, b in 0..255.
inline uint8_t multiply_255(unsigned a, unsigned b)
{
    unsigned t = a * b + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

void cmyk_formula(uint8_t const* cmyk, uint8_t* rgb, size_t pixels, bool inverted)
{
    uint8_t const flip = inverted ? 0 : 255; // plain CMYK: x -> 255 - x
    for (size_t i = 0; i < pixels; ++i) {
        unsigned k = unsigned(cmyk[3] ^ flip);
        rgb[0] = multiply_255(unsigned(cmyk[0] ^ flip), k);
        rgb[1] = multiply_255(unsigned(cmyk[1] ^ flip), k);
        rgb[2] = multiply_255(unsigned(cmyk[2] ^ flip), k);
        cmyk += 4;
        rgb += 3;
    }
}

// How libjpeg's samples become RGB.
struct Conversion {
    bool cmyk = false; // libjpeg hands out CMYK, converted here
    bool inverted = false; // with Adobe's inverted ink values
    std::shared_ptr<ColourTransform const> cmyk_profile; // null: the formula
};

void cmyk_to_rgb(Conversion const& conversion, uint8_t const* cmyk, uint8_t* rgb, size_t pixels)
{
    if (conversion.cmyk_profile)
        conversion.cmyk_profile->convert(cmyk, rgb, pixels);
    else
        cmyk_formula(cmyk, rgb, pixels, conversion.inverted);
}

// The APP2 segments' profile, for the pixels libjpeg gives; a CMYK one goes into `conversion`.
EmbeddedColour read_colour(jpeg_decompress_struct const& cinfo, Conversion& conversion, RowSink& sink)
{
    std::vector<std::span<uint8_t const>> app2;
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 2)
            app2.emplace_back(marker->data, marker->data_length);
    }
    EmbeddedColour colour;
    read_jpeg_icc(app2, colour);
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE)
        colour.model = ColourModel::Grey;
    if (conversion.cmyk)
        conversion.cmyk_profile = take_cmyk_conversion(colour, sink.colour_cache(), conversion.inverted);
    return colour;
}

// Asks libjpeg for RGB, or CMYK where it has no conversion to RGB, at full size and with
// the accurate IDCT and upsampling (see the top of this file).
Conversion set_output(jpeg_decompress_struct& cinfo, std::string_view name)
{
    Conversion conversion;
    switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
        cinfo.out_color_space = JCS_RGB;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo.out_color_space = JCS_CMYK;
        conversion.cmyk = true;
        break;
    default:
        fail(name, "unsupported JPEG feature (" + std::to_string(cinfo.num_components) + " colour components)");
    }
    conversion.inverted = cinfo.jpeg_color_space == JCS_YCCK || cinfo.saw_Adobe_marker;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = TRUE;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    return conversion;
}

// Progressive and other multi-scan files keep every DCT coefficient of the image while
// decoding, in one array per component (jpeg_coefficient_bytes, which read_jpeg_header plans
// with). With a pool, the arrays come from it and its blocks carry the reservation; without,
// the reservation returned covers them.
MemoryReservation reserve_coefficients(
    jpeg_decompress_struct& cinfo, ErrorManager& errors, BlockPool* pool, std::string_view name)
{
    boolean multi_scan = FALSE;
    check(guarded(errors, [&] { multi_scan = jpeg_has_multiple_scans(&cinfo); }), errors, cinfo, name);
    if (!multi_scan)
        return {};
    std::vector<JpegSampling> components;
    for (int i = 0; i < cinfo.num_components; ++i)
        components.push_back({ cinfo.comp_info[i].h_samp_factor, cinfo.comp_info[i].v_samp_factor });
    std::vector<size_t> array_bytes;
    uint64_t coefficient_bytes = 0;
    for (uint64_t bytes : jpeg_coefficient_bytes(cinfo.image_width, cinfo.image_height, components)) {
        array_bytes.push_back(size_t(bytes));
        coefficient_bytes += bytes;
    }
    if (pool) {
        pool->prepare(array_bytes, name);
        return {};
    }
    return reserve_memory(name, coefficient_bytes);
}

// The decompressed rows, a batch at a time, into the sink (told the size, the orientation and
// the colour first), converted to RGB where libjpeg could not. Returns what the sink was told.
DecodeInfo read_rows(jpeg_decompress_struct& cinfo, ErrorManager& errors, Conversion const& conversion,
    Orientation orientation, EmbeddedColour const& colour, RowSink& sink, std::string_view name)
{
    int const width = int(cinfo.output_width);
    int const height = int(cinfo.output_height);
    size_t const sample_row = size_t(width) * size_t(cinfo.output_components);

    int const batch = std::max(cinfo.rec_outbuf_height, BATCH_ROWS);
    std::vector<uint8_t> samples(sample_row * size_t(batch));
    std::vector<JSAMPROW> rows(static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i)
        rows[size_t(i)] = samples.data() + sample_row * size_t(i);
    std::vector<uint8_t> rgb(conversion.cmyk ? size_t(width) * 3 : 0);

    DecodeInfo const info { ImageFormat::Jpeg, width, height, orientation, colour };
    sink.begin(info);
    while (cinfo.output_scanline < cinfo.output_height) {
        int const first = int(cinfo.output_scanline);
        JDIMENSION got = 0;
        check(guarded(errors, [&] { got = jpeg_read_scanlines(&cinfo, rows.data(), JDIMENSION(batch)); }), errors,
            cinfo, name);
        if (got == 0)
            fail(name, "JPEG decoder made no progress");
        for (JDIMENSION i = 0; i < got; ++i) {
            uint8_t const* row = rows[i];
            if (conversion.cmyk) {
                cmyk_to_rgb(conversion, row, rgb.data(), size_t(width));
                row = rgb.data();
            }
            sink.put_row(first + int(i), row);
        }
    }
    return info;
}

}

bool sniff_jpeg(std::span<uint8_t const> bytes)
{
    return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

DecodeInfo decode_jpeg(std::span<uint8_t const> bytes, std::string_view name, RowSink& sink)
{
    ErrorManager errors;
    ProgressMonitor progress(sink);
    BlockPool* const pool = sink.block_pool();
    PooledMemory pooled_memory {};
    // After the decompressor is destroyed (declared before it), which may still use them.
    std::unique_ptr<BlockPool, GiveBackBlocks> const blocks_back(pool);

    jpeg_decompress_struct cinfo {};
    cinfo.err = &errors.pub;
    // jpeg_destroy_decompress is safe on a zeroed or half-created struct.
    std::unique_ptr<jpeg_decompress_struct, DestroyDecompress> owner(&cinfo);

    auto const read_header = [&] {
        jpeg_create_decompress(&cinfo);
        if (pool)
            install_pooled_memory(&cinfo, pooled_memory, *pool);
        cinfo.progress = &progress.pub;
        jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
        jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
        jpeg_read_header(&cinfo, TRUE);
    };
    check(guarded(errors, read_header), errors, cinfo, name);

    Orientation const orientation = orientation_from_tag(find_orientation(cinfo));
    check_photo_size(name, cinfo.image_width, cinfo.image_height);
    Conversion conversion = set_output(cinfo, name);
    EmbeddedColour const colour = read_colour(cinfo, conversion, sink);
    MemoryReservation const coefficients = reserve_coefficients(cinfo, errors, pool, name);

    check(guarded(errors, [&] { jpeg_start_decompress(&cinfo); }), errors, cinfo, name);
    DecodeInfo const info = read_rows(cinfo, errors, conversion, orientation, colour, sink, name);
    // Reads on to EOI: a file cut short after its last scan is truncated too.
    check(guarded(errors, [&] { jpeg_finish_decompress(&cinfo); }), errors, cinfo, name);

    return info;
}

}
