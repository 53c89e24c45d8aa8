/**
 * @file kq6082.h
 * @brief C interface to the KQ6082 USB RF instrument.
 *
 * Usage in brief:
 *
 *     DeviceHandle *dev = kq6082_OpenDevice("10000001");
 *     if (dev == KQ6082_OPEN_NO_MEMORY) { ... out of memory ... }
 *     else if (dev->usb_handle == NULL) { free(dev); ... not found ... }
 *     else {
 *         kq6082_SetFrequency(dev, 2400000000u);
 *         kq6082_CloseDevice(dev);
 *     }
 *
 * Every transaction with the instrument is an 8-byte command on bulk
 * endpoint 0x04 followed by an 8-byte reply read from bulk endpoint 0x83,
 * each transfer with a 5000 ms timeout (kq6082_SetTimeout changes it for one
 * handle). Operands and reply values are sent most significant byte first.
 * When either endpoint stalls, the library clears its halt before it
 * reports the failed transfer, so the handle stays usable.
 *
 * Threads: the library starts no threads, takes no locks and keeps no global
 * state. Each open DeviceHandle has a USB context of its own, so different
 * handles may be used from different threads at the same time. One handle
 * must be used by one thread at a time: a transaction is two transfers on
 * endpoints shared by all operations of that handle. Searches may run at any
 * time, concurrently with anything else.
 *
 * Handle lifetime: kq6082_OpenDevice / kq6082_OpenDeviceLV allocate the
 * record; a kq6082_CloseDevice that returns 0 releases it, after which the
 * pointer must not be used. The failed record of kq6082_OpenDevice (both
 * fields null) is not released by the library: release it with free().
 *
 * Order of the checks: an operation first checks the arguments that need no
 * instrument, then the handle. A null output pointer gives KQ6082_ERR_POINTER
 * (-5), a register refused in that direction KQ6082_ERR_REGISTER (-11), a
 * user EEPROM write address above 0x7FFF KQ6082_ERR_EEPROM_ADDRESS (-6),
 * even when the handle is null too. Only then is the handle checked: one that
 * does not stand for an open instrument (NULL, the pointer value -5 returned
 * when a record cannot be allocated, the failed record of kq6082_OpenDevice)
 * never reaches the USB bus, and the operation returns KQ6082_ERR_USB (-1)
 * without touching the record.
 *
 * Records are filled through caller-supplied pointers and all output
 * buffers belong to the caller. No function throws, logs, prints or retries.
 *
 * The LV suffix: kq6082_OpenDeviceLV and kq6082_SearchDevicesLV are the
 * forms for environments that call a library's functions by name (graphical
 * test environments, scripting languages' foreign-function calls) and
 * handle plain values more easily than C records and arrays: the open
 * reports "not found" as NULL instead of a record to free, and the search
 * fills one string instead of an array of buffers. C and C++ programs are
 * better served by kq6082_OpenDevice and kq6082_ListDevices.
 *
 * Versions: the 28 functions of the first release carry the ELF symbol
 * version KQ6082_1; kq6082_StatusName, kq6082_StatusText,
 * kq6082_LibraryVersion, kq6082_ListDevices and kq6082_LastUsbError were
 * added in 1.1 and carry KQ6082_1.1; kq6082_SetTimeout,
 * kq6082_SetStrictReplies, kq6082_ReadEepromBlock and
 * kq6082_WriteUserEepromBlock were added in 1.2 and carry KQ6082_1.2;
 * kq6082_RunSweep and kq6082_RawExchange were added in 1.3 and carry
 * KQ6082_1.3.
 */
#ifndef KQ6082_H
#define KQ6082_H

#include <stdint.h>

#if defined(__GNUC__)
#define KQ6082_API __attribute__((visibility("default")))
#else
#define KQ6082_API
#endif

#ifdef __cplusplus
#define KQ6082_NOEXCEPT noexcept
extern "C" {
#else
#define KQ6082_NOEXCEPT
#endif

/* libusb's own types, declared incompletely so that callers need not
 * include libusb.h. */
struct libusb_device_handle;
struct libusb_context;

/* Status codes. 0 is success, failures are negative. */
/** Success. */
#define KQ6082_OK 0
/** The USB context or device list cannot be obtained, or the handle does
 *  not stand for an open instrument. */
#define KQ6082_ERR_USB (-1)
/** A bulk transfer failed or timed out. */
#define KQ6082_ERR_TRANSFER (-2)
/** A required pointer argument is null. Also the pointer value returned by
 *  the open functions when the record cannot be allocated. */
#define KQ6082_ERR_POINTER (-5)
/** User EEPROM write address above 0x7FFF. */
#define KQ6082_ERR_EEPROM_ADDRESS (-6)
/** The frequency was written but lies above 6,000,000,000 Hz. */
#define KQ6082_ERR_FREQUENCY_RANGE (-8)
/** Register number not supported for the requested direction. */
#define KQ6082_ERR_REGISTER (-11)
/** The instrument's reply was shorter than 8 bytes (only on a handle with
 *  strict replies on, see kq6082_SetStrictReplies). */
#define KQ6082_ERR_SHORT_REPLY (-12)
/** An argument of a 1.2 or later function lies outside its documented
 *  range. */
#define KQ6082_ERR_ARGUMENT (-13)
/** A block transfer or a sweep was stopped by its callback. */
#define KQ6082_ERR_CANCELLED (-14)

/** The pointer value the open functions return when the DeviceHandle record
 *  cannot be allocated (numerically -5). Compare with it before anything else. */
#define KQ6082_OPEN_NO_MEMORY ((DeviceHandle *)(intptr_t)KQ6082_ERR_POINTER)

/* Write registers (kq6082_RegWrite); their operand widths are in
 * KQ6082_REGISTER_TABLE. */
#define REG_INIT_DEVICE 0x01       /**< kq6082_InitDevice */
#define REG_HOST_OPEN 0x02         /**< 1 on open, 0 on close */
#define REG_UNNAMED_WRITE_03 0x03  /**< a write register without a named operation */
#define REG_FREQUENCY 0x10         /**< kq6082_SetFrequency */
#define REG_RF_GAIN 0x11           /**< kq6082_SetRfGain */
#define REG_RF_AMPLIFIER 0x12      /**< kq6082_SetRfAmplifier */
#define REG_RF_ATTENUATION 0x13    /**< kq6082_SetRfAttenuation */
#define REG_RF_PATH 0x14           /**< kq6082_SetRfPath */
#define REG_RF_FILTER 0x15         /**< kq6082_SetRfFilter */
#define REG_LO_FILTER 0x16         /**< kq6082_SetLoFilter */
#define REG_LO_OUT 0x17            /**< kq6082_SetLoOut */
#define REG_DC_OFFSET_DAC 0x1A     /**< kq6082_SetDcOffsetDac */
#define REG_LINEARITY_DAC 0x1B     /**< kq6082_SetLinearityDac */
#define REG_STORE_STATE 0x1D       /**< kq6082_StoreCurrentState */
#define REG_USER_EEPROM_WRITE 0x1F /**< kq6082_WriteUserEeprom */
#define REG_UNNAMED_WRITE_31 0x31  /**< a write register without a named operation */

/* Read registers (kq6082_RegRead); their argument and reply widths are in
 * KQ6082_REGISTER_TABLE. */
#define REG_DEVICE_STATUS 0x20    /**< kq6082_GetDeviceStatus */
#define REG_TEMPERATURE 0x21      /**< kq6082_GetTemperature */
#define REG_USER_EEPROM_READ 0x23 /**< kq6082_ReadUserEeprom */
#define REG_CAL_EEPROM_READ 0x24  /**< kq6082_ReadCalEeprom */
#define REG_RF_PARAMS 0x26        /**< kq6082_FetchRfParams (arguments 0 to 4) */

/** A write register in KQ6082_REGISTER_TABLE (kq6082_RegWrite). */
#define KQ6082_REG_WRITE 1
/** A read register in KQ6082_REGISTER_TABLE (kq6082_RegRead). */
#define KQ6082_REG_READ 2

/** Every register the instrument accepts, as X(number, direction, operand
 *  bytes, reply bytes) once per register, for a program that builds its own
 *  table or checks a value's width before sending it (the library builds
 *  its own from it). The direction is KQ6082_REG_WRITE or KQ6082_REG_READ;
 *  the operand bytes follow the register number in the command (for a read,
 *  its argument); the reply bytes are the value at the start of a read's
 *  reply. Every number not listed is refused in both directions
 *  (KQ6082_ERR_REGISTER). For example, in C:
 *  @code
 *  #define WIDTH(number, direction, operand, reply) [number] = operand,
 *  static const unsigned char widths[256] = {KQ6082_REGISTER_TABLE(WIDTH)};
 *  @endcode */
#define KQ6082_REGISTER_TABLE(X)                     \
    X(REG_INIT_DEVICE, KQ6082_REG_WRITE, 1, 0)       \
    X(REG_HOST_OPEN, KQ6082_REG_WRITE, 1, 0)         \
    X(REG_UNNAMED_WRITE_03, KQ6082_REG_WRITE, 1, 0)  \
    X(REG_FREQUENCY, KQ6082_REG_WRITE, 5, 0)         \
    X(REG_RF_GAIN, KQ6082_REG_WRITE, 4, 0)           \
    X(REG_RF_AMPLIFIER, KQ6082_REG_WRITE, 1, 0)      \
    X(REG_RF_ATTENUATION, KQ6082_REG_WRITE, 2, 0)    \
    X(REG_RF_PATH, KQ6082_REG_WRITE, 1, 0)           \
    X(REG_RF_FILTER, KQ6082_REG_WRITE, 1, 0)         \
    X(REG_LO_FILTER, KQ6082_REG_WRITE, 1, 0)         \
    X(REG_LO_OUT, KQ6082_REG_WRITE, 1, 0)            \
    X(REG_DC_OFFSET_DAC, KQ6082_REG_WRITE, 3, 0)     \
    X(REG_LINEARITY_DAC, KQ6082_REG_WRITE, 3, 0)     \
    X(REG_STORE_STATE, KQ6082_REG_WRITE, 1, 0)       \
    X(REG_USER_EEPROM_WRITE, KQ6082_REG_WRITE, 3, 0) \
    X(REG_UNNAMED_WRITE_31, KQ6082_REG_WRITE, 3, 0)  \
    X(REG_DEVICE_STATUS, KQ6082_REG_READ, 1, 1)      \
    X(REG_TEMPERATURE, KQ6082_REG_READ, 1, 2)        \
    X(REG_USER_EEPROM_READ, KQ6082_REG_READ, 2, 1)   \
    X(REG_CAL_EEPROM_READ, KQ6082_REG_READ, 2, 1)    \
    X(REG_RF_PARAMS, KQ6082_REG_READ, 1, 5)

/* The instrument's USB identity, for programs that look at the bus
 * themselves (to count instruments the search cannot open, say). */
/** USB vendor ID of the KQ6082. */
#define KQ6082_USB_VENDOR_ID 0x277Cu
/** USB product ID of the KQ6082. */
#define KQ6082_USB_PRODUCT_ID 0x0017u

/* The instrument's limits, for programs that check values before sending
 * them. */
/** Bytes in the user EEPROM (addresses 0x0000-0x7FFF). */
#define KQ6082_USER_EEPROM_SIZE 32768
/** Bytes in the calibration EEPROM (addresses 0x0000-0xFFFF). */
#define KQ6082_CAL_EEPROM_SIZE 65536
/** The highest frequency the instrument is rated for, in Hz; a higher one is
 *  still sent, and kq6082_SetFrequency reports KQ6082_ERR_FREQUENCY_RANGE. */
#define KQ6082_FREQUENCY_RATED_HZ UINT64_C(6000000000)
/** The highest frequency the library sends, in Hz: kq6082_SetFrequency
 *  clamps higher values to it. */
#define KQ6082_FREQUENCY_MAX_HZ UINT64_C(6100000000)
/** The lowest RF gain, in dB, whose code kq6082_SetRfGain sends without
 *  wrapping (the code's magnitude has 15 bits, in steps of 0.01 dB). */
#define KQ6082_RF_GAIN_MIN_DB (-327.67)
/** The highest RF gain, in dB, whose code kq6082_SetRfGain sends without
 *  wrapping. */
#define KQ6082_RF_GAIN_MAX_DB 327.67
/** Whether kq6082_SetRfGain sends a gain as it is, its code unwrapped: from
 *  KQ6082_RF_GAIN_MIN_DB to KQ6082_RF_GAIN_MAX_DB, compared in single
 *  precision as the function takes the gain (327.67f, the float nearest the
 *  limit, still encodes as 0x7FFF). Header-only, not a library export.
 *  @param db the gain in dB
 *  @return 1 when it fits, 0 when its code would wrap (NaN included) */
static inline int kq6082_RfGainFits(float db) {
    return db >= (float)KQ6082_RF_GAIN_MIN_DB && db <= (float)KQ6082_RF_GAIN_MAX_DB;
}
/** A new handle's USB transfer timeout, in milliseconds. */
#define KQ6082_TIMEOUT_DEFAULT_MS 5000
/** The shortest transfer timeout kq6082_SetTimeout takes, in milliseconds. */
#define KQ6082_TIMEOUT_MIN_MS 1
/** The longest transfer timeout kq6082_SetTimeout takes, in milliseconds (an
 *  hour: longer is a mistake, not a wait). */
#define KQ6082_TIMEOUT_MAX_MS 3600000

/** How many leading characters of a serial number kq6082_OpenDeviceLV
 *  compares, and how many kq6082_ListDevices lists: two instruments whose
 *  serials agree in these are one name to the library. */
#define KQ6082_SERIAL_MATCH_CHARS 8

/** What kq6082_GetDeviceInfo leaves in a word field whose read failed (an
 *  erased EEPROM word reads the same, so only a failed status tells). */
#define KQ6082_INFO_WORD_FAILED 0xFFFFFFFFu
/** What kq6082_GetDeviceInfo leaves in a real field whose read failed. */
#define KQ6082_INFO_REAL_FAILED (-1.0f)

/* The EEPROMs of kq6082_ReadEepromBlock. */
#define KQ6082_EEPROM_USER 0 /**< the 32 KiB user EEPROM (register 0x23) */
#define KQ6082_EEPROM_CAL 1  /**< the 64 KiB calibration EEPROM (register 0x24) */

/** One open instrument. The layout is part of the interface: after
 *  kq6082_OpenDevice a caller tests usb_handle to see whether the open
 *  found an instrument. Do not change the fields. The library allocates a
 *  larger record that begins with these fields and keeps the handle's
 *  settings (timeout, strict replies) behind them: only records returned
 *  by the open functions may be passed to the library, never a copy. */
typedef struct DeviceHandle {
    /** The open USB device; null when the open found no instrument. */
    struct libusb_device_handle *usb_handle;
    /** The record's own USB library context. */
    struct libusb_context *usb_context;
} DeviceHandle;

/** Flags from the status byte (register 0x20), each 0 or 1. */
typedef struct DeviceStatus {
    uint8_t status_bit3; /**< bit 3 of the status byte */
    uint8_t status_bit2; /**< bit 2 of the status byte */
    uint8_t status_bit1; /**< bit 1 of the status byte */
    uint8_t status_bit0; /**< bit 0 of the status byte */
} DeviceStatus;

/** Words from the calibration EEPROM, each stored little-endian at four
 *  consecutive addresses. Note the field order differs from the address
 *  order. A word whose read failed holds 0xFFFFFFFF (unsigned fields) or
 *  -1.0f (real fields). */
typedef struct DeviceInfo {
    uint32_t cal_word4;  /**< bytes 4..7 */
    uint32_t cal_word8;  /**< bytes 8..11 */
    float cal_real36;    /**< bytes 36..39, IEEE-754 single */
    float cal_real40;    /**< bytes 40..43, IEEE-754 single */
    uint32_t cal_word16; /**< bytes 16..19 */
    uint32_t cal_word12; /**< bytes 12..15 */
} DeviceInfo;

/** The five replies of register 0x26 (arguments 0..4); Rk is the 40-bit
 *  reply to argument k. */
typedef struct RfParams {
    uint64_t q0_value; /**< R0, whole */
    uint8_t q1_byte0;  /**< R1 bits 0-7 */
    uint8_t q1_byte1;  /**< R1 bits 8-15 */
    uint8_t q1_byte2;  /**< R1 bits 16-23 */
    uint8_t q1_byte3;  /**< R1 bits 24-31 */
    uint8_t q2_byte1;  /**< R2 bits 8-15 (more significant byte first) */
    uint8_t q2_byte0;  /**< R2 bits 0-7 */
    uint16_t q3_high;  /**< R3 bits 16-31 */
    uint16_t q3_low;   /**< R3 bits 0-15 */
    uint16_t q4_high;  /**< R4 bits 16-31 */
    uint16_t q4_low;   /**< R4 bits 0-15 */
} RfParams;

/* The record layouts are part of the binary interface. */
#if defined(__cplusplus)
#define KQ6082_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KQ6082_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
/* C99: a negative array size stops the build when the layout is off. */
#define KQ6082_STATIC_ASSERT_JOIN2(a, b) a##b
#define KQ6082_STATIC_ASSERT_JOIN(a, b) KQ6082_STATIC_ASSERT_JOIN2(a, b)
#define KQ6082_STATIC_ASSERT(c, m) \
    typedef char KQ6082_STATIC_ASSERT_JOIN(kq6082_layout_check_, __LINE__)[(c) ? 1 : -1]
#endif
KQ6082_STATIC_ASSERT(sizeof(DeviceHandle) == 2 * sizeof(void *), "DeviceHandle layout");
KQ6082_STATIC_ASSERT(sizeof(DeviceStatus) == 4, "DeviceStatus layout");
KQ6082_STATIC_ASSERT(sizeof(DeviceInfo) == 24, "DeviceInfo layout");
KQ6082_STATIC_ASSERT(sizeof(float) == 4, "32-bit real");
KQ6082_STATIC_ASSERT(sizeof(RfParams) == 24, "RfParams layout");

/* ---------------------------------------------------------------------- */
/* Register access                                                         */
/* ---------------------------------------------------------------------- */

/**
 * Writes a register: sends the 8-byte command (register number, then the
 * operand's low bytes most significant first, then zero bytes) and reads the
 * 8-byte reply, whose content is ignored. Bits above the register's operand
 * width are dropped.
 *
 * @param handle an open instrument
 * @param reg    a write register (0x01-0x03, 0x10-0x17, 0x1A, 0x1B, 0x1D,
 *               0x1F, 0x31)
 * @param value  the operand
 * @return 0 on success; KQ6082_ERR_REGISTER (-11) for a register that is
 *         not a write register (nothing sent); KQ6082_ERR_TRANSFER (-2)
 *         when either transfer fails or times out (a failed command is not
 *         followed by a read); KQ6082_ERR_USB (-1) when handle is not an
 *         open instrument.
 */
KQ6082_API int32_t kq6082_RegWrite(DeviceHandle *handle, uint8_t reg,
                                   uint64_t value) KQ6082_NOEXCEPT;

/**
 * Reads a register: sends the command with the argument's low bytes and
 * assembles the first reply bytes (the register's reply width) as a
 * big-endian unsigned number. The reply buffer is cleared before the read,
 * so bytes a short reply did not deliver count as zero.
 *
 * @param handle   an open instrument
 * @param reg      a read register (0x20, 0x21, 0x23, 0x24, 0x26)
 * @param argument the query argument; bits above its width are dropped
 * @param result   receives the reply value, zero-extended to 64 bits
 * @return 0 on success; KQ6082_ERR_REGISTER (-11) for a register that is
 *         not a read register (*result set to 0, nothing sent);
 *         KQ6082_ERR_TRANSFER (-2) when a transfer fails (*result
 *         untouched); KQ6082_ERR_POINTER (-5) when result is null (nothing
 *         sent); KQ6082_ERR_USB (-1) when handle is not an open instrument.
 */
KQ6082_API int32_t kq6082_RegRead(DeviceHandle *handle, uint8_t reg, uint64_t argument,
                                  uint64_t *result) KQ6082_NOEXCEPT;

/**
 * Raw exchange: sends length bytes of command to endpoint 0x04, then reads
 * up to length bytes from endpoint 0x83 into reply. Nothing is added or
 * interpreted, and the byte counts actually moved are not checked.
 *
 * @param handle  an open instrument
 * @param length  bytes to send and the most to receive, handed to the USB
 *                library unchanged (it refuses a negative length, which then
 *                gives -2); both buffers must hold at least this many bytes
 * @param command the bytes to send
 * @param reply   receives the reply; after a failed read it holds whatever
 *                the USB library delivered
 * @return 0 on success; KQ6082_ERR_TRANSFER (-2) when either transfer fails
 *         (a failed send is not followed by a read); KQ6082_ERR_POINTER (-5)
 *         when command or reply is null (nothing sent); KQ6082_ERR_USB (-1) when handle is not an
 * open instrument.
 */
KQ6082_API int32_t UsbTransfer(DeviceHandle *handle, int32_t length, uint8_t *command,
                               uint8_t *reply) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Connections                                                             */
/* ---------------------------------------------------------------------- */

/**
 * Opens the instrument whose serial number matches: USB vendor 0x277C,
 * product 0x0017 (KQ6082_USB_VENDOR_ID, KQ6082_USB_PRODUCT_ID),
 * serial-number string compared on its first 8 characters (as strncmp
 * with length 8, so "12345678X" opens "12345678" but "1234" does not).
 * With several matches the last in the USB device list wins.
 * The device is reset, configuration 1 set, interface 0 claimed with
 * alternate setting 1, and register 0x02 written with 1. The outcome of
 * these steps does not change the result.
 *
 * Opening an instrument that is already open (through another handle, in
 * this process or another) resets it all the same: the first handle then
 * fails every transfer (KQ6082_ERR_TRANSFER) from then on. The new handle's
 * claim of interface 0 fails while the first one holds it, which is
 * ignored as any failed step is, so it may fail its transfers too. Close
 * the first handle before opening the instrument again; programs that
 * share instruments can agree on the advisory lock the README describes.
 *
 * @param serial the serial number; NULL matches nothing
 * @return a record with both fields set on success; when no instrument
 *         matches (also when the USB context cannot be created or the
 *         chosen instrument cannot be opened) a record with both fields
 *         null, which the caller releases with free(); KQ6082_OPEN_NO_MEMORY
 *         (the pointer value -5) when the record cannot be allocated.
 */
KQ6082_API DeviceHandle *kq6082_OpenDevice(const char *serial) KQ6082_NOEXCEPT;

/**
 * Same as kq6082_OpenDevice, but reports "no instrument" as NULL, having
 * released everything it acquired: the form for environments that call
 * functions by name and want NULL rather than a record to free (the LV
 * suffix, see the top of this header).
 *
 * Like kq6082_OpenDevice it resets the instrument: opening one that is
 * already open makes the first handle fail every transfer
 * (KQ6082_ERR_TRANSFER) from then on, and the new one may fail too, since
 * its claim of interface 0 fails while the first holds it. Close the first
 * handle before opening the instrument again.
 *
 * @param serial the serial number; NULL matches nothing
 * @return an open record; NULL when no instrument matches (or the USB
 *         context cannot be created, or the chosen instrument cannot be
 *         opened); KQ6082_OPEN_NO_MEMORY (-5) when the record cannot be
 *         allocated.
 */
KQ6082_API DeviceHandle *kq6082_OpenDeviceLV(const char *serial) KQ6082_NOEXCEPT;

/**
 * Closes an open instrument: writes register 0x02 with 0, releases
 * interface 0, closes the device, ends the record's USB context and frees
 * the record. The pointer must not be used afterwards. The outcome of the
 * write and the release does not change the result: an instrument that was
 * unplugged or stopped answering is closed and released all the same.
 *
 * @param handle a record returned by an open function
 * @return 0 when closed and released (also after an unplug);
 *         KQ6082_ERR_USB (-1) when handle is NULL, the value -5, a failed
 *         record, or libusb reports no device for its USB handle (which
 *         libusb does not do for a handle it opened): nothing is touched or
 *         released then.
 */
KQ6082_API int32_t kq6082_CloseDevice(DeviceHandle *handle) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Search                                                                  */
/* ---------------------------------------------------------------------- */

/**
 * Lists the serial numbers of the attached instruments into a caller's
 * array of at most capacity entries: the bounded form of the search, which
 * new code should use. Instruments are listed in USB device-list order; each
 * is opened only to read its serial, and nothing is reset, claimed or
 * written. Devices that cannot be opened or whose serial cannot be read are
 * skipped.
 *
 * To list every instrument, call it with a guess (or with NULL and 0), and
 * again with a larger array when the result exceeds the capacity.
 *
 * Threads: may be called at any time from any thread; each call has a USB
 * context of its own.
 *
 * @param serials  the caller's array; entry i receives the i-th serial
 *                 followed by zero bytes up to 9 bytes (as strncpy with 9).
 *                 Entries from the count on are not written. May be NULL
 *                 when capacity is 0.
 * @param capacity the number of entries in serials; at most this many are
 *                 written (a negative capacity counts as 0)
 * @return the number of instruments attached, which may exceed capacity
 *         (only the first capacity serials are then written);
 * @return KQ6082_ERR_USB (-1) when the USB context or device list cannot be
 *         obtained (nothing written);
 * @return KQ6082_ERR_POINTER (-5) when serials is NULL and capacity is above
 *         0 (nothing done).
 */
KQ6082_API int32_t kq6082_ListDevices(char (*serials)[9], int32_t capacity) KQ6082_NOEXCEPT;

/**
 * Lists the serial numbers of the attached instruments, in USB device-list
 * order, into an array without a length. Each instrument is opened only to
 * read its serial; nothing is reset, claimed or written. Devices that cannot
 * be opened are skipped.
 *
 * The array has no length: with more instruments attached than it has
 * entries, this writes past its end. Use kq6082_ListDevices, the bounded
 * form, unless the caller can vouch for the number of instruments.
 *
 * @param serials an array with one entry per instrument that can be
 *                attached (there is no length argument); entry i points to
 *                a buffer of at least 9 bytes, which receives the serial
 *                followed by zero bytes up to 9 bytes (as strncpy with 9).
 *                With no instrument nothing is written.
 * @return the number of instruments found; KQ6082_ERR_USB (-1) when the USB
 *         context or device list cannot be obtained; KQ6082_ERR_POINTER (-5)
 *         when serials is null, or when the entry for an instrument is null:
 *         the entries before that one have then been written, and the search
 *         stops there.
 */
KQ6082_API int32_t kq6082_SearchDevices(char **serials) KQ6082_NOEXCEPT;

/**
 * The search as one string, for environments that call functions by name
 * and want one string rather than an array of buffers (the LV suffix, see
 * the top of this header). Lists the serial numbers of the attached
 * instruments back to back without separator (serials 10000001 and
 * 10000002 give "1000000110000002"). The result holds at most 159 characters (19 serials
 * of 8 characters); further serials are counted but not written.
 *
 * @param serials receives the string and its terminating zero; must hold
 *                160 bytes to be safe with any number of instruments (there
 *                is no length argument). With no instrument it receives "".
 * @return the number of instruments found (also those that did not fit);
 *         KQ6082_ERR_USB (-1) when the USB context or device list cannot be
 *         obtained (nothing written); 0 with nothing written when the
 *         scratch string cannot be allocated; KQ6082_ERR_POINTER (-5) when
 *         serials is null.
 */
KQ6082_API int32_t kq6082_SearchDevicesLV(char *serials) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Settings                                                                */
/* Each is one register write and returns its status: 0, KQ6082_ERR_TRANSFER */
/* (-2), or KQ6082_ERR_USB (-1) for a handle that is not an open instrument, */
/* plus the codes named below. No setting checks its arguments beyond that:  */
/* bits outside a field are dropped.                                         */
/* ---------------------------------------------------------------------- */

/** Writes mode & 1 to register 0x01 (1 byte).
 *  @param handle an open instrument
 *  @param mode bit 0 used
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_InitDevice(DeviceHandle *handle, uint8_t mode) KQ6082_NOEXCEPT;

/**
 * Sets the RF frequency in Hz: register 0x10, 5 bytes. Values above
 * 6,100,000,000 are clamped to it; there is no lower limit.
 * @param handle an open instrument
 * @param frequency in Hz
 * @return 0; KQ6082_ERR_FREQUENCY_RANGE (-8) when the value written lies
 *         above 6,000,000,000 (it was still sent); KQ6082_ERR_TRANSFER (-2)
 *         when the write failed (also above 6,000,000,000).
 */
KQ6082_API int32_t kq6082_SetFrequency(DeviceHandle *handle, uint64_t frequency) KQ6082_NOEXCEPT;

/**
 * Sets the RF gain: register 0x11, 4 bytes (0x00, 0x00, code high, code
 * low). The code is sign-magnitude: p = gain * 100 formed in single
 * precision; for gain < 0 the magnitude is floor(0.5 - p) and bit 15 is
 * set, otherwise (including -0.0 and NaN) floor(p + 0.5). Only the low 15
 * bits of the magnitude are kept; there is no clamping (400.0 gives 0x1C40).
 * NaN gives 0x0000 and -infinity 0x8000.
 * @param handle an open instrument
 * @param gain the gain
 * @return the status of the register write.
 */
KQ6082_API int32_t kq6082_SetRfGain(DeviceHandle *handle, float gain) KQ6082_NOEXCEPT;

/** Writes enable & 1 to register 0x12 (1 byte).
 *  @param handle an open instrument
 *  @param enable bit 0 used
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetRfAmplifier(DeviceHandle *handle, uint8_t enable) KQ6082_NOEXCEPT;

/** Writes path & 1 to register 0x14 (1 byte).
 *  @param handle an open instrument
 *  @param path bit 0 used
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetRfPath(DeviceHandle *handle, uint8_t path) KQ6082_NOEXCEPT;

/** Writes enable & 1 to register 0x17 (1 byte).
 *  @param handle an open instrument
 *  @param enable bit 0 used
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetLoOut(DeviceHandle *handle, uint8_t enable) KQ6082_NOEXCEPT;

/** Writes first * 256 + second to register 0x13 (2 bytes, first sent first).
 *  @param handle an open instrument
 *  @param first the first byte
 *  @param second the second byte
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetRfAttenuation(DeviceHandle *handle, uint8_t first,
                                           uint8_t second) KQ6082_NOEXCEPT;

/** Writes filter to register 0x15 (1 byte).
 *  @param handle an open instrument
 *  @param filter the filter number
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetRfFilter(DeviceHandle *handle, uint8_t filter) KQ6082_NOEXCEPT;

/** Writes filter to register 0x16 (1 byte).
 *  @param handle an open instrument
 *  @param filter the filter number
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetLoFilter(DeviceHandle *handle, uint8_t filter) KQ6082_NOEXCEPT;

/** Writes selector * 65536 + code to register 0x1A (3 bytes: selector,
 *  code high, code low).
 *  @param handle an open instrument
 *  @param selector which DAC
 *  @param code the DAC code
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetDcOffsetDac(DeviceHandle *handle, uint8_t selector,
                                         uint16_t code) KQ6082_NOEXCEPT;

/** Writes selector * 65536 + code to register 0x1B (3 bytes: selector,
 *  code high, code low).
 *  @param handle an open instrument
 *  @param selector which DAC
 *  @param code the DAC code
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_SetLinearityDac(DeviceHandle *handle, uint8_t selector,
                                          uint16_t code) KQ6082_NOEXCEPT;

/** Makes the instrument store its current state: writes 0 to register 0x1D.
 *  @param handle an open instrument
 *  @return the status of the register write. */
KQ6082_API int32_t kq6082_StoreCurrentState(DeviceHandle *handle) KQ6082_NOEXCEPT;

/**
 * Writes one byte of the 32 KiB user EEPROM: register 0x1F, 3 bytes
 * (address high, address low, data).
 * @param handle an open instrument
 * @param address 0x0000..0x7FFF
 * @param data the byte
 * @return 0; KQ6082_ERR_EEPROM_ADDRESS (-6) for an address above 0x7FFF,
 *         before any USB traffic; KQ6082_ERR_TRANSFER (-2).
 */
KQ6082_API int32_t kq6082_WriteUserEeprom(DeviceHandle *handle, uint32_t address,
                                          uint8_t data) KQ6082_NOEXCEPT;

/**
 * Rounds half up: floor(x + 0.5) with the sum in double precision, so
 * round(2.5) = 3.0 and round(-2.5) = -2.0 (unlike the C library's round,
 * which rounds halves away from zero). Touches no device.
 *
 * The library exports this under the ELF version KQ6082_1. It never
 * replaces the C library's round for other modules of the process: their
 * calls are bound to the C library's versioned symbol. A program that looks
 * "round" up in libkq6082 with dlsym gets this function. A program that
 * itself calls round gets the C library's, provided libm precedes libkq6082
 * on its link line, which the pkg-config file and the CMake package arrange;
 * see the README.
 *
 * @param x the value
 * @return floor(x + 0.5)
 */
KQ6082_API double round(double x) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Queries                                                                 */
/* Each returns 0, the status of the failed register read (KQ6082_ERR_     */
/* TRANSFER, -2), KQ6082_ERR_POINTER (-5) for a null output pointer before  */
/* any USB traffic, or KQ6082_ERR_USB (-1) for a handle that is not an open */
/* instrument. Single-value outputs are untouched on failure. Every call    */
/* goes to the instrument; nothing is cached.                               */
/* ---------------------------------------------------------------------- */

/** Reads the status byte (register 0x20, argument 0) into four flags: bits
 *  3, 2, 1 and 0. Bits 4-7 are not reported.
 *  @param handle an open instrument
 *  @param status receives the flags
 *  @return 0, -2, -5 or -1 as above. */
KQ6082_API int32_t kq6082_GetDeviceStatus(DeviceHandle *handle,
                                          DeviceStatus *status) KQ6082_NOEXCEPT;

/**
 * Reads the temperature (register 0x21, argument 0, 2-byte reply r):
 * magnitude r & 0x1FFF, negative when bit 13 is set, bits 14-15 ignored;
 * t = magnitude / 8191.0 * sign * 256.0 in double precision, stored as a
 * 32-bit real. Full scale is +-256.0; 0x2000 gives -0.0.
 * @param handle an open instrument
 * @param temperature receives t
 * @return 0, -2, -5 or -1 as above.
 */
KQ6082_API int32_t kq6082_GetTemperature(DeviceHandle *handle, float *temperature) KQ6082_NOEXCEPT;

/** Reads one byte of the calibration EEPROM (register 0x24). No address is
 *  refused.
 *  @param handle an open instrument
 *  @param address the byte's address
 *  @param data receives the byte
 *  @return 0, -2, -5 or -1 as above. */
KQ6082_API int32_t kq6082_ReadCalEeprom(DeviceHandle *handle, uint16_t address,
                                        uint8_t *data) KQ6082_NOEXCEPT;

/** Reads one byte of the user EEPROM (register 0x23). No address is
 *  refused (0xFFFF is sent as 0x23 0xFF 0xFF).
 *  @param handle an open instrument
 *  @param address the byte's address
 *  @param data receives the byte
 *  @return 0, -2, -5 or -1 as above. */
KQ6082_API int32_t kq6082_ReadUserEeprom(DeviceHandle *handle, uint16_t address,
                                         uint8_t *data) KQ6082_NOEXCEPT;

/**
 * Reads the device information from the calibration EEPROM: six
 * little-endian words at addresses 4, 8, 12, 16, 36 and 40, in that order,
 * each as four single-byte reads (24 transactions). A failed byte read ends
 * its word, whose field then holds KQ6082_INFO_WORD_FAILED (0xFFFFFFFF), or
 * KQ6082_INFO_REAL_FAILED (-1.0f) for the real fields, and reading goes on
 * with the next word.
 * @param handle an open instrument
 * @param info receives the record
 * @return 0 whatever the individual reads gave (with strict replies on:
 *         the status of the first failed read, the record filled all the
 *         same); -5 for a null info; -1 for a handle that is not an open
 *         instrument (info untouched).
 */
KQ6082_API int32_t kq6082_GetDeviceInfo(DeviceHandle *handle, DeviceInfo *info) KQ6082_NOEXCEPT;

/**
 * Reads the RF parameters: register 0x26 with arguments 0 to 4, in order,
 * each with a 5-byte reply, mapped as the RfParams fields say.
 * @param handle an open instrument
 * @param params receives the record
 * @return 0; -2 from the first failed query, with the fields of the queries
 *         before it filled and the rest untouched; -5 or -1 as above.
 */
KQ6082_API int32_t kq6082_FetchRfParams(DeviceHandle *handle, RfParams *params) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Status texts, version and USB diagnostics                               */
/* ---------------------------------------------------------------------- */

/**
 * The name of a status code as the header spells it, e.g.
 * "KQ6082_ERR_TRANSFER" for -2. Touches no device; any thread.
 *
 * @param status a status code returned by a function of this library
 * @return a static string, never NULL; "unknown status" for a number that
 *         is no status code of this library.
 */
KQ6082_API const char *kq6082_StatusName(int32_t status) KQ6082_NOEXCEPT;

/**
 * One short English sentence saying what a status code means, for messages
 * to a user. Touches no device; any thread.
 *
 * @param status a status code returned by a function of this library
 * @return a static string, never NULL; a generic sentence containing
 *         "unknown status" for a number that is no status code of this
 *         library.
 */
KQ6082_API const char *kq6082_StatusText(int32_t status) KQ6082_NOEXCEPT;

/**
 * The library's version, e.g. "1.3.0": the same as the version of the
 * kq6082.pc file and of the CMake package it was installed with.
 *
 * @return a static string, never NULL.
 */
KQ6082_API const char *kq6082_LibraryVersion(void) KQ6082_NOEXCEPT;

/**
 * The libusb error code (LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_NO_DEVICE,
 * LIBUSB_ERROR_PIPE, LIBUSB_ERROR_ACCESS, ... as in libusb.h) of the most
 * recent libusb call made by a function of this library on the calling
 * thread that failed. It lets a caller tell a timeout from an unplugged
 * instrument or a permission problem after a function reported a failure;
 * what that function returned is not changed by it.
 *
 * Like errno, it is kept per thread (calls on other threads never change
 * it) and a later successful call does not reset it: read it right after
 * the call that failed. Failures that a function deliberately ignores (an
 * instrument skipped by a search because it cannot be opened, a refused
 * claim during an open) are recorded too.
 *
 * @return a negative libusb error code; 0 when no libusb call of this
 *         library has failed on this thread.
 */
KQ6082_API int32_t kq6082_LastUsbError(void) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Handle settings and block transfers (1.2)                               */
/* ---------------------------------------------------------------------- */

/**
 * Sets the timeout of each USB transfer on this handle from now on (the
 * command and the reply of a transaction each get the full time). A new
 * handle starts with KQ6082_TIMEOUT_DEFAULT_MS (5000 ms). A short timeout
 * lets a program give up on an instrument that stopped answering, and stop
 * at once when a user asks.
 *
 * Threads: like any operation on the handle, not concurrently with another
 * call on the same handle.
 *
 * @param handle       an open instrument
 * @param milliseconds KQ6082_TIMEOUT_MIN_MS (1) to KQ6082_TIMEOUT_MAX_MS
 *                     (3,600,000)
 * @return 0 on success;
 * @return KQ6082_ERR_ARGUMENT (-13) for a value outside 1..3,600,000
 *         (nothing changed);
 * @return KQ6082_ERR_USB (-1) when handle is not an open instrument.
 */
KQ6082_API int32_t kq6082_SetTimeout(DeviceHandle *handle, uint32_t milliseconds) KQ6082_NOEXCEPT;

/**
 * Turns strict replies on or off for this handle (off on a new handle, so
 * callers of the 1.0 functions see no change). With it on:
 * - a transaction whose reply delivers fewer than 8 bytes fails with
 *   KQ6082_ERR_SHORT_REPLY, its outputs untouched as for any failed read
 *   (with it off, the missing bytes read as zero);
 * - kq6082_GetDeviceInfo returns the status of its first failed read
 *   instead of 0 (it still makes all 24 reads and fills the record as
 *   always).
 * kq6082_RegRead, kq6082_RegWrite, the settings, the queries and the block
 * transfers follow it; UsbTransfer, which moves bytes unchanged, does not.
 *
 * @param handle an open instrument
 * @param enable non-zero: on; 0: off
 * @return 0 on success;
 * @return KQ6082_ERR_USB (-1) when handle is not an open instrument.
 */
KQ6082_API int32_t kq6082_SetStrictReplies(DeviceHandle *handle, int32_t enable) KQ6082_NOEXCEPT;

/**
 * Progress of a block transfer: called after each byte with the bytes done
 * so far and the bytes asked for. Returning non-zero stops the transfer
 * before its next transaction (KQ6082_ERR_CANCELLED); 0 goes on. It runs on
 * the calling thread and must not use the handle.
 */
typedef int32_t (*kq6082_Progress)(void *context, uint32_t done, uint32_t total);

/**
 * Reads count bytes of an EEPROM from address on, in address order, with
 * the same transactions as kq6082_ReadUserEeprom / kq6082_ReadCalEeprom
 * (one per byte), stopping at the first failure.
 *
 * @param handle   an open instrument
 * @param eeprom   KQ6082_EEPROM_USER or KQ6082_EEPROM_CAL
 * @param address  the first byte's address
 * @param count    bytes to read; address + count must not pass the
 *                 EEPROM's end (KQ6082_USER_EEPROM_SIZE or
 *                 KQ6082_CAL_EEPROM_SIZE)
 * @param buffer   receives the bytes (count bytes); after a failure, the
 *                 bytes from *done on are untouched
 * @param done     receives the number of bytes read, also on failure; may
 *                 be NULL
 * @param progress called after each byte; may be NULL
 * @param context  handed to progress unchanged
 * @return 0 when every byte was read (also for count 0);
 * @return KQ6082_ERR_ARGUMENT (-13) for an eeprom other than the two;
 * @return KQ6082_ERR_EEPROM_ADDRESS (-6) when the range does not fit the
 *         EEPROM (nothing sent);
 * @return KQ6082_ERR_POINTER (-5) when buffer is NULL and count is not 0
 *         (nothing sent);
 * @return KQ6082_ERR_CANCELLED (-14) when progress asked to stop;
 * @return KQ6082_ERR_TRANSFER (-2) or KQ6082_ERR_SHORT_REPLY (-12) from the
 *         transaction that failed;
 * @return KQ6082_ERR_USB (-1) when handle is not an open instrument.
 */
KQ6082_API int32_t kq6082_ReadEepromBlock(DeviceHandle *handle, int32_t eeprom, uint32_t address,
                                          uint32_t count, uint8_t *buffer, uint32_t *done,
                                          kq6082_Progress progress, void *context) KQ6082_NOEXCEPT;

/**
 * Writes count bytes to the user EEPROM from address on, in address order,
 * with the same transactions as kq6082_WriteUserEeprom (one per byte),
 * stopping at the first failure.
 *
 * @param handle   an open instrument
 * @param address  the first byte's address
 * @param count    bytes to write; address + count must not pass
 *                 KQ6082_USER_EEPROM_SIZE
 * @param data     the bytes (count bytes)
 * @param done     receives the number of bytes written, also on failure;
 *                 may be NULL
 * @param progress called after each byte; may be NULL
 * @param context  handed to progress unchanged
 * @return 0 when every byte was written (also for count 0);
 * @return KQ6082_ERR_EEPROM_ADDRESS (-6) when the range does not fit the
 *         user EEPROM (nothing sent);
 * @return KQ6082_ERR_POINTER (-5) when data is NULL and count is not 0
 *         (nothing sent);
 * @return KQ6082_ERR_CANCELLED (-14) when progress asked to stop;
 * @return KQ6082_ERR_TRANSFER (-2) or KQ6082_ERR_SHORT_REPLY (-12) from the
 *         transaction that failed;
 * @return KQ6082_ERR_USB (-1) when handle is not an open instrument.
 */
KQ6082_API int32_t kq6082_WriteUserEepromBlock(DeviceHandle *handle, uint32_t address,
                                               uint32_t count, const uint8_t *data, uint32_t *done,
                                               kq6082_Progress progress,
                                               void *context) KQ6082_NOEXCEPT;

/* ---------------------------------------------------------------------- */
/* Sweeps and lists (1.3)                                                  */
/* ---------------------------------------------------------------------- */

/* Which settings a sweep point makes (KQ6082SweepPoint.fields). */
#define KQ6082_SWEEP_FREQUENCY (1u << 0)      /**< frequency (Hz), register 0x10 */
#define KQ6082_SWEEP_RF_GAIN (1u << 1)        /**< rf_gain (dB), register 0x11 */
#define KQ6082_SWEEP_RF_ATTENUATION (1u << 2) /**< rf_attenuation[0] and [1], register 0x13 */
#define KQ6082_SWEEP_RF_PATH (1u << 3)        /**< rf_path, register 0x14 */
#define KQ6082_SWEEP_RF_AMPLIFIER (1u << 4)   /**< rf_amplifier, register 0x12 */
#define KQ6082_SWEEP_RF_FILTER (1u << 5)      /**< rf_filter, register 0x15 */
/** Every field bit this version knows. */
#define KQ6082_SWEEP_ALL_FIELDS (0x3Fu)

/**
 * One point of a sweep plan: the settings it makes and how long it is held.
 * 48 bytes, fixed: the record grows into its reserved area, never past it,
 * so arrays keep their stride and older callers keep working. The reserved
 * bytes must be zero (a non-zero byte is KQ6082_ERR_ARGUMENT): a later
 * version may give them a meaning, with a new field bit to say they are
 * used. Zero the whole record before filling it (memset, or "= {0}").
 * Only the fields whose bit is set in `fields` are sent or checked.
 */
typedef struct KQ6082SweepPoint {
    /** KQ6082_SWEEP_* bits: the settings this point makes. A bit outside
     *  KQ6082_SWEEP_ALL_FIELDS is KQ6082_ERR_ARGUMENT. */
    uint32_t fields;
    /** How long the point is held, in microseconds, counted from the
     *  step's scheduled start (0: go straight on to the next step). */
    uint32_t dwell_us;
    /** Hz, at most KQ6082_FREQUENCY_MAX_HZ (a higher one is refused, not
     *  clamped). Above KQ6082_FREQUENCY_RATED_HZ it is sent as it is, as
     *  kq6082_SetFrequency does, and the step is no error. */
    uint64_t frequency;
    /** dB, KQ6082_RF_GAIN_MIN_DB..KQ6082_RF_GAIN_MAX_DB compared as floats
     *  (as the float the setter takes); NaN and infinities are refused.
     *  Sent as kq6082_SetRfGain sends it (hundredths of a dB). */
    float rf_gain;
    /** The first and the second attenuation byte, one setting (register
     *  0x13, first sent first), as kq6082_SetRfAttenuation. */
    uint8_t rf_attenuation[2];
    /** 0 or 1 (kq6082_SetRfPath uses only bit 0: a higher value is
     *  refused, so that a sweep never sends another value than asked). */
    uint8_t rf_path;
    /** 0 (off) or 1 (on); a higher value is refused for the same reason. */
    uint8_t rf_amplifier;
    /** The filter number, any byte, as kq6082_SetRfFilter. */
    uint8_t rf_filter;
    /** Zero. (The record's last 4 bytes are alignment padding after this
     *  area: not checked and never given a meaning.) */
    uint8_t reserved[19];
} KQ6082SweepPoint;

/**
 * What the engine did for one step, handed to the sweep's callback. Times
 * are CLOCK_MONOTONIC readings in nanoseconds (clock_gettime's tv_sec *
 * 1e9 + tv_nsec), so they can be compared with the caller's own.
 */
typedef struct KQ6082SweepStep {
    uint64_t step;         /**< index over the whole run, from 0 */
    uint32_t pass;         /**< which pass, from 0 */
    uint32_t point;        /**< index into the points array */
    uint64_t scheduled_ns; /**< the run's start + the dwells of all earlier steps */
    uint64_t applied_ns;   /**< when the step's last setting was acknowledged (when
                                the step began, if it sent nothing) */
    int64_t late_ns;       /**< applied_ns - scheduled_ns */
    uint32_t transactions; /**< setting transactions sent for this step */
    uint32_t reserved;     /**< zero */
} KQ6082SweepStep;

KQ6082_STATIC_ASSERT(sizeof(KQ6082SweepPoint) == 48, "KQ6082SweepPoint layout");
KQ6082_STATIC_ASSERT(sizeof(KQ6082SweepStep) == 48, "KQ6082SweepStep layout");

/**
 * Called by kq6082_RunSweep in the caller's thread after each step's
 * settings were applied, before the step's dwell. The record is valid only
 * during the call. Returning non-zero stops the run before the next step
 * (KQ6082_ERR_CANCELLED); 0 goes on. It must not use the sweep's handle.
 * Time spent in it is taken from the step's dwell (the schedule does not
 * move), so a callback that outlasts the dwell makes the next step late.
 */
typedef int32_t (*KQ6082SweepCallback)(void *context, const KQ6082SweepStep *step);

/**
 * Steps the instrument through a plan on time: points[0], points[1], ...
 * points[count - 1], and that `passes` times over.
 *
 * Checks first: every point is checked before anything is sent (the
 * setters' own encodings and limits, see KQ6082SweepPoint), and a refused
 * point sends nothing at all. Then the handle is checked.
 *
 * Only what changes is sent: the first step sends every setting its point
 * names; a later step sends only the settings whose value on the wire
 * differs from what was last sent successfully in this run (a setting never
 * sent yet in this run is sent). The comparison is of the register values,
 * so gains that round to the same hundredth count as the same. Within a
 * step the order is: frequency, RF gain, RF attenuation, RF path, RF
 * amplifier, RF filter; each is the same transaction as its setter's.
 * A frequency-only sweep at a constant gain thus costs one transaction per
 * step after the first.
 *
 * Timing, on CLOCK_MONOTONIC with absolute deadlines (clock_nanosleep with
 * TIMER_ABSTIME, no busy waiting): step k is scheduled at the run's start
 * plus the dwells of steps 0..k-1. The engine waits for that time, sends,
 * calls back, and goes on to the next step. A step whose transactions or
 * callback overrun is late, but the schedule does not shift, so lateness
 * never accumulates. The call returns after the last step's dwell (total
 * time: the sum of the dwells, or the step's own overrun past it). A
 * cancelled or failed run returns at once, without the dwell.
 *
 * passes = UINT32_MAX runs, in practice, until the callback stops it.
 *
 * Threads: runs entirely in the calling thread (the callback too); like any
 * operation on the handle, not concurrently with another call on it. No
 * allocation, no thread, no global state. Signals: a sleep interrupted by
 * a signal handler is resumed; to stop on a signal, let the handler set a
 * flag and the callback return non-zero when it is set (the step in
 * progress is then the last).
 *
 * @param handle   an open instrument
 * @param points   the plan, count records; read only, and only during the
 *                 call
 * @param count    points in the plan, at least 1
 * @param passes   times the plan is run, at least 1
 * @param callback called after each step; may be NULL
 * @param context  handed to callback unchanged
 * @param done     receives the number of steps completed, also on failure
 *                 (saturating at UINT32_MAX); may be NULL. A step is
 *                 complete when its settings were applied and the callback
 *                 (if any) returned 0.
 * @return 0 when all passes ran;
 * @return KQ6082_ERR_POINTER (-5) when points is NULL and count is not 0
 *         (nothing sent);
 * @return KQ6082_ERR_ARGUMENT (-13) for count 0, passes 0, or a point with
 *         an unknown field bit, a non-zero reserved byte, a frequency above
 *         KQ6082_FREQUENCY_MAX_HZ, a gain outside the range or not finite,
 *         a path or an amplifier above 1 (nothing sent);
 * @return KQ6082_ERR_USB (-1) when handle is not an open instrument;
 * @return KQ6082_ERR_CANCELLED (-14) when the callback returned non-zero;
 * @return KQ6082_ERR_TRANSFER (-2) or KQ6082_ERR_SHORT_REPLY (-12) from the
 *         transaction that failed, which ends the run (the settings before
 *         it in that step were sent; the step does not count as done).
 *         KQ6082_ERR_FREQUENCY_RANGE is never returned.
 */
KQ6082_API int32_t kq6082_RunSweep(DeviceHandle *handle, const KQ6082SweepPoint *points,
                                   uint32_t count, uint32_t passes, KQ6082SweepCallback callback,
                                   void *context, uint32_t *done) KQ6082_NOEXCEPT;

/**
 * Raw exchange that tells what came back: sends command_length bytes of
 * command to endpoint 0x04, then reads at most reply_capacity bytes from
 * endpoint 0x83 into reply and stores how many arrived in *received. The
 * instrument answers a command with one 8-byte packet, or fewer bytes when
 * it fails; reply bytes past *received are left as they were. Nothing is
 * added or interpreted. Since 1.3 (KQ6082_1.3).
 *
 * @param handle         an open instrument
 * @param command        the bytes to send
 * @param command_length 1 or more
 * @param reply          receives the reply
 * @param reply_capacity 1 or more: the most bytes to receive
 * @param received       receives the number of reply bytes (0 on a failure)
 * @return 0 on success; KQ6082_ERR_POINTER (-5) when a pointer is null and
 *         KQ6082_ERR_ARGUMENT (-13) when a length is below 1 (nothing sent);
 *         KQ6082_ERR_USB (-1) when handle is not an open instrument;
 *         KQ6082_ERR_TRANSFER (-2) when either transfer fails (a failed
 *         send is not followed by a read)
 */
KQ6082_API int32_t kq6082_RawExchange(DeviceHandle *handle, const uint8_t *command,
                                      int32_t command_length, uint8_t *reply,
                                      int32_t reply_capacity, int32_t *received) KQ6082_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KQ6082_H */
