// The library's own "round": halves always go up, also below zero
// (round(-2.5) is -2.0), which is what instrument scripts built on it
// expect. It carries the library's symbol version, so calls that other
// modules bound to the C library's round at link time keep reaching that
// one; see the header and README.
#include <cmath>

#include "kq6082.h"

extern "C" KQ6082_API double round(double x) noexcept {
    return std::floor(x + 0.5);
}
