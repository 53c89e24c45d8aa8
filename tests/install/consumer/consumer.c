/* An application built against the installed library. It calls round
 * itself and must get the C library's; without an instrument the open
 * reports "not found" through a failed record. It prints the library's
 * version. */
#include <kq6082.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    volatile double half = -2.5;
    if (round(half) != -3.0) {
        fprintf(stderr, "round bound to the wrong library\n");
        return 1;
    }
    DeviceHandle *none = kq6082_OpenDeviceLV(NULL);
    if (none != NULL) return 1;
    /* The version the package was found with is the library's own. */
    printf("%s\n", kq6082_LibraryVersion());
    return 0;
}
