#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "processor/ParameterIds.h"

// Which MIDI CC number drives which of the 34 mappable controls, with MIDI learn
// and a change callback for the settings dialog.
//
// The audio thread takes no lock here. Its look-ups read, per CC number, an atomic bit
// mask of the controls on that CC (bit k = control k, so the bits give table order),
// which every edit rebuilds under the lock from the table itself. A learn on the audio
// thread only records the binding in one atomic slot and lowers learn; until the binding
// is taken into the table (by the next call that reaches the table, on any other thread)
// the audio thread's look-ups lay the recorded binding over the masks. The change
// callback never runs on the audio thread: the learns are reported by
// reportLearnedCCs on the message thread (the processor's timer calls it).
//
// The lock guards the table and the callback. Every call of the callback is made on a
// copy taken under the lock, after unlocking, so a callback may read the table.
class CCMappingManager
{
public:
    static constexpr int numControls = 34;
    static constexpr int numCCNumbers = 128;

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
    /** Same as getControlsForCC, for the audio thread: takes no lock and allocates nothing.
        CC numbers outside 0..127 (which no MIDI message carries) have no controls here. */
    void getControlsForCC (int ccNumber, ControlList& result) const noexcept;

    void setMapping (int controlIndex, int ccNumber);
    void removeMapping (int controlIndex);
    void clearMappings();

    /** Arms learn for a control (message thread); returns whether learn was already armed.
        A learn still recorded from the audio thread is first taken into the table. */
    bool startLearning (int controlIndex) noexcept;
    /** Disarms learn, then calls the change callback without the lock (message thread);
        returns the previous flag. */
    bool stopLearning();
    bool isLearning() const noexcept { return learning.load (std::memory_order_acquire); }
    int getLearnTarget() const noexcept { return learnTarget.load (std::memory_order_acquire); }

    /** Binds the CC to the armed learn target (audio thread; no lock, no allocation, no
        callback): records the binding, which the audio thread's look-ups follow at once,
        and lowers learn. Returns false when learn was not armed (nothing done). True with
        nothing recorded and learn still armed when an earlier learn has not been taken
        into the table yet, which only a re-arm racing a learn can leave: the CC is
        swallowed, as every CC is while learn is armed, and a later one binds. */
    bool learnFromIncomingCC (int ccNumber) noexcept;

    /** Message thread: takes a learn recorded by the audio thread into the table and calls
        the change callback twice for every learn made since the last call (the binding,
        then learn lowered). Returns the number of learns reported. */
    int reportLearnedCCs();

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
    static bool isMaskedCC (int ccNumber) noexcept { return ccNumber >= 0 && ccNumber < numCCNumbers; }
    static std::uint64_t packLearn (int controlIndex, int ccNumber) noexcept;
    static void unpackLearn (std::uint64_t packed, int& controlIndex, int& ccNumber) noexcept;

    /** Both under the lock. */
    void takeInRecordedLearnLocked() const noexcept;
    void publishMasksLocked() const noexcept;

    void callChangeCallbackUnlocked() const;

    juce::CriticalSection lock;

    // The table (under the lock). Mutable because readers first take in a recorded learn.
    mutable std::array<int, numControls> ccForControl {};
    mutable std::array<bool, numControls> mapped {};

    // The audio thread's view: the controls of each CC number, rebuilt under the lock.
    mutable std::array<std::atomic<std::uint64_t>, numCCNumbers> controlsOfCC {};
    // A learn the audio thread made and the table has not taken in yet (0: none). Only the
    // audio thread fills it, and only when it is empty; only the lock's holder empties it.
    mutable std::atomic<std::uint64_t> recordedLearn { 0 };
    // Learns made on the audio thread and not yet reported through the callback.
    std::atomic<int> unreportedLearns { 0 };

    std::function<void()> changeCallback;
    std::atomic<bool> learning { false };
    std::atomic<int> learnTarget { 0 };

    static_assert (numControls <= 64, "a control mask holds one bit per control");
    static_assert (std::atomic<std::uint64_t>::is_always_lock_free, "the audio thread's view must be lock-free");

    JUCE_DECLARE_NON_COPYABLE (CCMappingManager)
};
