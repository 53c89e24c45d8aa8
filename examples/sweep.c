/*
 * sweep: step the first KQ6082 through 1, 2 and 3 GHz at a constant RF gain
 * of 10 dB, each held for 1 ms, with the library's sweep engine. Only what
 * changes is sent: frequency and gain, then frequency, frequency. Run it
 * against a simulated instrument with
 *     kq6082-sim --serial 10000001 --trace -- ./sweep
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kq6082.h"

/* Prints each step as it is applied; another instrument would measure here. */
static int32_t print_step(void *context, const KQ6082SweepStep *step) {
    uint32_t *transactions = context;
    *transactions += step->transactions;
    printf("step %" PRIu64 ": point %" PRIu32 ", %" PRIu32 " transaction(s), %.3f ms late\n",
           step->step, step->point, step->transactions, (double)step->late_ns / 1e6);
    return 0; /* non-zero would stop the sweep here */
}

int main(void) {
    char names[1][9];
    int32_t found = kq6082_ListDevices(names, 1);
    if (found <= 0) {
        fprintf(stderr, "No KQ6082 is attached.\n");
        return 1;
    }
    DeviceHandle *dev = kq6082_OpenDevice(names[0]);
    if (dev == KQ6082_OPEN_NO_MEMORY) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    if (dev->usb_handle == NULL) {
        fprintf(stderr, "Instrument %s could not be opened.\n", names[0]);
        free(dev);
        return 1;
    }

    /* Unused fields and the reserved bytes must be zero. */
    KQ6082SweepPoint points[3];
    memset(points, 0, sizeof points);
    for (int i = 0; i < 3; ++i) {
        points[i].fields = KQ6082_SWEEP_FREQUENCY | KQ6082_SWEEP_RF_GAIN;
        points[i].frequency = UINT64_C(1000000000) * (uint64_t)(i + 1);
        points[i].rf_gain = 10.0f;
        points[i].dwell_us = 1000;
    }

    uint32_t transactions = 0;
    uint32_t done = 0;
    int32_t status = kq6082_RunSweep(dev, points, 3, 1, print_step, &transactions, &done);
    printf("%" PRIu32 " steps, %" PRIu32 " setting transactions: %s\n", done, transactions,
           kq6082_StatusText(status));

    if (kq6082_CloseDevice(dev) != KQ6082_OK) free(dev);
    return status == KQ6082_OK && transactions == 4 ? 0 : 1;
}
