// A small RGB24 picture for the scopes tests, and what changed in it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ScopesInternal.h"

struct Rgb {
    uint8_t b0, b1, b2;
};

struct Picture {
    int w, h;
    std::vector<uint8_t> px;
    Picture(int w_, int h_, Rgb c) : w(w_), h(h_), px((size_t)w_ * h_ * 3) { fill(c); }
    void fill(Rgb c) {
        for (size_t i = 0; i < px.size(); i += 3) {
            px[i] = c.b0;
            px[i + 1] = c.b1;
            px[i + 2] = c.b2;
        }
    }
    uint8_t* data() { return px.data(); }
    const uint8_t* at(int x, int y) const { return &px[((size_t)y * w + x) * 3]; }
    // The smallest rectangle holding every pixel that differs from other
    // (w 0 when none does).
    orvx_scopes::ScopeRect changedBox(const Picture& other) const {
        int x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (!std::equal(at(x, y), at(x, y) + 3, other.at(x, y))) {
                    x0 = std::min(x0, x);
                    y0 = std::min(y0, y);
                    x1 = std::max(x1, x);
                    y1 = std::max(y1, y);
                }
        if (x1 < 0) return {0, 0, 0, 0};
        return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }
};

// got is within tol of want.
inline bool near(int got, int want, int tol = 1) { return std::abs(got - want) <= tol; }
// The 70 % blend of a canvas byte over a picture byte.
inline int blend(int picture, int canvas) { return std::min(255, (int)(0.3 * picture + 0.7 * canvas + 0.5)); }
