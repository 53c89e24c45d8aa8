// kq6082_RunSweep: the points checked first, then each step at its absolute
// time on the monotonic clock, sending only the settings that change.
#include <array>
#include <cstdint>

#include "kq6082.h"
#include "operations/register_access.h"
#include "operations/sweep_clock.h"
#include "operations/sweep_settings.h"

using namespace kq6082::operations;

namespace {

constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;

// Goes through the whole plan before the first write, so a bad last point stops the run with
// nothing sent. Null points with a count of 0 give KQ6082_ERR_ARGUMENT, not KQ6082_ERR_POINTER.
int32_t CheckPlan(const KQ6082SweepPoint *points, uint32_t count, uint32_t passes) {
    if (points == nullptr && count != 0) return KQ6082_ERR_POINTER;
    if (count == 0 || passes == 0) return KQ6082_ERR_ARGUMENT;
    for (uint32_t i = 0; i < count; ++i)
        if (!SweepPointIsValid(points[i])) return KQ6082_ERR_ARGUMENT;
    return KQ6082_OK;
}

// The steps completed, saturating at what the caller's counter holds.
uint32_t DoneCount(std::uint64_t steps) {
    return steps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(steps);
}

}  // namespace

extern "C" KQ6082_API int32_t kq6082_RunSweep(DeviceHandle *handle, const KQ6082SweepPoint *points,
                                              uint32_t count, uint32_t passes,
                                              KQ6082SweepCallback callback, void *context,
                                              uint32_t *done) noexcept {
    // Cleared ahead of the checks, so the early returns leave 0 and not a stale count.
    if (done != nullptr) *done = 0;
    if (const int32_t status = CheckPlan(points, count, passes); status != KQ6082_OK) return status;
    if (!kq6082::usb_link::IsOpen(handle)) return KQ6082_ERR_USB;

    // Starts empty for each run, so the first point that names a setting sends it, whatever
    // earlier calls have set.
    SentSettings sent;
    std::uint64_t completed = 0;
    int32_t status = KQ6082_OK;
    std::uint64_t scheduled = MonotonicNanoseconds();
    for (uint32_t pass = 0; pass < passes && status == KQ6082_OK; ++pass) {
        for (uint32_t index = 0; index < count && status == KQ6082_OK; ++index) {
            const KQ6082SweepPoint &point = points[index];
            SleepUntil(scheduled);

            std::array<SettingWrite, kSweepSettings> writes{};
            const std::size_t changes = sent.Changes(point, writes);
            for (std::size_t i = 0; i < changes && status == KQ6082_OK; ++i) {
                status = WriteRegister(handle, writes[i].reg, writes[i].value);
                // Recorded only after success, because Changes skips a value it finds recorded.
                if (status == KQ6082_OK) sent.Sent(writes[i]);
            }
            // A failed step gets no callback and is not counted, though its earlier writes have
            // already gone out.
            if (status != KQ6082_OK) break;

            KQ6082SweepStep step{};
            step.step = completed;
            step.pass = pass;
            step.point = index;
            step.scheduled_ns = scheduled;
            step.applied_ns = MonotonicNanoseconds();
            step.late_ns = static_cast<int64_t>(step.applied_ns - scheduled);
            step.transactions = static_cast<uint32_t>(changes);
            // The point is already applied when the callback runs, so cancelling in the third step
            // leaves completed at 2.
            if (callback != nullptr && callback(context, &step) != 0) {
                status = KQ6082_ERR_CANCELLED;
                break;
            }
            ++completed;
            // Counted from the scheduled time, not the applied one, so lateness does not add up: a
            // step due at 1,000,000 ns with a dwell of 500 microseconds puts the next at 1,500,000
            // even if it was applied at 1,200,000.
            scheduled = SaturatingAdd(scheduled,
                                      std::uint64_t{point.dwell_us} * kNanosecondsPerMicrosecond);
        }
    }
    // The last step is held for its dwell like every other.
    if (status == KQ6082_OK) SleepUntil(scheduled);
    if (done != nullptr) *done = DoneCount(completed);
    return status;
}
