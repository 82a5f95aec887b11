/*
 * Loads the tab-separated corpus manifest into rows and reads corpus files as raw bytes, both
 * below NIJIORI_CORPORA_DIR. read_manifest checks the header, then splits each line with
 * split_tabs and converts its fields by position. Nothing is cached, so
 * manifest_rows_with_extension parses the manifest again on each call. Problems surface as
 * exceptions, including those std::stoi and its relatives throw for text that is not a number.
 */
#include "support/manifest.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace nijiori::test {

namespace {

// Keeps empty fields, so the result has one entry more than the line has tabs: "a\t\tb" gives "a",
// "" and "b", and an empty line gives one empty field. The field count check in read_manifest
// depends on this.
std::vector<std::string> split_tabs(std::string const& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// "WxH" or "-".
void parse_size(std::string const& text, ManifestRow& row)
{
    // A dash leaves the row's default 0 x 0 in place.
    if (text == "-")
        return;
    size_t x = text.find('x');
    if (x == std::string::npos)
        throw std::runtime_error("MANIFEST.tsv: bad size '" + text + "' for " + row.path);
    // For "640x480" the x is at index 3, giving 640 and 480. The error above names row.path, so
    // the caller must fill that in first.
    row.width = std::stoi(text.substr(0, x));
    row.height = std::stoi(text.substr(x + 1));
}

}

std::string ManifestRow::full_path() const
{
    return std::string(NIJIORI_CORPORA_DIR) + "/" + path;
}

std::vector<ManifestRow> read_manifest()
{
    std::string const file = std::string(NIJIORI_CORPORA_DIR) + "/MANIFEST.tsv";
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);

    static char const* const columns[] = { "path", "expect", "size", "orientation", "mode", "orientation_source",
        "format", "corpus_class", "details", "note", "bytes" };
    std::string line;
    std::getline(in, line);
    auto header = split_tabs(line);
    // Fields are later picked by fixed index, so names and order must both match. Comparing the
    // sizes first keeps std::equal within columns.
    if (header.size() != std::size(columns) || !std::equal(header.begin(), header.end(), std::begin(columns)))
        throw std::runtime_error("MANIFEST.tsv: unexpected columns: " + line);

    std::vector<ManifestRow> rows;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        auto fields = split_tabs(line);
        if (fields.size() != std::size(columns))
            throw std::runtime_error("MANIFEST.tsv: wrong number of fields: " + line);
        ManifestRow row;
        row.path = fields[0];
        row.expect = fields[1];
        if (row.expect != "decode" && row.expect != "reject")
            throw std::runtime_error("MANIFEST.tsv: bad expect '" + row.expect + "' for " + row.path);
        row.decode = row.expect == "decode";
        parse_size(fields[2], row);
        if (fields[3] != "-")
            row.orientation = uint32_t(std::stoul(fields[3]));
        row.mode = fields[4];
        row.orientation_source = fields[5];
        row.format = fields[6];
        row.corpus_class = fields[7];
        row.details = fields[8];
        row.note = fields[9];
        row.bytes = std::stoull(fields[10]);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ManifestRow> manifest_rows_with_extension(std::vector<std::string> const& extensions)
{
    std::vector<ManifestRow> rows;
    for (auto& row : read_manifest()) {
        // The comparison is case-sensitive, so ".jpg" does not match "A.JPG". An empty extension
        // list selects no rows.
        bool match = std::any_of(extensions.begin(), extensions.end(),
            [&](std::string const& extension) { return row.path.ends_with(extension); });
        if (match)
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<uint8_t> read_corpus_file(std::string const& relative_path)
{
    std::string const file = std::string(NIJIORI_CORPORA_DIR) + "/" + relative_path;
    // Binary mode prevents newline translation, and the stream buffer iterators below do not skip
    // whitespace, so the bytes arrive unchanged. An empty file gives an empty vector.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}
