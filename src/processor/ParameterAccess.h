#pragma once

#include "processor/ParameterChangeQueue.h"
#include "processor/ParameterHandles.h"
#include "processor/ParameterIds.h"

// What the helpers of the audio callback (the break randomiser, the host clock follower)
// need of the parameters: their values, and changes that reach the host through the
// change queue. Every call is safe on the audio thread: no search by name, no allocation,
// no lock.
class ParameterAccess
{
public:
    virtual ~ParameterAccess() = default;

    /** Plain (raw) value. */
    virtual float raw (ParameterIndex index) const noexcept = 0;
    /** A switch read from the parameter's own normalised value (above 0.5), which runs
        ahead of the raw value while a switch set through setSwitch waits in the queue. */
    virtual bool isOn (ParameterIndex index) const noexcept = 0;
    /** Queues a change given as a plain value (converted through the parameter's range);
        the raw value follows when the queue drains. */
    virtual void queueChange (ParameterIndex index, float plainValue, bool withGesture) noexcept = 0;
    /** Sets a switch's own value at once and queues the change for the host and the window. */
    virtual void setSwitch (ParameterIndex index, bool on, bool withGesture) noexcept = 0;

    /** A switch read from its raw value (above 0.5). */
    bool rawOn (ParameterIndex index) const noexcept { return raw (index) > 0.5f; }
};

// The processor's parameters: its handles and its change queue.
class QueuedParameterAccess final : public ParameterAccess
{
public:
    QueuedParameterAccess (const ParameterHandles& handlesToUse, ParameterChangeQueue& queueToUse) noexcept
        : handles (handlesToUse), queue (queueToUse) {}

    float raw (ParameterIndex index) const noexcept override { return handles.raw (index); }
    bool isOn (ParameterIndex index) const noexcept override { return handles.isOn (index); }

    void queueChange (ParameterIndex index, float plainValue, bool withGesture) noexcept override
    {
        auto& parameter = handles.parameter (index);
        queue.push (&parameter, parameter.convertTo0to1 (plainValue), withGesture);
    }

    void setSwitch (ParameterIndex index, bool on, bool withGesture) noexcept override
    {
        auto& parameter = handles.parameter (index);
        const float normalised = on ? 1.0f : 0.0f;
        parameter.setValue (normalised);
        queue.push (&parameter, normalised, withGesture);
    }

private:
    const ParameterHandles& handles;
    ParameterChangeQueue& queue;
};
