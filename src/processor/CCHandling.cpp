#include "processor/KavrolAudioProcessor.h"

#include <cmath>

namespace
{
enum CCControl
{
    tarvoKnob = 0,
    autoButton = 3,
    evenButton = 4,
    pitchPreserveToggle = 5,
    reverseToggle = 6,
    stretchToggle = 7,
    stutterToggle = 8,
    tapeStopToggle = 9,
    startStopToggle = 10,
    numSlicesControl = 30,
    tunnelToggle = 31,
    fileNavigator = 32,
    tarvoReroll = 33
};

constexpr int tunnelOffAtOrBelow = 56;
constexpr int tunnelOnAtOrAbove = 72;
} // namespace

void KavrolAudioProcessor::handleControlChange (int ccNumber, int ccValue)
{
    if (ccNumber < 0 || ccNumber > 127)
        return;

    const int x = juce::jlimit (0, 127, ccValue);
    const float v = (float) x / 127.0f;

    const int prev = ccLastValues[ccNumber];
    ccLastValues[ccNumber] = x;
    const bool rising = prev < 64 && x >= 64;

    // While learn is armed the CC only binds; its value is not applied.
    if (ccMappingManager.learnFromIncomingCC (ccNumber))
        return;

    CCMappingManager::ControlList controls;
    ccMappingManager.getControlsForCC (ccNumber, controls);

    for (const int control : controls)
    {
        switch (control)
        {
            case tarvoKnob:
                setKnobModeFromNormalised (v);
                break;

            case autoButton:
                if (rising)
                    autoSliceRequested.exchange (true);
                break;

            case evenButton:
                if (rising)
                    evenSliceRequested.exchange (true);
                break;

            case fileNavigator:
                postFileNavigatorRequest (v);
                break;

            case tarvoReroll:
                if (rising && currentKnobMode != 1)
                    setKnobMode (18, true);
                break;

            default:
            {
                ParameterIndex parameterIndex {};
                if (! CCMappingManager::getControlParameter (control, parameterIndex))
                    break;

                auto* parameter = &parameterHandles.parameter (parameterIndex);

                if (control >= pitchPreserveToggle && control <= startStopToggle)
                {
                    if (! rising)
                        break;

                    parameterChangeQueue.push (parameter, parameter->getValue() > 0.5f ? 0.0f : 1.0f, false);

                    using HandSwitch = BreakRandomiser::HandSwitch;
                    if (control == reverseToggle)          breakRandomiser.setByHand (HandSwitch::reverse) = true;
                    else if (control == stretchToggle)     breakRandomiser.setByHand (HandSwitch::timestretch) = true;
                    else if (control == stutterToggle)     breakRandomiser.setByHand (HandSwitch::stutter) = true;
                    else if (control == tapeStopToggle)    breakRandomiser.setByHand (HandSwitch::tapeStop) = true;
                }
                else if (control == numSlicesControl)
                {
                    // Halves go to the even neighbour (the default rounding mode).
                    const int n = juce::jlimit (1, 64, (int) std::nearbyint (v * 63.0f) + 1);
                    parameterChangeQueue.push (parameter, parameter->convertTo0to1 ((float) n), false);
                }
                else if (control == tunnelToggle)
                {
                    const bool on = parameter->getValue() > 0.5f;

                    if (on && x <= tunnelOffAtOrBelow)
                        parameterChangeQueue.push (parameter, 0.0f, false);
                    else if (! on && x >= tunnelOnAtOrAbove)
                        parameterChangeQueue.push (parameter, 1.0f, false);
                }
                else
                {
                    // A value row: the normalised value, so skewed parameters keep their skew.
                    parameterChangeQueue.push (parameter, v, false);
                }
                break;
            }
        }
    }
}

void KavrolAudioProcessor::setKnobModeFromNormalised (float v)
{
    const int mode = juce::jlimit (1, 18, (int) std::round (v * 17.0f) + 1);
    setKnobMode (mode, true);

    // The parameter's own value takes the new mode at once, so the blocks before the
    // queue drains do not re-apply the old mode from it; host and editor follow on the drain.
    auto& parameter = parameterHandles.parameter (ParameterIndex::tarvoKnobMode);
    const float normalised = parameter.convertTo0to1 ((float) (mode - 1));
    parameter.setValue (normalised);
    parameterChangeQueue.push (&parameter, normalised, false);
    ccKnobModeInQueue = mode;
}

int KavrolAudioProcessor::getKnobModeFromParameter() const noexcept
{
    auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&parameterHandles.parameter (ParameterIndex::tarvoKnobMode));
    if (choice == nullptr)
        return juce::jlimit (1, 18, currentKnobMode.load());

    const int mode = juce::jlimit (1, 18, choice->getIndex() + 1);

    if (ccKnobModeInQueue != 0)
    {
        // A drain that was already under way when a later TARVO CC came in can write the
        // earlier CC's mode over the one the later CC set. Until the queue has been emptied
        // (so the later mode has been applied too), a mode other than the CC's own is not
        // taken up: the knob does not flip back and forth, nor re-roll twice.
        if (parameterChangeQueue.getNumPending() > 0)
            return mode == ccKnobModeInQueue ? mode : currentKnobMode.load();

        ccKnobModeInQueue = 0;
    }

    return mode;
}

void KavrolAudioProcessor::postFileNavigatorRequest (float value) noexcept
{
    fileNavigatorValue.exchange (value);
    fileNavigatorRequested.exchange (true);
}

bool KavrolAudioProcessor::takeFileNavigatorRequest (float& value) noexcept
{
    if (! fileNavigatorRequested.exchange (false))
        return false;

    value = fileNavigatorValue.load();
    return true;
}
