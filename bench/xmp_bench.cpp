// Times the XMP orientation reader on hostile packets of growing size: near-misses of
// " tiff:Orientation=" over and over, and one attribute whose value is preceded or left open
// by megabytes of spaces. Linear reading shows as a time per megabyte that stays flat as
// the packets double. Prints the median of several runs.
#include "formats/metadata.h"
#include "median_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace nijiori;

int main(int argc, char** argv)
{
    using nijiori::bench::median_ms;
    int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("median of %d runs\n", runs);
    std::printf("%-28s %10s %10s %12s %8s\n", "packet", "MB", "ms", "ms per MB", "answer");
    for (int near_misses : { 50000, 100000, 200000, 400000 }) {
        std::string hostile;
        for (int i = 0; i < near_misses; ++i)
            hostile += " tiff:Orientation=   \"";
        std::string const spaces(size_t(near_misses) * 20, ' ');
        struct {
            char const* name;
            std::string packet;
        } const packets[] = {
            { "near misses", hostile },
            { "spaces before the value", " tiff:Orientation=" + spaces + "\"6\"" },
            { "value left open", " tiff:Orientation=\"" + spaces },
        };
        for (auto const& p : packets) {
            std::optional<uint32_t> answer;
            double const ms = median_ms(runs, [&] { answer = read_xmp_orientation(p.packet); });
            double const mb = double(p.packet.size()) / 1e6;
            std::printf("%-28s %10.1f %10.2f %12.2f %8s\n", p.name, mb, ms, ms / mb,
                answer ? std::to_string(*answer).c_str() : "none");
        }
    }
    return 0;
}
