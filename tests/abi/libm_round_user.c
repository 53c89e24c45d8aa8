/* A module of someone else's that relies on the C library's round, which
 * rounds halves away from zero. */
#include <math.h>

double libm_round_user(double x);
double libm_round_user(double x) {
    return round(x);
}
