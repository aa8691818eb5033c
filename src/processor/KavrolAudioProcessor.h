#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "engine/SliceEngine.h"
#include "import/FilePreloadThread.h"
#include "io/AudioFileDecoder.h"
#include "processor/BreakRandomiser.h"
#include "processor/CCMappingManager.h"
#include "processor/HostClockFollower.h"
#include "processor/PresetData.h"
#include "processor/ParameterAccess.h"
#include "processor/ParameterChangeQueue.h"
#include "processor/ParameterHandles.h"
#include "processor/ParameterIds.h"

class ByteRelay;
class MidiInputQueue;

// The plug-in's audio processor: owns the slice engine, the 61 parameters, the
// CC mapping, the instance presets and the state block.
class KavrolAudioProcessor : public juce::AudioProcessor,
                             public juce::Timer
{
public:
    KavrolAudioProcessor();
    ~KavrolAudioProcessor() override;

    //==== plug-in facets ======================================================
    const juce::String getName() const override { return "KAVROL"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 30.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    void timerCallback() override;

    // The stand-alone app's MIDI input, drained into each block's MIDI ahead of everything
    // that reads it; none when hosted as a plug-in (the host hands over the MIDI). The app
    // attaches it once its devices run and, on the way out, stops the MIDI input's calls
    // into the queue, detaches it and keeps it alive until the audio has stopped.
    void attachMidiInputQueue (MidiInputQueue* queue) noexcept { midiInputQueue.store (queue, std::memory_order_release); }
    MidiInputQueue* getAttachedMidiInputQueue() const noexcept { return midiInputQueue.load (std::memory_order_acquire); }

    //==== parameters and shell ================================================
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void resetSequencer();
    void switchSequencerOff();
    bool getSuppressEvenReslice() const noexcept { return suppressEvenReslice.load (std::memory_order_relaxed); }
    void setSuppressEvenReslice (bool flag) noexcept { suppressEvenReslice.store (flag, std::memory_order_relaxed); }
    static int mapPlaybackModeToEngine (int choiceIndex) noexcept;

    /** Queues a change of a parameter given as a plain value (converted through its range).
        Takes a StringRef so that a literal id costs no allocation on the audio thread. */
    void pushParameterChange (juce::StringRef id, float plainValue, bool withGesture) noexcept;
    /** Raw (plain) value of a parameter, 0 when the id is unknown. */
    float getRawParameter (juce::StringRef id) const noexcept;
    /** Whether a switch is on by the parameter's own normalised value (above 0.5); this runs
        ahead of the raw value when a change was set directly. False for unknown ids. */
    bool isParameterOn (juce::StringRef id) const noexcept;
    /** The same three through the handles fetched at construction: no search by name, so
        these are the ones the audio thread uses. */
    void pushParameterChange (ParameterIndex index, float plainValue, bool withGesture) noexcept;
    float getRawParameter (ParameterIndex index) const noexcept { return parameterHandles.raw (index); }
    bool isParameterOn (ParameterIndex index) const noexcept { return parameterHandles.isOn (index); }

    //==== audio callback helpers (processor/AudioCallback.cpp) ================
    /** The block's MIDI events: clock, notes, control changes. */
    void handleMidiEvents (const juce::MidiBuffer& midi, bool clockMode, int midiMode,
                           bool stutterWasRunning, bool timestretchOn, int numSlicesValue);
    /** Decimation, output volume and the mono copy, in place. */
    void applyOutputStage (juce::AudioBuffer<float>& buffer) noexcept;
    /** The engine's current step (as last published, off the audio thread). */
    int getEngineCurrentStep() noexcept;

    //==== TARVO knob modes (processor/KnobModes.cpp) ==========================
    void setKnobMode (int mode, bool rewriteSteps);
    /** setKnobMode with the engine held. */
    void setKnobModeHeld (int mode, bool rewriteSteps);
    void regenerateSlicePattern();
    void queueSequencerNumSteps (int n);

    //==== break randomiser (processor/BreakRandomiser.cpp) ====================
    /** One run of the break randomiser (one per step event). */
    void runBreakRandomiser() { breakRandomiser.run(); }
    /** Takes a tunnel request raised by the randomiser (exchange with false); when it was
        raised, durationMs receives the duration decided together with the request. */
    bool takeTunnelRequest (float& durationMs) noexcept { return breakRandomiser.takeTunnelRequest (durationMs); }

    //==== MIDI CC handling (processor/CCHandling.cpp) =========================
    /** Handles one control change from the MIDI loop of the audio callback. */
    void handleControlChange (int ccNumber, int ccValue);
    /** Action of the "TARVO knob" control for a CC value v in 0..1. */
    void setKnobModeFromNormalised (float v);
    /** TARVO knob mode (1..18) as the parameter itself holds it. A CC sets the parameter's
        own value at once, ahead of the raw value that follows after the queue drains, so
        the audio callback must compare this with currentKnobMode (not the raw value), or
        the blocks before the drain would re-apply the stale mode. */
    int getKnobModeFromParameter() const noexcept;
    void postFileNavigatorRequest (float value) noexcept;
    bool takeFileNavigatorRequest (float& value) noexcept;

    //==== file loading (processor/FileLoading.cpp) ============================
    /** Largest sample accepted, per channel: 20 minutes at 192 kHz. */
    static constexpr juce::int64 maxDecodedFramesPerChannel = (juce::int64) 20 * 60 * 192000;
    /** Largest sample accepted over all channels: the memory budget of one sample. */
    static constexpr juce::int64 maxDecodedTotalSamples = AudioFileDecoder::maxSampleValues;

    /** Decodes a whole file at its own rate and guesses its tempo (0 = no guess).
        Returns false, writing nothing, when no format reads it, its header is implausible
        (channels, rate, a length beyond the limits above or beyond what the file holds),
        memory runs out, or the calling thread is asked to stop. */
    bool decodeAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, double& bpm);
    /** decodeAudioFile plus the file's content key (the MD5 of its bytes, as
        SlicePersistence::computeContentKey gives it). The key is empty when the bytes
        could not be read; false (nothing written) when decoding fails. */
    bool decodeAndHashAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate,
                                 double& bpm, juce::String& contentKey);
    /** How decodeAndHashAudioFile's helper thread hashes (SlicePersistence::computeContentKey
        with a stop check and the decoder's relay), and for how long its wait lets the helper
        read nothing before leaving it behind without a key. Tests put a stuck read here. */
    struct ContentHashing
    {
        std::function<juce::String (const juce::File&, const std::function<bool()>& shouldStop, ByteRelay&)> hash;
        int stallLimitMs = 5000;
    };
    ContentHashing contentHashing;
    /** decodeAndHashAudioFile as the background loader calls it. */
    FilePreloadThread::DecodeFunction makeFileDecoder();
    /** Decodes and hashes a file and installs it in the engine at once, on the calling
        thread (the message thread). The file's tempo guess becomes "sourceBPM" unless
        applyTempoGuess is false (a restored state brings the tempo the user set for the
        sample). */
    bool loadAudioFileIntoEngine (const juce::File& file, bool applyTempoGuess = true);
    /** Records the loaded file's path (property "loadedFile") with the content key of its
        bytes (empty when unknown), and tells the host (message thread). */
    void setLoadedFile (const juce::String& path, const juce::String& contentKey = {});
    // Slice edits. The engine's slicing is written through these (and the sample loads,
    // which end in syncNumSlicesParameterToEngine): each changes the engine first, then,
    // with the engine given back, sets "numSlices" to the engine's count, with
    // suppressEvenReslice raised from before the edit until the parameter has followed,
    // so the audio callback never re-slices evenly over installed positions.

    /** Sets "numSlices" to the engine's slice count (suppression raised around it) and
        takes the engine's boundaries into the copy getSliceBoundaries reads (message thread). */
    void syncNumSlicesParameterToEngine();
    /** Installs slice positions (cleaned by the engine; fewer than two change nothing) and
        has "numSlices" follow (message thread). */
    void installSlicePositions (const std::vector<float>& positions);
    /** Slices the sample evenly into n (at least 1) and has "numSlices" follow (message thread). */
    void installEvenSlices (int n);
    /** Moves boundary i (clamped to 0..1); false, changing nothing, for an unknown index or
        a value that is not finite (message thread). */
    bool moveSliceBoundary (int i, float value);
    /** The boundaries 0..n of the n slices and n itself, from the copy the message thread
        keeps: taken again from the engine only when the engine has changed its slicing
        since (an even re-slice from a new "numSlices", say). */
    std::vector<float> getSliceBoundaries (int* numSlicesOut = nullptr);
    static double parseBpmFromFileName (const juce::String& name);
    static double estimateBpmFromDuration (double seconds);

    //==== the sample of a restored state (processor/SampleRestore.cpp) ========
    /** A restored state's sample is decoded and hashed on a thread of its own, so that
        neither the restore nor the window that follows waits for it; it is installed on
        the message thread when it arrives. Until then a saved state names it, with the
        boundaries the restored state gave. */
    struct SampleRestoreRequest
    {
        juce::String path;             // the sample file (absolute)
        juce::String slicePositions;   // the state's boundary text, read once the sample has arrived
        bool applyTempoGuess = true;   // the state brought no "sourceBPM": the file's tempo guess sets it
        juce::uint64 serial = 0;       // set by startSampleRestore
    };
    /** Starts decoding the sample off the calling thread; a restore still under way is
        given up. */
    void startSampleRestore (SampleRestoreRequest request);
    /** Gives up a restore still under way without waiting for its thread: a sample
        installed meanwhile wins over it. */
    void cancelSampleRestore();
    /** The restore under way, if any (any thread). */
    std::optional<SampleRestoreRequest> getPendingSampleRestore() const;
    bool isRestoringSample() const { return getPendingSampleRestore().has_value(); }
    /** Tells its listeners, on the message thread, that a restore has ended: its sample
        is installed (loadedFilePath names it), or it could not be read. */
    juce::ChangeBroadcaster sampleRestoreBroadcaster;

    //==== state block (processor/StateBlock.cpp) ==============================
    /** The compact mapping text of the state block ("0:21;5:64") as a "CCMappings" tree;
        an invalid tree when no entry is valid. */
    static juce::ValueTree parseLegacyCCMappings (const juce::String& text);
    /** The preset put into the slots a restore has to create: every parameter at its default,
        with "actualValue" holding the plain default. */
    PresetData createRestoreDefaultPreset() const;
    /** Why setStateInformation would restore nothing of these bytes (not a state block,
        text too large or not safely readable, no state format version above 0); empty
        when it would restore them. */
    static juce::String whyStateBlockRefused (const void* data, int sizeInBytes);

    /** A tunnel is a temporary jump to a neighbouring file: while one runs, a saved state
        names the sample the tunnel started from, with that sample's boundaries and
        per-sample parameter values, and with "tunnelEnabled" off. */
    struct TunnelOrigin
    {
        juce::String path;                  // absolute path of the sample the tunnel left
        std::vector<float> slicePositions;  // its boundaries when the tunnel started
        juce::NamedValueSet sampleParameters; // plain values by parameter id ("sourceBPM", ...)
    };
    /** Set by the editor when a tunnel starts (message thread); a host may save from
        another thread, so the origin is kept under its own lock. */
    void setTunnelOrigin (TunnelOrigin origin);
    void clearTunnelOrigin();
    std::optional<TunnelOrigin> getTunnelOrigin() const;

    //==== instance presets (processor/InstancePresets.cpp) ====================
    int getActivePreset() const;
    int getActiveCCPreset() const;
    void setActivePreset (int slot);
    void setActiveCCPreset (int slot);
    /** Slot numbers are clamped to 1..8. Reads hand out copies of the slot's trees, never
        nodes of the live instance tree; absent when there is no such slot. */
    std::optional<PresetData> getPresetSlot (int slot) const;
    std::optional<CCPresetData> getCCPresetSlot (int slot) const;
    void storePresetSlot (int slot, const PresetData& preset);
    void storeCCPresetSlot (int slot, const juce::ValueTree& ccMappings);
    void ensureAllPresetSlots (const PresetData& defaultPreset, const CCPresetData& defaultCCPreset);
    bool hasInstancePresets() const;
    static juce::ValueTree findPresetSlot (const juce::ValueTree& group, const juce::Identifier& slotType, int slot);
    /** The instance preset tree that a saved "INSTANCE_PRESETS" element stands for, as the
        operations above and the editor read it: the first "MAIN_PRESETS" and "CC_PRESETS"
        groups, in their order, each with slots 1 to 8 at most once (the first of a number,
        as lookups find it); a preset slot holds its first "Preset" with its tooltip flag,
        its parameters (every node the editor would apply, one per parameter, the last of
        an id), its onset settings and its mapping table; a CC-preset slot its "CCPreset"
        with the mapping table (one row per control, the last of a control). The active
        numbers as 1 to 8. Anything else, and every value longer than maxPresetValueBytes,
        is left out, so that whatever a block or a preset file carried besides costs
        nothing in later blocks. */
    juce::ValueTree readInstancePresetTree (const juce::XmlElement& element) const;
    /** Longest value kept in an instance preset: every value the program writes there is
        a number, a flag, a parameter id or an onset method's name. */
    static constexpr int maxPresetValueBytes = 256;
    static juce::ValueTree getOrCreatePresetGroup (juce::ValueTree& parent, const juce::Identifier& groupType);

    //==== members (declaration order is construction order) ===================
    SliceEngine sliceEngine;
    juce::AudioFormatManager formatManager;
    CCMappingManager ccMappingManager;
    int ccLastValues[128] = {};
    juce::ValueTree defaultState;
    juce::AudioProcessorValueTreeState valueTreeState;
    ParameterHandles parameterHandles { valueTreeState };

    bool previousRandomize = false, previousWithReplacement = false;
    int lastNumSlices = -1;
    std::atomic<bool> resetPending { true };
    std::atomic<bool> suppressEvenReslice { false };
    // The message thread's copy of the engine's boundaries (getSliceBoundaries); its lock
    // is for the odd caller on another thread (a loader), never the audio thread.
    juce::CriticalSection sliceCopyLock;
    std::vector<float> sliceBoundaryCopy;
    int sliceCountCopy = 0;
    juce::uint32 sliceCopyGeneration = 0;
    bool sliceCopyValid = false;

    /** Raises suppressEvenReslice for its lifetime and puts it back as it was (also when
        something throws): held from before slice positions or a slice count change until
        "numSlices" has followed the engine, so the audio callback never re-slices evenly
        in between. */
    struct ScopedEvenResliceSuppression
    {
        explicit ScopedEvenResliceSuppression (KavrolAudioProcessor& p)
            : processor (p), previous (p.suppressEvenReslice.exchange (true)) {}
        ~ScopedEvenResliceSuppression() { processor.suppressEvenReslice.store (previous); }

        KavrolAudioProcessor& processor;
        const bool previous;
    };
    int previousMidiMode = 0;
    bool previousSequencerOn = false;
    // Written while the engine is held (message or audio thread), read by the audio
    // callback at any time.
    std::atomic<int> currentKnobMode { 1 }, previousKnobMode { 1 };
    // TARVO mode last set by a CC whose push may still wait in the queue (0: none). Audio
    // thread only; read and cleared by getKnobModeFromParameter.
    mutable int ccKnobModeInQueue = 0;
    std::vector<int> slicePattern;
    ParameterChangeQueue parameterChangeQueue;
    // The parameters as the audio callback's helpers read and change them.
    QueuedParameterAccess parameterAccess { parameterHandles, parameterChangeQueue };
    std::atomic<bool> tunnelActive { false }, autoSliceRequested { false },
        evenSliceRequested { false }, fileNavigatorRequested { false };
    std::atomic<float> fileNavigatorValue { 0.0f };
    BreakRandomiser breakRandomiser;
    std::vector<float> decimationState;
    // The host transport and MIDI clock: the audio callback and resetSequencer touch its
    // host-transport memory while they hold the engine.
    HostClockFollower hostClock;
    juce::String loadedFilePath;
    // The content key of the sample loadedFilePath names (SlicePersistence::computeContentKey
    // of its bytes, as its loader read them); empty when unknown. Message thread.
    juce::String loadedContentKey;
    bool stateRestored = false;
    mutable juce::CriticalSection tunnelOriginLock;
    std::optional<TunnelOrigin> tunnelOrigin;
    juce::CriticalSection presetsLock;
    juce::ValueTree instancePresets;

private:
    // The restore of a state's sample (processor/SampleRestore.cpp).
    // What the restore's thread read.
    struct RestoredSample
    {
        juce::uint64 serial = 0;
        bool decoded = false;
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;
        double bpm = 0.0;
        juce::String contentKey;
    };
    class SampleRestoreThread;
    struct SampleRestoreArrival : juce::AsyncUpdater
    {
        explicit SampleRestoreArrival (KavrolAudioProcessor& p) : processor (p) {}
        void handleAsyncUpdate() override { processor.installRestoredSample(); }
        KavrolAudioProcessor& processor;
    };
    // Called by the restore's thread with what it read.
    void deliverRestoredSample (std::unique_ptr<RestoredSample> sample);
    // Message thread: installs the sample that arrived, when it is still wanted.
    void installRestoredSample();
    // Installs a decoded sample as a restore or a direct load does: the buffer, the tempo
    // (bpm above 0), even slices, the knob mode and the loaded file.
    void installDecodedSample (const juce::File& file, juce::AudioBuffer<float>&& buffer, double sampleRate,
                               double bpm, const juce::String& contentKey);
    void stopSampleRestoreThread();
    // The boundaries of a state's "slicePositions" text, at most maxCount of them
    // (processor/StateBlock.cpp).
    static std::vector<float> parseSlicePositions (const juce::String& text, size_t maxCount);

    mutable juce::CriticalSection sampleRestoreLock;          // guards the three below
    std::optional<SampleRestoreRequest> pendingSampleRestore;
    std::unique_ptr<RestoredSample> arrivedSample;
    juce::uint64 sampleRestoreSerial = 0;
    // The thread object is replaced and deleted under this lock, never taken by the thread.
    std::mutex sampleRestoreThreadLock;
    std::unique_ptr<juce::Thread> sampleRestoreThread;
    SampleRestoreArrival sampleRestoreArrival { *this };

    // What the break randomiser and the host clock follower reach of the engine and of
    // this processor (wired in the constructor).
    BreakRandomiser::Links makeBreakRandomiserLinks();
    HostClockFollower::Links makeHostClockLinks();

    // decodeAudioFile whose reads of the file are also passed on through the relay.
    bool decodeAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, double& bpm,
                          ByteRelay* relay);
    //==== the audio callback's steps (processor/AudioCallback.cpp) ============
    // One block's parameter values, read once at its start, and what the steps decide
    // about the block on the way.
    struct BlockParameters
    {
        bool stutterWasRunning = false;     // a stutter was running when the block began
        float rate = 1.0f, crossfadeMs = 0.0f, sourceBpm = 120.0f, targetBpm = 175.0f;
        bool reverse = false;
        int playbackChoice = 0;
        float stretch = 1.0f, stretchRate = 1.0f, stretchBraindance = 0.0f;
        bool timestretchOn = false;
        int midiMode = 0;
        bool clockMode = false, enteringClockMode = false, leavingClockMode = false;
        int numSlices = 0;                  // read together with the engine's count, under its lock
        bool sequencerOn = false, sequencerTurnedOff = false, randomize = false, withReplacement = false;
        int steps = 1, dawMode = 0;
        float stepDuration = 1.0f, swing = 0.0f;
        bool stutterOn = false;
        float stutterTimes = 4.0f, stutterRate = 4.0f, stutterVolStart = 0.0f, stutterVolEnd = 0.0f;
        float stutterPitchStart = 0.0f, stutterPitchEnd = 0.0f, stutterXfadeMs = 3.0f, stutterBraindance = 0.0f;
        bool tapeStopOn = false;
        float tapeStopOnTime = 300.0f, tapeStopOffTime = 300.0f;
        bool hostDrives = false, hostPlaying = false;
        double tempo = 175.0;               // the tempo the engine plays at
    };
    using HostPosition = juce::Optional<juce::AudioPlayHead::PositionInfo>;

    BlockParameters readBlockParameters() noexcept;
    HostPosition readHostPosition() const;
    void followHostTempo (BlockParameters& block, const HostPosition& position) noexcept;
    void applyEngineSettings (BlockParameters& block);
    void followKnobStepCount (BlockParameters& block) noexcept;
    void applySequencerSettings (BlockParameters& block, const HostPosition& position);
    bool endEffectsWithSequencer (BlockParameters& block) noexcept;
    static EngineBlockSettings makeEngineSettings (const BlockParameters& block) noexcept;
    void renderWithoutEngine (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept;
    void followClockModeChanges (const BlockParameters& block);
    void followClockTempo (BlockParameters& block) noexcept;
    void renderWithStepEvents (juce::AudioBuffer<float>& buffer);
    void publishBlockChanges (const BlockParameters& block, int numSamples) noexcept;

    void handleNote (bool noteOn, int note, int midiMode, bool timestretchOn, int numSlicesValue);

    // The MIDI of blocks that found the engine held by another thread, kept for the next
    // block that takes it (audio thread; emptied by prepareToPlay). Short messages only,
    // as many as fit.
    struct HeldBackMidi
    {
        static constexpr int maxBytes = 3;
        juce::uint8 bytes[maxBytes] {};
        int numBytes = 0;
        juce::int64 time = 0;           // on the host clock's sample count
        bool startsBlock = false;       // first kept message of its block
    };
    static constexpr int maxHeldBackMidi = 256;

private:
    std::atomic<MidiInputQueue*> midiInputQueue { nullptr };

public:
    std::array<HeldBackMidi, maxHeldBackMidi> heldBackMidi {};
    int numHeldBackMidi = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavrolAudioProcessor)
};
