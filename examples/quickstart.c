/*
 * quickstart: find the attached KQ6082 instruments, open the first, tune it
 * and read it back. Run it against a simulated instrument with
 *     kq6082-sim --serial 10000001 -- ./quickstart
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "kq6082.h"

/* A setting or reading that fails is counted and the run goes on, so the instrument still gets
   closed; the exit code is 0 only when none of them failed and the close succeeded. */
int main(void) {
    /* The bounded search: room for a few serials, and the count of all. */
    char names[8][9];
    /* The result may be larger than the 8 entries offered, and a negative one is an error code.
       Each entry has room for 8 characters and the terminating null. */
    int32_t found = kq6082_ListDevices(names, 8);
    if (found < 0) {
        fprintf(stderr, "Cannot search the USB bus: %s\n", kq6082_StatusText(found));
        return 1;
    }
    printf("Instruments found: %" PRId32 "\n", found);
    /* Bounded by the array as well as by the count: with 10 attached, 8 are printed and the next
       line reports 2 more. */
    for (int32_t i = 0; i < found && i < 8; ++i) printf("  %d: serial %s\n", (int)i, names[i]);
    if (found > 8) printf("  (and %" PRId32 " more)\n", found - 8);
    if (found == 0) {
        fprintf(stderr, "No KQ6082 is attached.\n");
        return 1;
    }

    DeviceHandle *dev = kq6082_OpenDevice(names[0]);
    /* Has to be tested before usb_handle is read, as there is no structure behind this value. */
    if (dev == KQ6082_OPEN_NO_MEMORY) {
        fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    /* A failed open still hands back an allocated structure, which the caller releases with free. */
    if (dev->usb_handle == NULL) {
        fprintf(stderr, "Instrument %s could not be opened.\n", names[0]);
        free(dev);
        return 1;
    }
    printf("Opened instrument %s.\n", names[0]);

    int failures = 0;
    /* 2400000000 is beyond the largest signed 32-bit number, 2147483647. */
    int32_t status = kq6082_SetFrequency(dev, UINT64_C(2400000000));
    printf("Set frequency to 2.4 GHz: %s\n", status == KQ6082_OK ? "ok" : "FAILED");
    failures += status != KQ6082_OK;
    status = kq6082_SetRfGain(dev, 12.5f);
    printf("Set RF gain to 12.5: %s\n", status == KQ6082_OK ? "ok" : "FAILED");
    failures += status != KQ6082_OK;

    DeviceStatus flags;
    status = kq6082_GetDeviceStatus(dev, &flags);
    /* The flags are printed only after a successful read, since otherwise they may never have been
       set. */
    if (status == KQ6082_OK)
        printf("Status flags (bit 3..0): %u %u %u %u\n", flags.status_bit3, flags.status_bit2,
               flags.status_bit1, flags.status_bit0);
    else
        printf("Status: read failed (%" PRId32 ")\n", status), ++failures;

    float temperature;
    status = kq6082_GetTemperature(dev, &temperature);
    if (status == KQ6082_OK)
        printf("Temperature: %.2f degrees C\n", temperature);
    else
        printf("Temperature: read failed (%" PRId32 ")\n", status), ++failures;

    DeviceInfo info;
    kq6082_GetDeviceInfo(dev, &info);
    printf("Device information:\n");
    printf("  calibration word 4:  0x%08" PRIX32 "\n", info.cal_word4);
    printf("  calibration word 8:  0x%08" PRIX32 "\n", info.cal_word8);
    printf("  calibration word 12: 0x%08" PRIX32 "\n", info.cal_word12);
    printf("  calibration word 16: 0x%08" PRIX32 "\n", info.cal_word16);
    printf("  calibration value 36: %g\n", info.cal_real36);
    printf("  calibration value 40: %g\n", info.cal_real40);

    status = kq6082_CloseDevice(dev);
    printf("Closed: %s\n", status == KQ6082_OK ? "ok" : "FAILED");
    /* status was reused for each call and now holds the close's result alone; earlier failures
       survive only in the counter. */
    return failures == 0 && status == KQ6082_OK ? 0 : 1;
}
