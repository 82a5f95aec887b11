#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace nijiori::test {

// One line of tests/corpora/MANIFEST.tsv (see tests/corpora/README.md for the columns).
struct ManifestRow {
    std::string path; // relative to the corpora folder, e.g. "pngsuite/basn0g01.png"
    std::string expect; // "decode" or "reject": what the reference decoder did
    bool decode = false; // expect == "decode"
    int width = 0; // upright size (after orientation); 0 for "-"
    int height = 0;
    std::optional<uint32_t> orientation; // the Orientation value applied; nullopt for "-"
    std::string mode;
    std::string orientation_source;
    std::string format; // "PNG", "JPEG", "BMP" or "unknown" (sniffed from the bytes)
    std::string corpus_class;
    std::string details;
    std::string note;
    uint64_t bytes = 0;

    std::string full_path() const; // NIJIORI_CORPORA_DIR + "/" + path
};

// How a row shows in a test's name and output: its path.
inline void PrintTo(ManifestRow const& row, std::ostream* out)
{
    *out << row.path;
}

// Every row of the manifest, in file order. Throws std::runtime_error when the file is
// missing or a line does not have the manifest's columns.
std::vector<ManifestRow> read_manifest();

// The rows whose path ends with one of `extensions` (e.g. {".jpg", ".jpeg"}).
std::vector<ManifestRow> manifest_rows_with_extension(std::vector<std::string> const& extensions);

// The whole file at the row's path (throws std::runtime_error when it cannot be read).
std::vector<uint8_t> read_corpus_file(std::string const& relative_path);

}
