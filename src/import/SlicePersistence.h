#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <mutex>
#include <vector>

class ByteRelay;

// What a lookup of a sample's slice data found. A fresh record holds no positions
// and two invalid trees.
struct PersistedSliceData
{
    std::vector<float> slicePositions;   // remembered boundaries, in file order
    juce::ValueTree parameterState;      // the per-sample "SampleState" tree
    juce::ValueTree customSettings;      // the onset-detection settings kept with the sample
};

// Remembers slice boundaries and per-sample settings per file content. Every sample
// gets one small properties file, named by the MD5 of its bytes, in the slice-data
// folder. Lookups may run on any thread; scheduling, saving, the debounce timer and
// destruction belong to the message thread.
class SlicePersistence : public juce::Timer
{
public:
    SlicePersistence() = default;
    ~SlicePersistence() override;

    // The MD5 of the file's whole content as 32 lower-case hex digits; empty for an
    // empty path, a folder, a missing file, a file that cannot be opened or read, and
    // when the calling thread is asked to stop while the file is being hashed.
    static juce::String computeContentKey (const juce::File& file);
    // The same with its own stop query, polled between chunks instead of the calling
    // thread's stop request (for hashing on a helper thread).
    static juce::String computeContentKey (const juce::File& file, const std::function<bool()>& shouldStop);
    // The same from the bytes another thread reads from the file's start and passes on
    // through the relay, then from the file itself after the last byte relayed. Empty
    // as well when the relay stops before it is finished.
    static juce::String computeContentKey (const juce::File& file, const std::function<bool()>& shouldStop,
                                           ByteRelay& relay);

    // The slice-data folder ("KAVROL_SLICE_DIR", else "KAVROL/slices" in the
    // application-data folder), created when missing. When it cannot be created (a file
    // in its place, say) it is still the folder: lookups find nothing, saves are lost, and
    // one log line says so. Empty when no application-data folder is known; nothing is
    // ever kept relative to the working directory the program was started from.
    static juce::File getSliceDirectory();
    // The key's file in that folder; empty when the folder is.
    static juce::File getSliceFile (const juce::String& contentKey);

    // Options of a slice-data file; callers set the application name.
    static juce::PropertiesFile::Options createStorageOptions();

    // Fills data from the key's slice-data file; true when any of the three values
    // gave something. Touches no member, so any thread may call it.
    // Only the three keys above are read, however many a file holds. Gives false, with
    // data untouched, when the calling thread is asked to stop meanwhile.
    static bool loadSliceData (const juce::String& contentKey, PersistedSliceData& data);
    // The same with its own stop query, polled between the file's keys.
    static bool loadSliceData (const juce::String& contentKey, PersistedSliceData& data,
                               const std::function<bool()>& shouldStop);

    // Stores a pending save and (re)starts the debounce. A save still pending for
    // another key is written first.
    void scheduleSave (const juce::String& contentKey,
                       const std::vector<float>& positions,
                       const juce::ValueTree& parameterState,
                       const juce::ValueTree& customSettings);

    // Delay between the last schedule and the write; never below 100 ms.
    void setDebounceMs (int milliseconds);
    int getDebounceMs() const noexcept { return debounceMs; }

    // Writes the pending save at once; true when a save was pending and written.
    bool saveNow();

    bool isSavePending() const;

    void timerCallback() override;

    // Text of the boundaries as stored in a slice-data file ("0.000000,0.500000,...").
    static juce::String positionsToText (const std::vector<float>& positions);

    static constexpr int minimumDebounceMs = 100;
    // However often a pending save is rescheduled, it is written at the latest this
    // many debounce delays after it first became pending.
    static constexpr int maxPendingWaitInDebounces = 4;

    std::function<void()> onSaveComplete;

private:
    void restartDebounceTimer();

    juce::String pendingKey;
    std::vector<float> pendingPositions;
    juce::ValueTree pendingParameterState;
    juce::ValueTree pendingCustomSettings;
    mutable std::mutex pendingMutex;
    bool hasPendingSave = false;
    int debounceMs = 500;
    juce::uint32 pendingSinceMs = 0;   // when the pending save first became pending

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SlicePersistence)
};
