/* An application that links libkq6082 and calls round itself keeps the C
 * library's round (halves away from zero). The volatile keeps the compiler
 * from folding the call. */
#include <math.h>
#include <stdio.h>

#include "kq6082.h"

int main(void) {
    volatile double half = -2.5;
    double got = round(half);
    printf("round(-2.5) = %g (want -3)\n", got);
    return got == -3.0 ? 0 : 1;
}
