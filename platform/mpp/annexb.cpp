/*
 * Scans once for 00 00 01 and closes the previous unit at each match; the results point into the
 * caller's buffer, which must outlive them.
 */
#include "annexb.h"

namespace mpp_standin {

std::vector<NalUnit> split_annexb(const uint8_t* p, size_t n) {
    std::vector<NalUnit> out;
    size_t i = 0;
    size_t start = SIZE_MAX; // payload start of the NAL being collected
    size_t startCode = 0;
    auto close = [&](size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && p[end - 1] == 0) end--; // trailing_zero_8bits
        if (end > start) out.push_back({p + start, end - start, startCode});
    };
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            // In 00 00 00 01 the match starts at the second zero, so the zero before it makes the
            // length 4.
            size_t sc = (i > 0 && p[i - 1] == 0) ? 4 : 3;
            close(i);
            start = i + 3;
            startCode = sc;
            i += 3;
        } else {
            i++;
        }
    }
    // The last unit has no start code after it to close it.
    close(n);
    return out;
}

} // namespace mpp_standin
