// Which instrument a front end opens: the header-only rule kq6082.hpp
// follows too (include/kq6082/selection.hpp), under the front end's names.
#pragma once

#include "attached_devices.h"
#include "kq6082/selection.hpp"

namespace kq6082::tools {

using core::DescribeIndistinguishable;
using core::DescribeUnusable;
using core::IndistinguishableFrom;
using core::InstrumentSearch;
using core::SearchInstruments;
using core::SelectInstrument;
using core::Selection;

}  // namespace kq6082::tools
