// Every attached device with the instrument's identity, those that cannot
// be opened included: the header-only code kq6082.hpp uses too
// (include/kq6082/attached_devices.hpp), under the front end's names.
#pragma once

#include "kq6082/attached_devices.hpp"

namespace kq6082::tools {

using core::AttachedDevice;
using core::ScanAttachedDevices;

}  // namespace kq6082::tools
