#include "formats/tiff/tiff_library.h"

#include "base/error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace nijiori::tiff {

namespace {

tmsize_t read_proc(thandle_t handle, void* to, tmsize_t size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->at >= file->bytes.size())
        return 0;
    size_t const count = size_t(std::min<uint64_t>(uint64_t(size), file->bytes.size() - file->at));
    std::memcpy(to, file->bytes.data() + file->at, count);
    file->at += count;
    return tmsize_t(count);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->at;
    else if (whence == SEEK_END)
        base = file->bytes.size();
    else if (whence != SEEK_SET)
        return toff_t(-1);
    // A negative offset comes as its two's complement; a position before the start wraps
    // around past INT64_MAX.
    uint64_t const position = base + offset;
    if (position > uint64_t(INT64_MAX))
        return toff_t(-1);
    file->at = position;
    return position;
}

int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t handle)
{
    return static_cast<MemoryFile*>(handle)->bytes.size();
}

int map_proc(thandle_t handle, void** base, toff_t* size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    // libtiff only reads through the mapping of a file opened for reading.
    *base = const_cast<uint8_t*>(file->bytes.data());
    *size = file->bytes.size();
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t)
{ }

// Errors libtiff reports and then goes on past: a tag of a type it has no setter for is
// skipped, as a tag it cannot read is (that one only warns).
bool goes_on_past(std::string_view message)
{
    return message.find("TIFF_SETGET_UNDEFINED") != std::string_view::npos;
}

int keep_first_error(TIFF*, void* user_data, char const*, char const* format, va_list args)
{
    auto* file = static_cast<MemoryFile*>(user_data);
    if (file->error.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        if (!goes_on_past(text))
            file->error = text;
    }
    return 1; // handled: libtiff's process-wide handler (standard error) stays quiet
}

int ignore_warning(TIFF*, void*, char const*, char const*, va_list)
{
    return 1;
}

struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// libtiff's words for data it looked for past the end of the file.
bool tells_of_the_end(std::string_view message)
{
    static constexpr std::string_view PAST_THE_END[] = {
        "Cannot read TIFF header",
        "Can not read TIFF directory count",
        "Can not read TIFF directory",
        "Read error on strip",
        "Read error on tile",
        "Read error at scanline",
        "Seek error",
    };
    return std::ranges::any_of(PAST_THE_END, [&](std::string_view words) { return message.starts_with(words); });
}

// A decimal number of more than 9 digits: a count or offset read from the file, or a negative
// number printed unsigned, which tells a person nothing.
bool has_huge_number(std::string_view text)
{
    size_t digits = 0;
    for (char c : text) {
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 9)
            return true;
    }
    return false;
}

}

Tiff open_tiff(MemoryFile& file, std::string_view name)
{
    std::unique_ptr<TIFFOpenOptions, OptionsFree> const options(TIFFOpenOptionsAlloc());
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), MAX_LIBRARY_ALLOCATION);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_first_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, &file);
    file.forget_error();
    // No name: libtiff puts the name it is given into its messages, and the report names the
    // file already.
    Tiff tiff(TIFFClientOpenExt(
        "", "r", &file, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc, unmap_proc, options.get()));
    if (!tiff)
        fail_as(Fault::NotValid, name, file);
    return tiff;
}

std::string_view fault_words(Fault fault)
{
    switch (fault) {
    case Fault::Truncated:
        return "truncated file";
    case Fault::NotValid:
        return "not a valid TIFF file";
    case Fault::Damaged:
        return "damaged TIFF image data";
    case Fault::Unsupported:
        return "unsupported TIFF image";
    }
    return "not a valid TIFF file";
}

std::string short_detail(std::string_view message)
{
    std::string text(message.substr(0, message.find('\n')));
    // libtiff begins many messages with the file's name and a colon; its name is empty here.
    size_t const start = text.find_first_not_of(": ");
    text.erase(0, std::min(start, text.size()));
    if (text.starts_with("Sorry, "))
        text.erase(0, 7);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    if (has_huge_number(text))
        return {};
    return text;
}

void fail_as(Fault fault, std::string_view name, MemoryFile const& file, std::string_view detail)
{
    if (tells_of_the_end(file.error))
        fail(name, fault_words(Fault::Truncated));
    fail_as(fault, name, detail.empty() ? std::string_view(short_detail(file.error)) : detail);
}

void fail_as(Fault fault, std::string_view name, std::string_view detail)
{
    std::string what(fault_words(fault));
    if (!detail.empty())
        what.append(" (").append(detail).append(")");
    fail(name, what);
}

}
