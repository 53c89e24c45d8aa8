// Names and one-line texts for every status code, so that a caller (and our
// own tools) can print a message instead of a bare number.
#include <cstdint>

#include "kq6082.h"

namespace {

// One status code with its texts. Both pointers refer to string literals, which live as long as
// the library is loaded, so callers of the functions below neither copy nor free them.
struct StatusEntry {
    int32_t code;
    const char *name;
    const char *text;
};

// A new status code needs a row here; without one, both functions report it as unknown.
constexpr StatusEntry kStatuses[] = {
    {KQ6082_OK, "KQ6082_OK", "Success."},
    {KQ6082_ERR_USB, "KQ6082_ERR_USB",
     "The USB library could not be used, or the handle is not an open instrument."},
    {KQ6082_ERR_TRANSFER, "KQ6082_ERR_TRANSFER",
     "A USB transfer to or from the instrument failed or timed out."},
    {KQ6082_ERR_POINTER, "KQ6082_ERR_POINTER",
     "A required pointer is null, or the open could not allocate its record."},
    {KQ6082_ERR_EEPROM_ADDRESS, "KQ6082_ERR_EEPROM_ADDRESS",
     "The EEPROM address or range lies outside the EEPROM."},
    {KQ6082_ERR_FREQUENCY_RANGE, "KQ6082_ERR_FREQUENCY_RANGE",
     "The frequency was set, but it lies above the rated 6 GHz."},
    {KQ6082_ERR_REGISTER, "KQ6082_ERR_REGISTER",
     "The register number is not supported in this direction."},
    {KQ6082_ERR_SHORT_REPLY, "KQ6082_ERR_SHORT_REPLY",
     "The instrument's reply was shorter than 8 bytes."},
    {KQ6082_ERR_ARGUMENT, "KQ6082_ERR_ARGUMENT", "An argument lies outside its allowed range."},
    {KQ6082_ERR_CANCELLED, "KQ6082_ERR_CANCELLED", "The transfer was cancelled by its caller."},
};

// Kept outside the table so that the search cannot match it; its code is a filler that is never
// compared.
constexpr StatusEntry kUnknown = {0, "unknown status",
                                  "This is an unknown status, not a code of this library."};

// Searches from the top and falls back to kUnknown, so there is a valid entry for any number, and
// neither function returns null.
const StatusEntry &Find(int32_t code) {
    for (const StatusEntry &entry : kStatuses)
        if (entry.code == code) return entry;
    return kUnknown;
}

}  // namespace

extern "C" KQ6082_API const char *kq6082_StatusName(int32_t status) noexcept {
    return Find(status).name;
}

extern "C" KQ6082_API const char *kq6082_StatusText(int32_t status) noexcept {
    return Find(status).text;
}
