/**
 * @file device_list.hpp
 * @brief The serial numbers of every attached KQ6082 (header-only, C++17).
 *
 * kq6082_ListDevices fills a caller's array and returns how many are
 * attached; when more are attached than the array holds, this asks again
 * with a larger one, so the list is always whole.
 */
#ifndef KQ6082_DEVICE_LIST_HPP
#define KQ6082_DEVICE_LIST_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kq6082.h"

namespace kq6082::core {

/// The outcome of a search.
struct SerialList {
    /// 0, or the library's negative status when the bus cannot be searched.
    std::int32_t status = 0;
    /// The serials, in USB device-list order.
    std::vector<std::string> serials;
};

/// Lists the serial numbers of the attached instruments that can be opened.
/// Any thread; each call has a USB context of its own.
/// @return the list, or a negative status with no serials
inline SerialList ListSerials() {
    SerialList list;
    std::int32_t capacity = 16;
    for (;;) {
        const auto entries = std::make_unique<char[][9]>(static_cast<std::size_t>(capacity));
        const std::int32_t found = kq6082_ListDevices(entries.get(), capacity);
        if (found < 0) {
            list.status = found;
            return list;
        }
        if (found <= capacity) {
            for (std::int32_t i = 0; i < found; ++i) list.serials.emplace_back(entries[i]);
            return list;
        }
        capacity = found;  // more were attached than there was room for: ask again
    }
}

}  // namespace kq6082::core

#endif
