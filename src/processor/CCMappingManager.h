#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <array>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "processor/ParameterIds.h"

// Which MIDI CC number drives which of the 34 mappable controls, with MIDI learn
// and a change callback for the settings dialog.
//
// The table is a fixed array indexed by control, so the audio thread can bind a
// learned CC and look up the controls of a CC without allocating. The lock guards
// the table and the change callback: the callback is replaced under the lock (on the
// message thread) and every call made by a learn on the audio thread happens while
// the lock is held, so a learn can never call a callback that is being replaced at
// the same moment. Edits made off the audio thread (setMapping, removeMapping,
// clearMappings, loadMappingsFromTree) call a copy of the callback after unlocking,
// and stopLearning calls it without the lock.
class CCMappingManager
{
public:
    static constexpr int numControls = 34;

    /** The controls of one CC number, in table order (the audio thread's allocation-free form). */
    struct ControlList
    {
        std::array<int, numControls> controls {};
        int size = 0;

        const int* begin() const noexcept { return controls.data(); }
        const int* end() const noexcept { return controls.data() + size; }
    };

    CCMappingManager() = default;

    /** Display name of a control, "Unknown" outside 0..33. */
    static juce::String getControlName (int controlIndex);
    /** Parameter id a control moves; empty for controls without one and outside 0..33. */
    static juce::String getControlParameterId (int controlIndex);
    /** The same id as a literal ("" when none), for look-ups that must not allocate. */
    static const char* getControlParameterIdLiteral (int controlIndex) noexcept;
    /** The parameter a control moves, as an index into the processor's handles; false for
        controls without one and outside 0..33 (result untouched). */
    static bool getControlParameter (int controlIndex, ParameterIndex& result) noexcept;

    /** The CC mapped to a control, or -1. */
    int getCCForControl (int controlIndex) const;
    /** Every control mapped to a CC, in table order. */
    std::vector<int> getControlsForCC (int ccNumber) const;
    /** Same as getControlsForCC, without allocating (for the audio thread). */
    void getControlsForCC (int ccNumber, ControlList& result) const noexcept;

    void setMapping (int controlIndex, int ccNumber);
    void removeMapping (int controlIndex);
    void clearMappings();

    /** Arms learn for a control; returns whether learn was already armed. */
    bool startLearning (int controlIndex) noexcept;
    /** Disarms learn, then calls the change callback without the lock (message thread);
        returns the previous flag. */
    bool stopLearning();
    bool isLearning() const noexcept { return learning.load (std::memory_order_acquire); }
    int getLearnTarget() const noexcept { return learnTarget.load (std::memory_order_acquire); }

    /** Binds the CC to the armed learn target (audio thread): stores the mapping and calls
        the change callback, lowers learn and calls the change callback again. Returns false
        when learn was not armed (nothing done). */
    bool learnFromIncomingCC (int ccNumber) noexcept;

    /** Replaces the change callback (message thread only). */
    void setMappingChangeCallback (std::function<void()> callback);

    /** Replaces the whole table with the rows of a "CCMappings" tree; rows whose control
        index lies outside 0..33 are ignored. A tree of another type (or an invalid one)
        changes nothing and calls nothing. */
    void loadMappingsFromTree (const juce::ValueTree& tree);
    /** A new "CCMappings" tree of the current table. */
    juce::ValueTree createMappingsTree() const;

private:
    static bool isValidControl (int controlIndex) noexcept { return controlIndex >= 0 && controlIndex < numControls; }
    void callChangeCallbackLocked() const;
    void callChangeCallbackUnlocked() const;

    juce::CriticalSection lock;
    std::array<int, numControls> ccForControl {};
    std::array<bool, numControls> mapped {};
    std::function<void()> changeCallback;
    std::atomic<bool> learning { false };
    std::atomic<int> learnTarget { 0 };

    JUCE_DECLARE_NON_COPYABLE (CCMappingManager)
};
