#pragma once

#include "processor/ParameterAccess.h"

#include <array>
#include <vector>

// Parameters without a processor, for the helpers of the audio callback: plain values by
// index, queued changes that wait until drain(), and switches whose own value runs ahead of
// the raw value, as the processor's queued parameters behave. Values are not clamped or
// snapped to a range.
class FakeParameterAccess final : public ParameterAccess
{
public:
    struct Change
    {
        ParameterIndex index;
        float plainValue;
        bool withGesture;
    };

    FakeParameterAccess() { queued.reserve (256); } // queueing allocates nothing below that

    float raw (ParameterIndex index) const noexcept override { return rawValues[(size_t) index]; }
    bool isOn (ParameterIndex index) const noexcept override { return ownValues[(size_t) index] > 0.5f; }

    void queueChange (ParameterIndex index, float plainValue, bool withGesture) noexcept override
    {
        queued.push_back ({ index, plainValue, withGesture });
    }

    void setSwitch (ParameterIndex index, bool on, bool withGesture) noexcept override
    {
        ownValues[(size_t) index] = on ? 1.0f : 0.0f;
        queued.push_back ({ index, on ? 1.0f : 0.0f, withGesture });
    }

    /** A change made by the user or the host: own and raw value at once. */
    void set (ParameterIndex index, float plainValue)
    {
        ownValues[(size_t) index] = plainValue;
        rawValues[(size_t) index] = plainValue;
    }

    /** Applies the queued changes in their order, as the processor's timer does. */
    void drain()
    {
        for (const auto& change : queued)
            set (change.index, change.plainValue);
        queued.clear();
    }

    const std::vector<Change>& getQueued() const noexcept { return queued; }
    int getNumQueued() const noexcept { return (int) queued.size(); }

private:
    std::array<float, numParameters> ownValues {}, rawValues {};
    std::vector<Change> queued;
};
