#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nijiori {

// About how long decoding a photo takes, in pixels of a baseline JPEG, judged from its file's
// first bytes (`head`: its header) and its size; for ordering photos, not for timing them.
// From this program's decoders: a progressive JPEG costs about three times a baseline one a
// pixel (each of its scans goes over every block of the picture); a PNG's time follows the
// bytes it inflates, about three pixels' worth a byte of file; a BMP costs next to nothing.
// A file whose header cannot be read in `head` counts by its size, as a JPEG would.
uint64_t estimate_decode_work(std::span<uint8_t const> head, uint64_t file_size);

// The same for the file at `path`, reading only its head (the first DECODE_WORK_HEAD bytes);
// 0 for a file that cannot be read. Never throws.
uint64_t estimate_decode_work(std::string const& path) noexcept;

// A JPEG's frame header comes after its metadata segments, EXIF (with its thumbnail) taking
// up to 64 KiB: this much finds it in nearly every camera's files.
inline constexpr size_t DECODE_WORK_HEAD = size_t(256) << 10;

}
