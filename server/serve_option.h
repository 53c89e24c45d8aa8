// The --serve argument: SERIAL@[ADDRESS:]PORT, with an IPv6 address in
// brackets ("10000001@[::1]:5025"). Port 0 lets the system choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kq6082.h"

namespace kq6082::scpid {

// The longest serial an instrument reports: kq6082_ListDevices' entries hold it and a zero.
template <typename>
struct SerialEntry;
template <std::size_t kBytes>
struct SerialEntry<int32_t(char (*)[kBytes], int32_t) noexcept> {
    static constexpr std::size_t kCharacters = kBytes - 1;
};
inline constexpr std::size_t kMaxSerialCharacters =
    SerialEntry<decltype(kq6082_ListDevices)>::kCharacters;

struct ServeSpec {
    std::string serial;
    std::string address;  // empty: the default address
    uint16_t port = 0;
};

// Nothing when the text is not of that form.
std::optional<ServeSpec> ParseServe(std::string_view text);

}  // namespace kq6082::scpid
