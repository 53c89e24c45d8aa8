// Compiled by a test that expects the compiler to object: set_frequency's
// result says whether the frequency lies above the rated range.
#include "kq6082.hpp"

void Tune(kq6082::Instrument &instrument) {
    instrument.set_frequency(7000000000u);
}
