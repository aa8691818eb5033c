#include "processor/CCMappingManager.h"
#include "processor/PresetStore.h"

namespace
{
// Controls without a parameter carry ParameterIndex::count.
constexpr ParameterIndex noParameter = ParameterIndex::count;

struct ControlInfo
{
    const char* name;
    ParameterIndex parameter;
};

constexpr ControlInfo controlTable[CCMappingManager::numControls] = {
    { "TARVO knob", noParameter },
    { "BREAK knob", ParameterIndex::breakAmount },
    { "Mode ComboBox", ParameterIndex::playbackMode },
    { "AUTO button", noParameter },
    { "EVEN button", noParameter },
    { "PITCH PRESERVE", ParameterIndex::pitchPreserve },
    { "REVERSE!", ParameterIndex::reverse },
    { "STRETCH!", ParameterIndex::timestretchEnabled },
    { "STUTTER!", ParameterIndex::stutterEnabled },
    { "TAPESTOP!", ParameterIndex::tapeStopEnabled },
    { "START/STOP", ParameterIndex::sequencerEnabled },
    { "RATE dial", ParameterIndex::rate },
    { "STRETCH RATE dial", ParameterIndex::stretchRate },
    { "STUTTER RATE dial", ParameterIndex::stutterRate },
    { "ON TIME dial", ParameterIndex::tapeStopOnTime },
    { "XFADE dial", ParameterIndex::crossfade },
    { "STRETCH dial", ParameterIndex::stretch },
    { "STUTTER dial", ParameterIndex::stutterTimes },
    { "OFF TIME dial", ParameterIndex::tapeStopOffTime },
    { "STUTTER VOL START (dB)", ParameterIndex::stutterVolStart },
    { "STUTTER VOL END (dB)", ParameterIndex::stutterVolEnd },
    { "STUTTER PITCH START (st)", ParameterIndex::stutterPitchStart },
    { "STUTTER PITCH END (st)", ParameterIndex::stutterPitchEnd },
    { "STUTTER X-FADE (ms)", ParameterIndex::stutterXfadeMs },
    { "STUTTER BRAINDANCE (%)", ParameterIndex::stutterBraindance },
    { "TIMESTRETCH BRAINDANCE (%)", ParameterIndex::timestretchBraindance },
    { "VOLUME (dB)", ParameterIndex::outputVolume },
    { "SEQUENCER SWING (%)", ParameterIndex::sequencerSwing },
    { "TUNNEL DURATION", ParameterIndex::tunnelDurationMs },
    { "TUNNEL DISTANCE", ParameterIndex::tunnelDistance },
    { "NUM SLICES", ParameterIndex::numSlices },
    { "TUNNEL!", ParameterIndex::tunnelEnabled },
    { "FILE NAVIGATOR", noParameter },
    { "TARVO REROLL", noParameter },
};

const juce::Identifier mappingsType ("CCMappings");
const juce::Identifier mappingType ("Mapping");
const juce::Identifier controlProperty ("control");
const juce::Identifier ccProperty ("cc");
} // namespace

juce::String CCMappingManager::getControlName (int controlIndex)
{
    if (! isValidControl (controlIndex))
        return "Unknown";
    return controlTable[controlIndex].name;
}

juce::String CCMappingManager::getControlParameterId (int controlIndex)
{
    if (! isValidControl (controlIndex))
        return {};
    return getControlParameterIdLiteral (controlIndex);
}

const char* CCMappingManager::getControlParameterIdLiteral (int controlIndex) noexcept
{
    if (! isValidControl (controlIndex) || controlTable[controlIndex].parameter == noParameter)
        return "";
    return parameterIdOf (controlTable[controlIndex].parameter);
}

bool CCMappingManager::getControlParameter (int controlIndex, ParameterIndex& result) noexcept
{
    if (! isValidControl (controlIndex) || controlTable[controlIndex].parameter == noParameter)
        return false;
    result = controlTable[controlIndex].parameter;
    return true;
}

int CCMappingManager::getCCForControl (int controlIndex) const
{
    if (! isValidControl (controlIndex))
        return -1;

    const juce::ScopedLock sl (lock);
    return mapped[(size_t) controlIndex] ? ccForControl[(size_t) controlIndex] : -1;
}

std::vector<int> CCMappingManager::getControlsForCC (int ccNumber) const
{
    ControlList list;
    getControlsForCC (ccNumber, list);
    return std::vector<int> (list.begin(), list.end());
}

void CCMappingManager::getControlsForCC (int ccNumber, ControlList& result) const noexcept
{
    result.size = 0;
    const juce::ScopedLock sl (lock);

    for (int k = 0; k < numControls; ++k)
        if (mapped[(size_t) k] && ccForControl[(size_t) k] == ccNumber)
            result.controls[(size_t) result.size++] = k;
}

void CCMappingManager::setMapping (int controlIndex, int ccNumber)
{
    {
        const juce::ScopedLock sl (lock);

        if (isValidControl (controlIndex))
        {
            ccForControl[(size_t) controlIndex] = ccNumber;
            mapped[(size_t) controlIndex] = true;
        }
    }

    callChangeCallbackUnlocked();
}

void CCMappingManager::removeMapping (int controlIndex)
{
    {
        const juce::ScopedLock sl (lock);

        if (isValidControl (controlIndex))
            mapped[(size_t) controlIndex] = false;
    }

    callChangeCallbackUnlocked();
}

void CCMappingManager::clearMappings()
{
    {
        const juce::ScopedLock sl (lock);
        mapped.fill (false);
    }

    callChangeCallbackUnlocked();
}

bool CCMappingManager::startLearning (int controlIndex) noexcept
{
    // The target goes first, so the audio thread, which reads the flag and then the
    // target, binds the control asked for now.
    learnTarget.store (controlIndex, std::memory_order_release);
    return learning.exchange (true, std::memory_order_acq_rel);
}

bool CCMappingManager::stopLearning()
{
    const bool wasLearning = learning.exchange (false, std::memory_order_acq_rel);

    // Called outside the lock. This runs on the message thread, the only thread that
    // replaces the callback, so the callback cannot change under this call; a learn on
    // the audio thread only ever calls it.
    if (changeCallback)
        changeCallback();

    return wasLearning;
}

bool CCMappingManager::learnFromIncomingCC (int ccNumber) noexcept
{
    if (! learning.load (std::memory_order_acquire))
        return false;

    const int target = learnTarget.load (std::memory_order_acquire);

    {
        const juce::ScopedLock sl (lock);

        if (isValidControl (target))
        {
            ccForControl[(size_t) target] = ccNumber;
            mapped[(size_t) target] = true;
        }

        callChangeCallbackLocked();
    }

    learning.exchange (false, std::memory_order_acq_rel);

    const juce::ScopedLock sl (lock);
    callChangeCallbackLocked();
    return true;
}

void CCMappingManager::setMappingChangeCallback (std::function<void()> callback)
{
    std::function<void()> old;

    {
        const juce::ScopedLock sl (lock);
        old = std::exchange (changeCallback, std::move (callback));
    }
    // The old callback (and whatever it captured) is released outside the lock.
}

void CCMappingManager::loadMappingsFromTree (const juce::ValueTree& tree)
{
    // A tree that is not a mapping table (another type, or none) leaves the table as it is:
    // emptying it would lose the user's mappings without telling the dialog.
    if (! tree.isValid() || ! tree.hasType (mappingsType))
        return;

    // The rows are read before the lock, so the audio thread never waits for the tree.
    std::array<int, numControls> newCC {};
    std::array<bool, numControls> newMapped {};
    for (const auto& child : tree)
    {
        if (! child.hasProperty (controlProperty) || ! child.hasProperty (ccProperty))
            continue;

        // Rows come from saved states and preset files: their text is read with the
        // capped reader, never the framework's overflowing one.
        const int control = PresetStore::readInteger (child.getProperty (controlProperty));
        const int cc = PresetStore::readInteger (child.getProperty (ccProperty));

        // Rows naming a control this table does not have are ignored.
        if (! isValidControl (control))
            continue;

        newCC[(size_t) control] = cc;
        newMapped[(size_t) control] = true;
    }

    {
        const juce::ScopedLock sl (lock);
        for (size_t k = 0; k < (size_t) numControls; ++k)
            if (newMapped[k])
                ccForControl[k] = newCC[k];
        mapped = newMapped;
    }

    callChangeCallbackUnlocked();
}

juce::ValueTree CCMappingManager::createMappingsTree() const
{
    juce::ValueTree tree (mappingsType);
    const juce::ScopedLock sl (lock);

    for (int k = 0; k < numControls; ++k)
    {
        if (! mapped[(size_t) k])
            continue;

        juce::ValueTree row (mappingType);
        row.setProperty (controlProperty, k, nullptr);
        row.setProperty (ccProperty, ccForControl[(size_t) k], nullptr);
        tree.appendChild (row, nullptr);
    }

    return tree;
}

void CCMappingManager::callChangeCallbackLocked() const
{
    if (changeCallback)
        changeCallback();
}

void CCMappingManager::callChangeCallbackUnlocked() const
{
    // A copy taken under the lock is called after it, so a callback that posts a message
    // (and allocates) never keeps the audio thread's CC look-ups waiting.
    std::function<void()> callback;
    {
        const juce::ScopedLock sl (lock);
        callback = changeCallback;
    }
    if (callback)
        callback();
}
