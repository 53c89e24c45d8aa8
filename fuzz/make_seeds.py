#!/usr/bin/python3
"""Writes the fuzzers' seed corpus (fuzz/corpus/seeds/) from readable call sequences.

The fuzzer reads every choice with FuzzedDataProvider's integral reads, which
take their bytes from the END of the input, most significant byte first. A
seed is therefore the choices in call order, each value's bytes most
significant first, and the whole sequence reversed. Keep the call and handle
numbers here in step with api_sequence_session.h. A setting's value, a
register operand and an EEPROM address are read with their edges favoured
(value_edges.h): a choice byte first, 0 meaning "the value follows"; seeds
always write that form.

    /usr/bin/python3 fuzz/make_seeds.py      # rewrites fuzz/corpus/seeds/
"""
import pathlib
import struct

SERIALS = ["10000001", "10000002", "10000001", "1234", "123456789AB", ""]
(OPEN, OPEN_LV, CLOSE, REG_WRITE, REG_READ, USB_TRANSFER, SEARCH, SEARCH_LV, SETTING,
 GET_DEVICE_STATUS, GET_TEMPERATURE, READ_EEPROM, GET_DEVICE_INFO, FETCH_RF_PARAMS, ROUND,
 INJECT_FAULT, CLEAR_FAULTS, UNPLUG, STATUS_TEXT, LIBRARY_VERSION, LIST_DEVICES, SET_TIMEOUT,
 SET_STRICT_REPLIES, READ_EEPROM_BLOCK, WRITE_EEPROM_BLOCK, RUN_SWEEP, RAW_EXCHANGE) = range(27)
SLOTS = 4
NULL_HANDLE, NO_MEMORY_HANDLE, FAILED_RECORD_HANDLE = SLOTS, SLOTS + 1, SLOTS + 2
SETTINGS = ["InitDevice", "SetFrequency", "SetRfGain", "SetRfAmplifier", "SetRfPath", "SetLoOut",
            "SetRfAttenuation", "SetRfFilter", "SetLoFilter", "SetDcOffsetDac",
            "SetLinearityDac", "StoreCurrentState", "WriteUserEeprom"]
STALL_OUT, STALL_IN, SHORT_REPLY, UNPLUG_BEFORE, UNPLUG_DURING = range(5)
# NO_REPLY = 255 exists too, but no seed uses it: every unanswered command
# waits out the 5 s transfer timeout, and the mutations of such a seed would
# spend most of a short run waiting.
NORMAL, FAIL_OPEN, FAIL_SERIAL_READ, OTHER_PRODUCT = 0, 1, 2, 3
USER_EEPROM_SIZE, CAL_EEPROM_SIZE = 0x8000, 0x10000
RATED_HZ, MAX_HZ = 6_000_000_000, 6_100_000_000


SWEEP_FREQUENCY, SWEEP_RF_GAIN, SWEEP_RF_ATTENUATION, SWEEP_RF_PATH, SWEEP_RF_AMPLIFIER, \
    SWEEP_RF_FILTER = (1 << bit for bit in range(6))
SWEEP_PASSES = [0, 1, 2, 3, 2**32 - 1]
SWEEP_SWITCHES = {0: 0, 1: 1, 2: 6, 0xFF: 7}  # value: its index in the fuzzer's table


def point(fields, frequency=0, gain=0.0, attenuation=(0, 0), path=0, amplifier=0, filter=0,
          dwell_us=0, reserved=None):
    """A sweep point; dwell_us 0 or 1..4; reserved: (index, non-zero byte) or None."""
    return dict(fields=fields, frequency=frequency, gain=gain, attenuation=attenuation, path=path,
                amplifier=amplifier, filter=filter, dwell_us=dwell_us, reserved=reserved)


def float_bits(value):
    return struct.unpack(">I", struct.pack(">f", value))[0]


class Seed:
    def __init__(self, *instruments):
        """instruments: (serial index, kind) pairs, one to three."""
        self.choices = bytearray()
        self.instruments = len(instruments)
        self.byte(len(instruments) - 1)
        for serial, kind in instruments:
            self.byte(serial)
            self.byte(kind)

    def byte(self, value):
        self.choices.append(value & 0xFF)
        return self

    def integer(self, value, size):
        self.choices += (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
        return self

    def instrument(self, index):
        if self.instruments > 1:  # a range of one value takes no byte
            self.byte(index)

    def pointer(self, null=False):
        return self.byte(0 if null else 1)

    # ---- calls ----
    def open(self, serial, lv=False, text=None):
        self.byte(OPEN_LV if lv else OPEN)
        if text is not None:
            self.byte(len(SERIALS) + 1).byte(len(text))
            for c in text.encode():
                self.byte(c)
        else:
            self.byte(len(SERIALS) if serial is None else serial)
        return self

    def close(self, handle):
        return self.byte(CLOSE).byte(handle)

    def value(self, value, size):
        """A value read with its edges favoured: choice 0, then the value itself."""
        return self.byte(0).integer(value, size)

    def reg_write(self, handle, reg, value):
        return self.byte(REG_WRITE).byte(handle).byte(reg).value(value, 8)

    def reg_read(self, handle, reg, argument, null=False):
        return self.byte(REG_READ).byte(handle).byte(reg).integer(argument, 8).pointer(null)

    def usb_transfer(self, handle, length, command=b"", null_command=False, null_reply=False):
        self.byte(USB_TRANSFER).byte(handle).byte(length + 2)
        self.pointer(null_command).pointer(null_reply)
        for b in bytes(command).ljust(max(length, 0), b"\0")[:max(length, 0)]:
            self.byte(b)
        return self

    def raw_exchange(self, handle, command, capacity, null_command=False, null_reply=False,
                     null_received=False):
        """kq6082_RawExchange; command: bytes (its length is sent), or an int length of zeros."""
        data = bytes(command) if not isinstance(command, int) else bytes(max(command, 0))
        length = len(data) if not isinstance(command, int) else command
        self.byte(RAW_EXCHANGE).byte(handle).byte(length + 1).byte(capacity + 1)
        self.pointer(null_command).pointer(null_reply).pointer(null_received)
        for b in data:
            self.byte(b)
        return self

    def search(self, null_entries=(), plugged=None, null=False):
        self.byte(SEARCH).pointer(null)
        if not null:
            for i in range(self.instruments if plugged is None else plugged):
                self.pointer(i in null_entries)
        return self

    def search_lv(self, null=False):
        return self.byte(SEARCH_LV).pointer(null)

    def setting(self, handle, name, *args):
        """args: (value, size in bytes) pairs; a gain is its 32-bit pattern."""
        self.byte(SETTING).byte(handle).byte(SETTINGS.index(name))
        for value, size in args:
            self.value(value, size)
        return self

    def gain(self, handle, decibels):
        return self.setting(handle, "SetRfGain", (float_bits(decibels), 4))

    def query(self, call, handle, null=False):
        return self.byte(call).byte(handle).pointer(null)

    def read_eeprom(self, handle, user, address, null=False):
        return self.byte(READ_EEPROM).byte(1 if user else 0).value(address, 2).byte(
            handle).pointer(null)

    def round(self, x):
        return self.byte(ROUND).integer(struct.unpack(">Q", struct.pack(">d", x))[0], 8)

    def inject(self, instrument, fault, after=0, short_length=0):
        self.byte(INJECT_FAULT)
        self.instrument(instrument)
        return self.byte(fault).byte(after).byte(short_length)

    def clear_faults(self, instrument):
        self.byte(CLEAR_FAULTS)
        self.instrument(instrument)
        return self

    def unplug(self, instrument):
        self.byte(UNPLUG)
        self.instrument(instrument)
        return self

    def status_text(self, status):
        if -16 <= status <= 2:
            return self.byte(STATUS_TEXT).byte(0).byte(status + 16)
        return self.byte(STATUS_TEXT).byte(1).integer(status, 4)

    def library_version(self):
        return self.byte(LIBRARY_VERSION)

    def list_devices(self, capacity, null=False):
        return self.byte(LIST_DEVICES).byte(capacity + 2).pointer(null)

    def block_range(self, address, count, size):
        """An in-range block (address < size, count <= 16), or one at the end."""
        if size - address > 16:
            return self.byte(0).integer(address, 2).byte(count)
        return self.byte(1).byte(size - address).byte(count)

    def progress(self, stop_at=None, callback=True):
        if not callback:
            return self.byte(1)
        self.byte(0)
        return self.byte(0) if stop_at is None else self.byte(1).byte(stop_at - 1)

    def read_eeprom_block(self, handle, user, address, count, stop_at=None, callback=True):
        self.byte(READ_EEPROM_BLOCK).byte(handle).byte(0 if user else 1)
        self.block_range(address, count, USER_EEPROM_SIZE if user else CAL_EEPROM_SIZE)
        return self.pointer().pointer().progress(stop_at, callback)

    def write_eeprom_block(self, handle, address, data, stop_at=None, callback=True):
        self.byte(WRITE_EEPROM_BLOCK).byte(handle)
        self.block_range(address, len(data), USER_EEPROM_SIZE)
        self.pointer().pointer().progress(stop_at, callback)
        for b in data:
            self.byte(b)
        return self

    def sweep(self, handle, points, passes, callback=False, stop_at=None, null_points=False,
              null_done=False):
        self.byte(RUN_SWEEP).byte(handle).byte(len(points)).byte(SWEEP_PASSES.index(passes))
        self.pointer(null_points).pointer(null_done)
        for p in points:
            unknown = p["fields"] & ~0x3F
            self.byte((p["fields"] & 0x3F) | (0xC0 if unknown else 0))
            if unknown:
                self.byte(unknown.bit_length() - 1 - 6)
            self.byte(0x01 if p["dwell_us"] == 0 else (p["dwell_us"] - 1) << 6)
            self.value(p["frequency"], 8).value(float_bits(p["gain"]), 4)
            self.value(p["attenuation"][0], 1).value(p["attenuation"][1], 1)
            self.byte(SWEEP_SWITCHES[p["path"]]).byte(SWEEP_SWITCHES[p["amplifier"]])
            self.value(p["filter"], 1)
            if p["reserved"] is None:
                self.byte(1)
            else:
                self.byte(0).byte(p["reserved"][0]).byte(p["reserved"][1] - 1)
        if passes != SWEEP_PASSES[-1]:
            self.byte(1 if callback or stop_at is not None else 0)
            if callback or stop_at is not None:
                self.byte(0 if stop_at is None else 1)
        if stop_at is not None:
            self.byte(stop_at)
        return self

    def every_query(self, handle):
        for call in (GET_DEVICE_STATUS, GET_TEMPERATURE, GET_DEVICE_INFO, FETCH_RF_PARAMS):
            self.query(call, handle)
        return self.read_eeprom(handle, True, 0x10).read_eeprom(handle, False, 4)

    def data(self):
        return bytes(reversed(self.choices))


def every_setting(seed, handle):
    return (seed.setting(handle, "InitDevice", (1, 1))
            .setting(handle, "SetFrequency", (2_400_000_000, 8))
            .setting(handle, "SetRfGain", (0x41200000, 4))
            .setting(handle, "SetRfAmplifier", (1, 1))
            .setting(handle, "SetRfPath", (1, 1))
            .setting(handle, "SetLoOut", (1, 1))
            .setting(handle, "SetRfAttenuation", (3, 1), (4, 1))
            .setting(handle, "SetRfFilter", (5, 1))
            .setting(handle, "SetLoFilter", (6, 1))
            .setting(handle, "SetDcOffsetDac", (1, 1), (0x1234, 2))
            .setting(handle, "SetLinearityDac", (2, 1), (0x4321, 2))
            .setting(handle, "StoreCurrentState")
            .setting(handle, "WriteUserEeprom", (0x0010, 4), (0x77, 1)))


SEEDS = {
    "open_use_close": every_setting(Seed((0, NORMAL)).open(0), 0).every_query(0).close(0),
    "open_lv_registers": Seed((1, NORMAL)).open(1, lv=True)
        .reg_write(0, 0x14, 1).reg_write(0, 0x22, 1).reg_read(0, 0x26, 3)
        .reg_read(0, 0x10, 0).reg_read(0, 0x20, 0, null=True).close(0),
    "handles_that_are_no_instrument": every_setting(
        Seed((0, NORMAL)).close(NULL_HANDLE).close(NO_MEMORY_HANDLE)
        .close(FAILED_RECORD_HANDLE).every_query(NULL_HANDLE), NO_MEMORY_HANDLE)
        .every_query(FAILED_RECORD_HANDLE).reg_write(NULL_HANDLE, 0x14, 1)
        .reg_read(NO_MEMORY_HANDLE, 0x20, 0).usb_transfer(FAILED_RECORD_HANDLE, 8, bytes(8)),
    "failed_open_record": Seed((0, NORMAL)).open(1).open(None).open(None, lv=True)
        .open(None, text="12345678X").every_query(0).close(0).close(1),
    "serial_comparison": Seed((4, NORMAL), (3, NORMAL), (5, NORMAL))
        .open(None, text="12345678ZZ").open(3).open(5, lv=True).open(None, text="1234\0")
        .search().search_lv(),
    "duplicate_serials_opened_twice": Seed((0, NORMAL), (2, NORMAL))
        .open(0).open(2).reg_read(0, 0x21, 0).reg_read(1, 0x21, 0).close(1)
        .reg_read(0, 0x20, 0).close(0),
    "unopenable_unreadable_stranger": Seed((0, FAIL_OPEN), (1, FAIL_SERIAL_READ),
                                           (0, OTHER_PRODUCT))
        .open(0).open(1, lv=True).search().search_lv().search(null=True).search_lv(null=True),
    "search_with_null_entry": Seed((0, NORMAL), (1, NORMAL), (3, NORMAL))
        .search(null_entries=(1,)).search(null_entries=(2,)).search(),
    "short_replies": Seed((0, NORMAL)).open(0).inject(0, SHORT_REPLY, 0, 3)
        .reg_read(0, 0x26, 1).every_query(0).inject(0, SHORT_REPLY, 0, 0)
        .reg_read(0, 0x21, 0).clear_faults(0).close(0),
    "stalls_mid_record": Seed((0, NORMAL)).open(0).inject(0, STALL_IN, 6)
        .query(GET_DEVICE_INFO, 0).clear_faults(0).inject(0, STALL_OUT, 2)
        .query(FETCH_RF_PARAMS, 0).setting(0, "SetRfPath", (1, 1)).close(0),
    "unplug_during_device_info": Seed((0, NORMAL), (1, NORMAL)).open(0).open(1)
        .inject(0, UNPLUG_DURING, 5).query(GET_DEVICE_INFO, 0).query(GET_DEVICE_STATUS, 1)
        .search(plugged=1).close(0).close(1),
    "unplug_before_close": Seed((0, NORMAL)).open(0).inject(0, UNPLUG_BEFORE, 0).close(0),
    "unplug_then_everything": every_setting(Seed((1, NORMAL)).open(1).unplug(0), 0)
        .every_query(0).usb_transfer(0, 8, bytes(8)).search(plugged=0).search_lv().close(0),
    "raw_exchange_lengths": Seed((0, NORMAL)).open(0).usb_transfer(0, 8, bytes([0x20]))
        .usb_transfer(0, 0).usb_transfer(0, -1).usb_transfer(0, 3, b"\x21\x00\x00")
        .usb_transfer(0, 16, bytes([0x26, 1]) + bytes(14))
        .usb_transfer(0, 8, bytes(8), null_reply=True).reg_read(0, 0x20, 0).close(0),
    "out_of_range_values": Seed((0, NORMAL)).open(0)
        .setting(0, "SetFrequency", (6_050_000_000, 8))
        .setting(0, "SetFrequency", (2**64 - 1, 8))
        .setting(0, "SetRfGain", (0x7FC00000, 4)).setting(0, "SetRfGain", (0xFF800000, 4))
        .setting(0, "WriteUserEeprom", (0x8000, 4), (1, 1))
        .setting(NULL_HANDLE, "WriteUserEeprom", (0xFFFFFFFF, 4), (1, 1))
        .read_eeprom(0, True, 0xFFFF).reg_read(0, 0x26, 9).close(0),
    # The edges the fuzzer favours, each once: the rated and the highest
    # frequency and 1 Hz either side, the 5-byte register's end and one past
    # it; gains on either side of a rounding edge and at the ends of the
    # code; the widest byte and word values; both ends of the user EEPROM.
    "value_edges": Seed((0, NORMAL)).open(0)
        .setting(0, "SetFrequency", (RATED_HZ, 8)).setting(0, "SetFrequency", (RATED_HZ + 1, 8))
        .setting(0, "SetFrequency", (RATED_HZ - 1, 8)).setting(0, "SetFrequency", (MAX_HZ, 8))
        .setting(0, "SetFrequency", (MAX_HZ + 1, 8)).setting(0, "SetFrequency", (0, 8))
        .gain(0, 0.285).gain(0, -0.005).gain(0, 12.345).gain(0, 327.67).gain(0, -327.67)
        .gain(0, 327.675).gain(0, -0.0).gain(0, 400.0)
        .setting(0, "SetRfAttenuation", (0xFF, 1), (0xFF, 1))
        .setting(0, "SetDcOffsetDac", (0xFF, 1), (0xFFFF, 2))
        .setting(0, "SetRfAmplifier", (2, 1)).setting(0, "SetRfFilter", (0xFF, 1))
        .setting(0, "WriteUserEeprom", (0x7FFF, 4), (0xA5, 1))
        .setting(0, "WriteUserEeprom", (0x8000, 4), (0xA5, 1))
        .reg_write(0, 0x10, 2**40).reg_write(0, 0x13, 0x10000).reg_write(0, 0x12, 0x1FF)
        .read_eeprom(0, True, 0x7FFF).close(0),
    "eeprom_block_ends": Seed((0, NORMAL)).open(0)
        .write_eeprom_block(0, USER_EEPROM_SIZE - 4, bytes([1, 2, 3, 4]))
        .read_eeprom_block(0, True, USER_EEPROM_SIZE - 4, 4)
        .read_eeprom_block(0, False, CAL_EEPROM_SIZE - 3, 3, stop_at=2)
        .write_eeprom_block(0, 0, bytes([9, 8, 7]), stop_at=1)
        .read_eeprom_block(0, True, USER_EEPROM_SIZE - 1, 2).close(0),
    # Sweeps: a plan whose later steps change only some settings (each step
    # sends those alone), one that runs until its callback stops it, and
    # plans refused before anything is sent (a frequency past the maximum,
    # a path of 2, a reserved byte, no points).
    "sweeps": Seed((0, NORMAL)).open(0)
        .sweep(0, [point(0x3F, RATED_HZ, 0.285, (1, 2), 1, 1, 3),
                   point(SWEEP_FREQUENCY | SWEEP_RF_GAIN, RATED_HZ + 1, 0.2850001, dwell_us=2),
                   point(SWEEP_RF_FILTER | SWEEP_RF_PATH, filter=3, path=0)], 2, callback=True)
        .sweep(0, [point(SWEEP_FREQUENCY, MAX_HZ), point(SWEEP_FREQUENCY, 0)], 2**32 - 1,
               stop_at=5)
        .sweep(0, [point(SWEEP_FREQUENCY, MAX_HZ + 1)], 1)
        .sweep(0, [point(SWEEP_RF_PATH, path=2)], 1)
        .sweep(0, [point(SWEEP_RF_GAIN, gain=-327.67, reserved=(18, 1))], 1)
        .sweep(0, [], 1).sweep(0, [point(0x40)], 1)
        .inject(0, STALL_OUT, 3).sweep(0, [point(0x3F, 1, 1.0)], 3, callback=True)
        .clear_faults(0).close(0),
    # The counted raw exchange: a whole command, a reply room smaller than
    # the instrument's packet (the transfer fails), lengths below 1 and a
    # null pointer (refused), then a register read to show the replies.
    "counted_raw_exchange": Seed((0, NORMAL)).open(0)
        .raw_exchange(0, bytes([0x21, 0, 0, 0, 0, 0, 0, 0]), 8)
        .raw_exchange(0, bytes([0x20, 0, 0, 0, 0, 0, 0, 0]), 4)
        .raw_exchange(0, 0, 8).raw_exchange(0, bytes([0x20]), 0)
        .raw_exchange(0, bytes([0x20]), 8, null_received=True)
        .raw_exchange(NULL_HANDLE, bytes([0x20]), 8).reg_read(0, 0x20, 0).close(0),
    "status_texts_and_version": Seed((0, NORMAL)).status_text(0).status_text(-2)
        .status_text(-11).status_text(-3).status_text(1).status_text(-2**31).status_text(2**31 - 1)
        .library_version(),
    "bounded_listing": Seed((0, NORMAL), (1, NORMAL), (4, NORMAL)).list_devices(2)
        .list_devices(3).list_devices(5).list_devices(0, null=True).list_devices(-1)
        .list_devices(2, null=True).open(0).unplug(1).list_devices(1),
    "round_values": Seed((0, NORMAL)).round(2.5).round(-2.5).round(float("nan"))
        .round(float("-inf")).round(0.49999999999999994).round(-0.0),
}


def main():
    corpus = pathlib.Path(__file__).resolve().parent / "corpus" / "seeds"
    corpus.mkdir(parents=True, exist_ok=True)
    for old in corpus.iterdir():
        old.unlink()
    for name, seed in SEEDS.items():
        (corpus / name).write_bytes(seed.data())


if __name__ == "__main__":
    main()
