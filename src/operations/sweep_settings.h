// The settings of a sweep point as register writes: the check that a point
// goes out exactly as asked, and the writes a step sends given what the run
// has already sent. Pure functions over the setters' own encoders, so the
// engine sends the very transactions the setters send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kq6082.h"

namespace kq6082::operations {

// One setting as the instrument receives it.
struct SettingWrite {
    std::uint8_t reg;
    std::uint64_t value;
};

// The settings a point can make, in the order a step sends them.
inline constexpr std::size_t kSweepSettings = 6;

// True when every setting the point names is sent as asked (no clamping,
// wrapping or dropped bits) and its unknown bits and reserved bytes are zero.
bool SweepPointIsValid(const KQ6082SweepPoint &point);

// What the run has last sent successfully, by setting.
class SentSettings {
  public:
    // The writes `point` needs: each setting it names whose register value
    // differs from the last one sent (or that was never sent), in sending
    // order. Returns how many were put in `writes`.
    std::size_t Changes(const KQ6082SweepPoint &point,
                        std::array<SettingWrite, kSweepSettings> &writes) const;
    // Records a write that the instrument acknowledged.
    void Sent(const SettingWrite &write);

  private:
    std::array<bool, kSweepSettings> known_{};
    std::array<std::uint64_t, kSweepSettings> values_{};
};

}  // namespace kq6082::operations
