/*
 * Implements the stop check and the call-order rule. The rule's state is the info kept by begin()
 * and a row count that doubles as the next row due; a refused call changes neither.
 */
#include "formats/decoder.h"

#include "base/error.h"

namespace nijiori {

void throw_if_stopped(RowSink const& sink)
{
    if (sink.stop_requested())
        throw Cancelled();
}

std::optional<std::string> SinkGrammar::begin(DecodeInfo const& info)
{
    if (m_info)
        return "begin() came twice";
    if (info.width <= 0 || info.height <= 0)
        return "begin() told a picture of no pixels";
    m_info = info;
    return std::nullopt;
}

std::optional<std::string> SinkGrammar::put_row(int y)
{
    if (!m_info)
        return "a row came before begin()";
    // With a height of 3, rows 0 to 2 pass; row 3 equals m_rows but fails the height test.
    if (y != m_rows || y >= m_info->height)
        return "row " + std::to_string(y) + " came where row " + std::to_string(m_rows) + " was due";
    ++m_rows;
    return std::nullopt;
}

std::optional<std::string> SinkGrammar::end(DecodeInfo const& info) const
{
    if (!m_info)
        return "the decode ended before begin()";
    if (m_rows != m_info->height)
        return "the decode ended after " + std::to_string(m_rows) + " of " + std::to_string(m_info->height) + " rows";
    // Compares orientation and colour too, not size alone.
    if (!(info == *m_info))
        return "the decode returned another picture than it began";
    return std::nullopt;
}

}
