/*
 * The 32 KiB user EEPROM read done with the library's calls and nothing
 * else: open, 32,768 kq6082_ReadUserEeprom, close, write the bytes to FILE.
 * cli_eeprom_bench runs it as a child, exactly as it runs kq6082, so that
 * both pay the same process start and the same emulation across processes.
 *
 *   eeprom_read_direct SERIAL FILE
 */
#include <stdint.h>
#include <stdio.h>

#include "kq6082.h"

int main(int argc, char **argv) {
    static uint8_t bytes[32768];
    if (argc != 3) return 2;
    DeviceHandle *handle = kq6082_OpenDeviceLV(argv[1]);
    if (handle == NULL || handle == KQ6082_OPEN_NO_MEMORY) return 3;
    int failed = 0;
    for (uint32_t address = 0; address < sizeof bytes && !failed; ++address)
        failed = kq6082_ReadUserEeprom(handle, (uint16_t)address, &bytes[address]) != KQ6082_OK;
    kq6082_CloseDevice(handle);
    FILE *file = fopen(argv[2], "wb");
    if (file == NULL) return 1;
    const size_t written = fwrite(bytes, 1, sizeof bytes, file);
    return fclose(file) != 0 || written != sizeof bytes || failed;
}
