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
    takeInRecordedLearnLocked();
    return mapped[(size_t) controlIndex] ? ccForControl[(size_t) controlIndex] : -1;
}

std::vector<int> CCMappingManager::getControlsForCC (int ccNumber) const
{
    std::vector<int> controls;
    const juce::ScopedLock sl (lock);
    takeInRecordedLearnLocked();

    for (int k = 0; k < numControls; ++k)
        if (mapped[(size_t) k] && ccForControl[(size_t) k] == ccNumber)
            controls.push_back (k);

    return controls;
}

void CCMappingManager::getControlsForCC (int ccNumber, ControlList& result) const noexcept
{
    result.size = 0;
    if (! isMaskedCC (ccNumber))
        return;

    // The recorded learn first: when it has been taken in meanwhile, the masks read next
    // already hold it.
    const auto learn = recordedLearn.load (std::memory_order_acquire);
    auto mask = controlsOfCC[(size_t) ccNumber].load (std::memory_order_acquire);

    if (learn != 0)
    {
        int control = 0, learnedCC = 0;
        unpackLearn (learn, control, learnedCC);

        if (isValidControl (control))
        {
            const auto bit = std::uint64_t { 1 } << control;
            mask = learnedCC == ccNumber ? (mask | bit) : (mask & ~bit);
        }
    }

    for (int k = 0; mask != 0; ++k, mask >>= 1)
        if ((mask & 1) != 0)
            result.controls[(size_t) result.size++] = k;
}

void CCMappingManager::setMapping (int controlIndex, int ccNumber)
{
    {
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();

        if (isValidControl (controlIndex))
        {
            ccForControl[(size_t) controlIndex] = ccNumber;
            mapped[(size_t) controlIndex] = true;
            publishMasksLocked();
        }
    }

    callChangeCallbackUnlocked();
}

void CCMappingManager::removeMapping (int controlIndex)
{
    {
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();

        if (isValidControl (controlIndex))
        {
            mapped[(size_t) controlIndex] = false;
            publishMasksLocked();
        }
    }

    callChangeCallbackUnlocked();
}

void CCMappingManager::clearMappings()
{
    {
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();
        mapped.fill (false);
        publishMasksLocked();
    }

    callChangeCallbackUnlocked();
}

bool CCMappingManager::startLearning (int controlIndex) noexcept
{
    {
        // A learn still recorded goes into the table before learn is armed again, so the
        // slot is free for the next one.
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();
    }

    // The target goes first, so the audio thread, which reads the flag and then the
    // target, binds the control asked for now.
    learnTarget.store (controlIndex, std::memory_order_release);
    return learning.exchange (true, std::memory_order_acq_rel);
}

bool CCMappingManager::stopLearning()
{
    const bool wasLearning = learning.exchange (false, std::memory_order_acq_rel);
    callChangeCallbackUnlocked();
    return wasLearning;
}

bool CCMappingManager::learnFromIncomingCC (int ccNumber) noexcept
{
    if (! learning.load (std::memory_order_acquire))
        return false;

    const int target = learnTarget.load (std::memory_order_acquire);

    auto empty = std::uint64_t { 0 };
    if (! recordedLearn.compare_exchange_strong (empty, packLearn (target, ccNumber), std::memory_order_acq_rel))
        return true;

    learning.exchange (false, std::memory_order_acq_rel);
    unreportedLearns.fetch_add (1, std::memory_order_release);
    return true;
}

int CCMappingManager::reportLearnedCCs()
{
    const int learns = unreportedLearns.exchange (0, std::memory_order_acq_rel);
    if (learns == 0)
        return 0;

    std::function<void()> callback;
    {
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();
        callback = changeCallback;
    }

    if (callback)
        for (int i = 0; i < 2 * learns; ++i)
            callback();

    return learns;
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

    // The rows are read before the lock, so other readers of the table never wait for the tree.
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
        takeInRecordedLearnLocked();
        for (size_t k = 0; k < (size_t) numControls; ++k)
            if (newMapped[k])
                ccForControl[k] = newCC[k];
        mapped = newMapped;
        publishMasksLocked();
    }

    callChangeCallbackUnlocked();
}

juce::ValueTree CCMappingManager::createMappingsTree() const
{
    std::array<int, numControls> cc {};
    std::array<bool, numControls> isMapped {};
    {
        const juce::ScopedLock sl (lock);
        takeInRecordedLearnLocked();
        cc = ccForControl;
        isMapped = mapped;
    }

    // The rows are built outside the lock.
    juce::ValueTree tree (mappingsType);

    for (size_t k = 0; k < (size_t) numControls; ++k)
    {
        if (! isMapped[k])
            continue;

        juce::ValueTree row (mappingType);
        row.setProperty (controlProperty, (int) k, nullptr);
        row.setProperty (ccProperty, cc[k], nullptr);
        tree.appendChild (row, nullptr);
    }

    return tree;
}

std::uint64_t CCMappingManager::packLearn (int controlIndex, int ccNumber) noexcept
{
    // Bit 63 marks the slot as filled; a target outside the table is kept as 0xff, which
    // binds nothing (learn is lowered and reported all the same).
    const auto control = (std::uint64_t) (isValidControl (controlIndex) ? controlIndex : 0xff);
    return (std::uint64_t { 1 } << 63) | (control << 32) | (std::uint64_t) (std::uint32_t) ccNumber;
}

void CCMappingManager::unpackLearn (std::uint64_t packed, int& controlIndex, int& ccNumber) noexcept
{
    const auto control = (int) ((packed >> 32) & 0xff);
    controlIndex = control == 0xff ? -1 : control;
    ccNumber = (int) (std::uint32_t) (packed & 0xffffffffu);
}

void CCMappingManager::takeInRecordedLearnLocked() const noexcept
{
    const auto learn = recordedLearn.load (std::memory_order_acquire);
    if (learn == 0)
        return;

    int control = 0, cc = 0;
    unpackLearn (learn, control, cc);

    if (isValidControl (control))
    {
        ccForControl[(size_t) control] = cc;
        mapped[(size_t) control] = true;
        publishMasksLocked();
    }

    // Emptied only after the masks hold the binding: a look-up that still sees the slot
    // filled lays the same binding over them, one that sees it empty reads them complete.
    recordedLearn.store (0, std::memory_order_release);
}

void CCMappingManager::publishMasksLocked() const noexcept
{
    std::array<std::uint64_t, numCCNumbers> masks {};

    for (size_t k = 0; k < (size_t) numControls; ++k)
        if (mapped[k] && isMaskedCC (ccForControl[k]))
            masks[(size_t) ccForControl[k]] |= std::uint64_t { 1 } << k;

    for (size_t cc = 0; cc < (size_t) numCCNumbers; ++cc)
        if (controlsOfCC[cc].load (std::memory_order_relaxed) != masks[cc])
            controlsOfCC[cc].store (masks[cc], std::memory_order_release);
}

void CCMappingManager::callChangeCallbackUnlocked() const
{
    // A copy taken under the lock is called after it, so the callback may read the table.
    std::function<void()> callback;
    {
        const juce::ScopedLock sl (lock);
        callback = changeCallback;
    }
    if (callback)
        callback();
}
