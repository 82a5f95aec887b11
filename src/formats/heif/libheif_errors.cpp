/*
 * Turns a libheif error into the phrase that the decoder shows after the file's name. The error
 * code, the subcode and, for invalid input, the stage choose the words in describe; libheif's
 * message only supplies the bracketed detail. That message passes through own_part, which strips
 * the leading names, and then one_short_line, which makes it fit to print. When either leaves
 * nothing, the phrase stands without brackets.
 */
#include "formats/heif/libheif_errors.h"

#include <cctype>

namespace nijiori::heif {

namespace {

constexpr size_t MAX_DETAIL = 80;

// libheif writes "<code's name>: <subcode's name>[: <text>]" (its Error::error_struct).
std::string_view own_part(std::string_view message)
{
    size_t const code_end = message.find(": ");
    if (code_end == std::string_view::npos)
        return message;
    std::string_view rest = message.substr(code_end + 2);
    size_t const subcode_end = rest.find(": ");
    // "Invalid input: Unspecified: bad tile" gives "bad tile"; with no third part, the subcode's
    // name itself serves as the detail.
    if (subcode_end != std::string_view::npos)
        return rest.substr(subcode_end + 2);
    return rest == "Unspecified" ? std::string_view() : rest;
}

std::string one_short_line(std::string_view text)
{
    std::string line;
    size_t digits = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r')
            break;
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // The tenth digit in a row discards the whole detail, not just the number; any other
            // character restarts the count.
            if (++digits > 9)
                return {}; // a number no person reads: the words are enough
        } else {
            digits = 0;
        }
        // The cast matters: isprint and isdigit are undefined for a negative char, which bytes
        // above 127 can be.
        line += std::isprint(static_cast<unsigned char>(c)) ? c : ' ';
    }
    // Trimmed before the length is measured, so trailing dots or spaces alone never cause a cut.
    while (!line.empty() && (line.back() == ' ' || line.back() == '.'))
        line.pop_back();
    if (line.size() > MAX_DETAIL) {
        // 77 characters and three dots make exactly MAX_DETAIL.
        line.resize(MAX_DETAIL - 3);
        line += "...";
    }
    return line;
}

// Matters only for errors raised while decoding, since describe blames the container for other
// invalid input met while reading. A subcode not listed here counts as damaged image data.
bool is_container_fault(heif_suberror_code subcode)
{
    switch (subcode) {
    case heif_suberror_Invalid_box_size:
    case heif_suberror_No_ftyp_box:
    case heif_suberror_No_idat_box:
    case heif_suberror_No_meta_box:
    case heif_suberror_No_hdlr_box:
    case heif_suberror_No_hvcC_box:
    case heif_suberror_No_pitm_box:
    case heif_suberror_No_ipco_box:
    case heif_suberror_No_ipma_box:
    case heif_suberror_No_iloc_box:
    case heif_suberror_No_iinf_box:
    case heif_suberror_No_iprp_box:
    case heif_suberror_No_iref_box:
    case heif_suberror_No_pict_handler:
    case heif_suberror_Ipma_box_references_nonexisting_property:
    case heif_suberror_No_properties_assigned_to_item:
    case heif_suberror_No_item_data:
    case heif_suberror_Invalid_grid_data:
    case heif_suberror_Missing_grid_images:
    case heif_suberror_Invalid_clean_aperture:
    case heif_suberror_Invalid_overlay_data:
    case heif_suberror_Auxiliary_image_type_unspecified:
    case heif_suberror_No_or_invalid_primary_item:
    case heif_suberror_No_infe_box:
    case heif_suberror_Unknown_color_profile_type:
    case heif_suberror_Invalid_fractional_number:
    case heif_suberror_Invalid_image_size:
    case heif_suberror_Invalid_pixi_box:
    case heif_suberror_No_av1C_box:
    case heif_suberror_Nonexisting_item_referenced:
        return true;
    default:
        return false;
    }
}

std::string with_detail(std::string words, char const* message)
{
    std::string const detail = libheif_detail(message);
    return detail.empty() ? words : words + " (" + detail + ")";
}

}

std::string libheif_detail(char const* message)
{
    if (!message)
        return {};
    return one_short_line(own_part(message));
}

std::string describe(heif_error const& error, Stage stage, std::string_view format)
{
    std::string const kind(format);
    switch (error.code) {
    case heif_error_Invalid_input:
        // Tested before the stage, so data that ends early reads the same from either one, with no
        // detail.
        if (error.subcode == heif_suberror_End_of_data)
            return "truncated file";
        if (stage == Stage::Reading || is_container_fault(error.subcode))
            return with_detail("not a valid " + kind + " file", error.message);
        return with_detail("damaged " + kind + " image data", error.message);
    case heif_error_Unsupported_filetype:
        return with_detail("not a valid " + kind + " file", error.message);
    case heif_error_Unsupported_feature:
        return with_detail("unsupported " + kind + " feature", error.message);
    case heif_error_Decoder_plugin_error:
        return with_detail("damaged " + kind + " image data", error.message);
    case heif_error_Memory_allocation_error:
        // libheif's security limits are set from the container, so a picture past them
        // claims more than its container says.
        if (error.subcode == heif_suberror_Security_limit_exceeded)
            return with_detail("damaged " + kind + " image data", error.message);
        // Any other subcode is taken as a real shortage of memory, so the file is not blamed.
        return "not enough memory to decode the picture";
    default:
        return with_detail("libheif failed", error.message);
    }
}

}
