/* A plain C libusb program for kq6082-sim's tests: lists the instruments,
 * opens the first (or, with a first argument @SERIAL, that one) the way the
 * driver does (its first transaction is the write of 1 to register 0x02),
 * then sends each further argument as a command (hex bytes, e.g. 2100) and
 * prints the reply or the libusb error. */
#include <libusb-1.0/libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void transact(libusb_device_handle *handle, unsigned char command[8]) {
    unsigned char reply[8];
    int done = 0;
    unsigned char endpoint = 0x04;
    int status = libusb_bulk_transfer(handle, endpoint, command, 8, &done, 5000);
    if (status == 0) {
        endpoint = 0x83;
        status = libusb_bulk_transfer(handle, endpoint, reply, 8, &done, 5000);
    }
    /* A stalled endpoint stays halted until the host clears it. */
    if (status == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle, endpoint);
    if (status != 0) {
        printf("error %s\n", libusb_error_name(status));
        return;
    }
    printf("reply");
    for (int i = 0; i < done; ++i) printf(" %02x", reply[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    const char *wanted = argc > 1 && argv[1][0] == '@' ? argv[1] + 1 : NULL;
    if (wanted) --argc, ++argv;
    libusb_context *context;
    if (libusb_init(&context) != 0) return 10;
    libusb_device **list;
    ssize_t count = libusb_get_device_list(context, &list);
    libusb_device *first = NULL;
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_device_descriptor descriptor;
        libusb_get_device_descriptor(list[i], &descriptor);
        if (descriptor.idVendor != 0x277C) continue;
        libusb_device_handle *handle;
        unsigned char serial[64] = "";
        if (libusb_open(list[i], &handle) == 0) {
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                               sizeof serial);
            libusb_close(handle);
        }
        printf("instrument %s\n", serial);
        if (!first && (!wanted || strcmp((const char *)serial, wanted) == 0)) first = list[i];
    }
    int result = 0;
    libusb_device_handle *handle;
    if (first && argc > 1 && libusb_open(first, &handle) == 0) {
        libusb_reset_device(handle);
        libusb_set_configuration(handle, 1);
        libusb_claim_interface(handle, 0);
        libusb_set_interface_alt_setting(handle, 0, 1);
        unsigned char open_command[8] = {0x02, 0x01};
        transact(handle, open_command);
        for (int a = 1; a < argc; ++a) {
            unsigned char command[8] = {0};
            for (size_t b = 0; b < 8 && 2 * b + 1 < strlen(argv[a]); ++b) {
                char digits[3] = {argv[a][2 * b], argv[a][2 * b + 1], 0};
                command[b] = (unsigned char)strtoul(digits, NULL, 16);
            }
            transact(handle, command);
        }
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    } else if (argc > 1) {
        result = 11;
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return result;
}
