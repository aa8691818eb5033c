#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

//==============================================================================
/** One playing voice of the slice engine (a plain record, copied by value). */
struct SliceVoice
{
    enum State : int { FadeIn = 0, Steady = 1, FadeOut = 2 };

    double position = 0.0;          // read position in samples of the voice's buffer
    float sliceStart = 0.0f;        // region as fractions of the voice's buffer
    float sliceEnd = 1.0f;
    bool reverse = false;           // moves backwards
    bool freeRunning = false;       // wraps around the whole buffer, no edge rule (grains)
    int state = FadeIn;
    int fadeCounter = 0;            // samples since the current fade began
    float speed = 1.0f;
    float gain = 1.0f;
    int fadeLengthOverride = -1;    // fade length in samples, -1 = engine's crossfadeSamples
    float pan = 0.0f;               // -1..1
    float panGainLeft = 1.0f;
    float panGainRight = 1.0f;
    int bufferId = 0;               // 0 = currentBuffer, else a retired buffer's id
};

/** Read head of the granular time-stretch. */
struct StretchReadHead
{
    double position = 0.0;
    float sliceStart = 0.0f;
    float sliceEnd = 1.0f;
    bool active = false;
    bool reverse = false;
};

/** A replaced buffer that voices still read until they end. */
struct RetiredBuffer
{
    juce::AudioBuffer<float> buffer;
    double sampleRate = 44100.0;
    int id = 0;
    // Cleared by the audio thread once no voice reads the buffer; unused entries are
    // freed later by a message-thread operation (the audio thread never deallocates).
    bool inUse = true;
};

/** What the waveform view shows of playback, taken in one hold of the engine:
    the voices' playheads with their opacities and the two time-stretch read heads. */
struct DisplayPlayheads
{
    bool playing = false;
    float mainPosition = 0.0f, fadePosition = 0.0f;
    bool mainPlaying = false, hasFading = false;
    float mainAlpha = 0.0f, fadeAlpha = 0.0f;
    float activeHead = 0.0f, otherHead = 0.0f;
    bool activeHeadOn = false, otherHeadOn = false;
};

/** The settings of one audio block, gathered from the parameters and handed to the
    engine in one call (applyBlockSettings) in place of a setter for each. */
struct EngineBlockSettings
{
    float sourceBpm = 120.0f, rate = 1.0f;
    bool reverse = false;
    float crossfadeSeconds = 0.03f;
    int playbackMode = 0;
    float stretchFactor = 1.0f, grainMs = 30.0f, timestretchBraindance = 0.0f;
    bool timestretchOn = false;
    int numSteps = 8;
    double stepDuration = 1.0;
    float swing = 0.0f;
    bool stopStutter = false;       // a running or finished stutter ends before the stutter settings
    bool stutterOn = false;
    int stutterTimes = 1;
    float stutterRate = 4.0f, stutterVolStartDb = 0.0f, stutterVolEndDb = 0.0f;
    float stutterPitchStart = 0.0f, stutterPitchEnd = 0.0f, stutterXfadeMs = 30.0f, stutterBraindance = 0.0f;
    bool tapeStopOn = false;
    float tapeStopOnMs = 300.0f, tapeStopOffMs = 300.0f;
};

/** Where the main voice is: slice index (-1 none), position within it (0..1). */
struct PlayheadInfo
{
    int slice = -1;
    float positionInSlice = 0.0f;
    bool valid = false;
};

/** What the window shows of the engine, published at the end of every hold of the engine
    (each audio block, each operation run for another thread) and read without waiting. */
struct EngineDisplayState
{
    DisplayPlayheads playheads;
    PlayheadInfo playhead;
    int currentStep = 0;
    int currentSlice = -1;
    int numSlices = 8;
    bool playing = false;
    bool stutterRunning = false, stutterDone = false;
    bool retiredUnused = false;     // a retired buffer waits to be freed
    juce::uint32 sliceGeneration = 0;
};

/** What a sequence export needs of the engine, copied in one hold of the engine. */
struct SequenceSnapshot
{
    std::vector<int> stepOrder;
    int numSteps = 0, numSlices = 0;
    std::vector<float> slicePositions;
    int playingLength = 0, unstretchedLength = 0;
    double sampleRate = 0.0, sourceBpm = 0.0, targetBpm = 0.0, stepDuration = 1.0;
};


//==============================================================================
/** The slice player: sample, slice positions, voices, effects and step sequencer.

    One thread at a time holds the engine. The audio thread takes it at the start of a
    block without waiting (beginAudioBlock) and keeps it to the end of the block; every
    other thread runs its operations through exclusive(), which hands them to the audio
    thread through a lock-free queue while blocks are running elsewhere (they run at the
    top of the next block) and runs them in place otherwise. `lock` orders those other
    threads among themselves; the audio thread never takes it. What the window shows is
    published at the end of every hold (getDisplayState) and read without waiting.

    All state is public so the processor and the tests can read it; write it through the
    operations.
*/
class SliceEngine
{
public:
    //==== constants ===========================================================
    enum PlaybackMode : int { Loop = 0, OneShotSlice = 1, OneShotSample = 2, PingPong = 3 };
    enum EngineFadeState : int { Idle = 0, FadingIn = 1, On = 2, FadingOut = 3 };

    static constexpr int FadeIn = SliceVoice::FadeIn;
    static constexpr int Steady = SliceVoice::Steady;
    static constexpr int FadeOut = SliceVoice::FadeOut;

    /** Fading voices are kept in a list reserved to this size; when it is full the
        oldest (quietest) fading voice is dropped, so the render never allocates. */
    static constexpr int maxFadingVoices = 128;

    static constexpr float halfPi = 1.5707964f;

    //==== who holds the engine (SliceEngineAccess.cpp) =========================
    /** Runs fn while the calling thread holds the engine and returns its result. On the
        thread that holds it already (the audio thread inside a block, or an operation run
        by exclusive) fn simply runs. Otherwise: while audio blocks run on another thread,
        fn is queued and runs at the top of the next block while the caller waits; when
        none runs (or none has started for the stall limit) it runs here. fn must not
        allocate or free when it may run on the audio thread: callers size what it fills
        beforehand. What fn throws reaches the caller, wherever fn ran. */
    template <typename Fn>
    auto exclusive (Fn&& fn) const -> decltype (fn())
    {
        using Result = decltype (fn());
        if (holdingEngine == this)
            return fn();

        if constexpr (std::is_void_v<Result>)
        {
            auto call = [&fn] { fn(); };
            runHeld (&callThunk<decltype (call)>, &call);
        }
        else
        {
            std::optional<Result> result;
            auto call = [&fn, &result] { result.emplace (fn()); };
            runHeld (&callThunk<decltype (call)>, &call);
            return std::move (*result);
        }
    }

    /** Audio thread, at the top of a block of numSamples: takes the engine without waiting
        and runs the operations queued for it. False when another thread holds it (it can
        only be one that found no block running for the stall limit); the caller then
        leaves the engine alone for the block. */
    bool beginAudioBlock (int numSamples = 0) noexcept;
    /** Audio thread, at the end of a block it began: publishes the display state and
        gives the engine back. */
    void endAudioBlock() noexcept;
    /** Audio thread gone (the stream stopped): operations run in place at once from now
        on, instead of waiting for a block first. */
    void noteAudioStopped() noexcept { audioStopped.store (true, std::memory_order_release); }
    /** True while the audio thread holds this engine (on any thread: for the holder's own checks). */
    bool isAudioThreadHolding() const noexcept { return holder.load (std::memory_order_relaxed) == audioThread; }
    /** True on the thread that holds this engine. */
    bool isHeldByCallingThread() const noexcept { return holdingEngine == this; }

    /** How many times the audio thread has tried to take the engine (once per block). */
    juce::uint32 getAudioHoldsTaken() const noexcept { return blocksStarted.load (std::memory_order_acquire); }

    /** The display state as last published (no waiting: a triple buffer). */
    EngineDisplayState getDisplayState() const;

    /** Operations handed to the audio thread that it has not taken off the queue yet
        (withdrawn ones included). */
    int getQueuedOperationCount() const noexcept { return operationFifo.getNumReady(); }

    /** A queued operation is run in place when no audio block has started for the stall
        limit: a few block periods (of the longest block prepared for or seen since), never
        less than minimumStallMs. */
    static constexpr juce::uint32 minimumStallMs = 250;
    static constexpr int stallBlockPeriods = 4;
    juce::uint32 getStallLimitMs() const noexcept { return stallLimitMs.load (std::memory_order_relaxed); }

    //==== lifecycle (SliceEngine.cpp) =========================================
    SliceEngine();
    ~SliceEngine();

    /** Before audio starts: the host's rate and its largest block (0: not known), which
        sets the stall limit. */
    void prepare (double sampleRate, int maximumBlockSize = 0);
    void updateTimeConstants();
    /** Engine held by the caller. The retired list is swapped with `released` (an empty
        list the caller reserved before taking the engine), so its buffers are freed by the
        caller after it is given back. */
    void resetPlayback (std::vector<RetiredBuffer>& released);
    void stop();
    void haltPlayback();

    //==== plain setters (SliceEngine.cpp) ============================
    void setRate (float newRate);
    void setSourceBpm (float bpm);
    void setTargetBpm (float bpm);
    void setCrossfadeSeconds (float seconds);
    void setGrainLengthMs (float ms);

    //==== playback (SliceEngine.cpp) ==========================================
    void triggerSlice (int index, bool force);
    void releaseNote();
    void setPlaybackMode (int mode);
    void setReverse (bool shouldReverse);
    /** One block's settings at once, in the order the setters would take them. */
    void applyBlockSettings (const EngineBlockSettings& settings);
    void renderBlock (juce::AudioBuffer<float>& out);

    //==== display queries (SliceEngine.cpp) ===================================
    PlayheadInfo getPlayheadInfo();
    void getPlayheadPositions (float& mainPos, bool& isPlaying, float& fadePos, bool& hasFading);
    /** getPlayheadPositions with the engine held. */
    void readPlayheadPositions (float& mainPos, bool& isPlaying, float& fadePos, bool& hasFading) const noexcept;
    /** The playheads the window shows, engine held. */
    DisplayPlayheads readDisplayPlayheads() noexcept;
    void getVoiceDisplayAlphas (float& mainAlpha, float& fadeAlpha);
    void getReadHeadPositions (float& activePos, bool& activeOn, float& otherPos, bool& otherOn);
    void getReadHeadDisplayAlphas (float& active, float& other);

    /** Playheads as last published; frees retired buffers that were marked unused. */
    DisplayPlayheads getDisplayPlayheads();
    /** The boundaries 0..n of the engine's n slices (a boundary it lacks reads as 0), and
        n itself; no boundaries when n is negative. */
    std::vector<float> getSliceBoundaries (int* numSlicesOut = nullptr, juce::uint32* generationOut = nullptr);
    SequenceSnapshot getSequenceSnapshot();
    /** Moves boundary i (clamped to 0..1) and re-bounds the voices; false, changing
        nothing, for an unknown index or a value that is not finite. */
    bool moveSliceBoundary (int i, float value);

    int getNumSlices() const
    {
        return exclusive ([this] { return numSlices; });
    }
    int getCurrentSlice() const noexcept { return isHeldByCallingThread() ? currentSlice : getDisplayState().currentSlice; }
    int getCurrentStep() const noexcept { return isHeldByCallingThread() ? currentStep : getDisplayState().currentStep; }
    bool isPlaying() const noexcept { return isHeldByCallingThread() ? playing : getDisplayState().playing; }

    //==== steady runs between events, engine held (SliceEngineSteadyRuns.cpp) ===
    /** Longest stretch (at most maxLength samples) from here in which no event happens:
        no trigger, edge, fade end, grain, head switch or stutter repeat, only steady
        motion. 0 when the next sample holds an event or the case is not a plain one. */
    int getSteadyRunLength (int maxLength, int numChannels, double increment, double headIncrement) const;
    /** Renders `count` samples of such a stretch voice by voice into out from `start`. */
    void renderSteadyRun (float* const* out, int numChannels, int start, int count,
                          double increment, double headIncrement);
    /** Adds count samples of voice v (pan, gain and fade applied) into the two mixes and
        moves it on as advanceVoice does between events. */
    void renderVoiceRun (SliceVoice& v, bool isFading, float* mixLeft, float* mixRight, int count,
                         double increment) const;

    //==== internal voice operations, engine held (SliceEngine.cpp) ==============
    /** One sample with every event handled; false once playback has stopped. */
    bool renderSampleWithEvents (float* const* out, int numChannels, int s,
                                 double increment, double headIncrement);
    /** Marks retired buffers that no voice reads any more. */
    void markUnusedRetiredBuffers() noexcept;
    int getFadeLength (const SliceVoice& v) const;
    float readVoiceSample (const SliceVoice& v, int channel, bool isFading) const;
    float renderChannelSample (int channel) const;
    void advanceVoice (SliceVoice& v, double increment, bool isFading);
    float stepGlobalFade();
    static float interpolateCubic (float y0, float y1, float y2, float y3, float t) noexcept;
    static void setVoicePan (SliceVoice& v, float p) noexcept;
    static float getPanGain (const SliceVoice& v, int channel) noexcept;

    /** The buffer a voice reads (nullptr when its retired buffer is gone). */
    const juce::AudioBuffer<float>* getVoiceBuffer (const SliceVoice& v) const noexcept;
    /** Region rule: lo/hi sample indices of sliceStart..sliceEnd on a buffer of N > 0 samples. */
    static void computeRegion (int N, float sliceStart, float sliceEnd, int& lo, int& hi) noexcept;
    /** Moves a read position by step in its direction; true once it has left lo..hi-1
        (at or past hi forwards, below lo backwards). */
    static bool stepTowardsEdge (double& position, bool reverse, double step, int lo, int hi) noexcept
    {
        if (! reverse)
        {
            position += step;
            return position >= (double) hi;
        }

        position -= step;
        return position < (double) lo;
    }
    /** The main voice's region (whole buffer in OneShotSample). */
    void getMainRegion (const SliceVoice& v, int N, int& lo, int& hi) const noexcept;
    /** Fading copies of the main voice v still sounding from its own region (its restarts
        and turns at the region's edge leave such copies). */
    int countEdgeCopies (const SliceVoice& v) const noexcept;
    /** Most copies of one voice a restart or turn at its edge leaves sounding at once. */
    static constexpr int maxEdgeCopies = 2;
    /** Adds a copy of v to fadingVoices as FadeOut with counter 0 (drops the oldest when full). */
    void addFadingCopy (const SliceVoice& v);

    //==== sample buffers and slice positions (SliceEngineBuffers.cpp) =========
    // The buffer-taking operations come in two forms: the one taking an rvalue moves the
    // caller's audio in (the message thread then only swaps buffers); the other copies.
    void loadSample (juce::AudioBuffer<float>&& buffer, double sampleRate);
    void loadSample (const juce::AudioBuffer<float>& buffer, double sampleRate);
    void installSampleBuffer (juce::AudioBuffer<float>&& buffer, const std::vector<float>& positions,
                              double sampleRate, int sliceIndex, float positionInSlice);
    void installSampleBuffer (const juce::AudioBuffer<float>& buffer, const std::vector<float>& positions,
                              double sampleRate, int sliceIndex, float positionInSlice);
    /** The unstretched audio behind a pitch-preserved currentBuffer; an empty buffer says
        that currentBuffer is itself unstretched. */
    void setOriginalBuffer (juce::AudioBuffer<float>&& buffer);
    void setOriginalBuffer (const juce::AudioBuffer<float>& buffer);
    /** The loaded sample as decoded: originalBuffer while a pitch-preserved copy plays,
        else currentBuffer (the engine keeps a second copy only while it needs one).
        Message thread: only message-thread operations replace either buffer. */
    const juce::AudioBuffer<float>& getUnstretchedBuffer() const noexcept
    {
        return originalBuffer.getNumSamples() > 0 ? originalBuffer : currentBuffer;
    }
    void restoreOriginalBuffer();
    /** Plays the pitch-preserved render in place of the sample; the moved-in render is
        played as it is, without a copy. The unstretched sample is kept as the original:
        `unstretched` when it is given and has the playing sample's shape (a copy made by
        the re-stretching thread), else a copy of the playing buffer. */
    void installPitchPreservedBuffer (juce::AudioBuffer<float>&& stretched);
    void installPitchPreservedBuffer (juce::AudioBuffer<float>&& stretched, juce::AudioBuffer<float>&& unstretched);
    void installPitchPreservedBuffer (const juce::AudioBuffer<float>& stretched);
    /** Lends the unstretched sample to a reader on another thread without copying it: a
        read-only view, which also holds the memory from being freed while it lives
        (buffers the engine replaces then wait on the freeing thread, never on the
        caller). Empty without a sample. Message thread. */
    std::shared_ptr<const juce::AudioBuffer<float>> lendUnstretchedBuffer() const;
    /** The same for a buffer owned by `owner` (kept alive by the view) that may be moved
        into the engine while the reader still reads it. */
    static std::shared_ptr<const juce::AudioBuffer<float>> lendBuffer (const juce::AudioBuffer<float>& buffer,
                                                                       std::shared_ptr<const void> owner);
    /** Frees the given retired buffers as the operations here do: large ones (and any
        while a lent view lives) on a short-lived thread of their own. */
    static void releaseRetiredBuffers (std::vector<RetiredBuffer>& released);
    /** Replaced buffers whose freeing waits for lent views to go (one per waiting thread). */
    static int getReleasesWaitingForLentViews();
    void setPitchPreserved (bool shouldBePreserved);
    std::vector<float> getSlicePositions();
    float getSlicePosition (int i) const;
    void setSlicePositions (const std::vector<float>& positions);
    /** The most boundaries setSlicePositions can keep on the current buffer: the 50 ms
        gap rule leaves at most one boundary per gap and the closing one. Without a buffer
        nothing is thinned and there is no limit. */
    int getSlicePositionCapacity();
    void setEvenSlices (int n);
    void setNumSlices (int n);
    void setSlicePosition (int i, float value);
    void refreshVoiceBounds();            // engine held
    /** Frees retired buffers that no voice reads any more (message thread only). */
    void releaseUnusedRetiredBuffers();
    /** Moves currentBuffer into the retired list and re-points bufferId-0 voices; returns the id. */
    int retireCurrentBuffer (bool repointVoices);   // engine held
    /** Message thread, before taking the engine: storage for one more retired buffer when the list
        is full (empty otherwise). Only message-thread operations resize the list. */
    std::vector<RetiredBuffer> makeRetiredRoom() const;
    /** Engine held: moves the retired list into `room` when that holds more; the old storage
        is left in `room`, to be freed after the engine is given back. */
    void takeRetiredRoom (std::vector<RetiredBuffer>& room) noexcept;
    /** Switch shared by restoreOriginalBuffer / installPitchPreservedBuffer (engine held). */
    void switchToBuffer (juce::AudioBuffer<float>&& source);
    /** Engine held: the main voice fades in from `position` over the given slice (direction from `reverse`). */
    void startMainVoice (double position, float sliceStart, float sliceEnd, bool freeRunning,
                         float speed, float gain, int fadeLengthOverride) noexcept;
    /** n * fraction truncated to an int; 0 when not finite, kept well inside the int range. */
    static int truncProduct (int n, float fraction) noexcept;
    /** Engine held: the main voice starts fading in on the current buffer with these values. */
    void fadeInMainVoiceOnCurrentBuffer (double position, float sliceStart, float sliceEnd,
                                         float speed, float gain, float pan);

    //==== effects: stutter, tape stop, time-stretch (SliceEngineEffects.cpp) ==
    void setStutterEnabled (bool on);
    void setStutterTimes (int times);
    void setStutterRate (float repeatsPerBeat);
    void setStutterVolume (float startDb, float endDb);
    void setStutterPitch (float startSemitones, float endSemitones);
    void setStutterXfadeMs (float ms);
    void setStutterBraindance (float amount);
    void stopStutter();
    bool isStutterActive();
    /** Stutter finished (done) and not running, read while the engine is held. */
    bool isStutterFinished();
    void setTapeStopEnabled (bool on);
    void setTapeStopOnTime (float ms);
    void setTapeStopOffTime (float ms);
    void setTimestretchEnabled (bool on);
    void setStretchFactor (float factor);          
    void setTimestretchBraindance (float amount);
    float nextBraindancePan (bool withStutter, bool withGrain);   // engine held
    void resetPanIfUnused();                                     // engine held
    /** Engine held: sets a braindance amount (0..100); at 0 its pan alternation starts over. */
    void setBraindanceAmount (float& braindance, bool& panFlip, float amount);
    /** Engine held: centres the main voice unless the time-stretch braindance pans it. */
    void centrePanUnlessGrainBraindance();

    // Hooks called by renderBlock / haltPlayback (engine held), bodies in SliceEngineEffects.cpp:
    void updateTapeStop (int numSamples);          // hook: tape-stop glide, once per block before rendering
    void updateStutterForBlock();                  // hook: stutter start/stop for this block
    void advanceStutter();                         // hook: per sample while stutterRunning, before the sample
    void advanceTimestretch (double headIncrement);// hook: per sample read heads + grains (timestretch on, no stutter)
    void advanceReadHead (int headIndex, double step, bool asOldHead); // used by advanceTimestretch
    void startGrain();                             // used by advanceTimestretch
    void stopStutterLocked();                      // hook: body of stopStutter; also used by haltPlayback
    void restoreStutterSavedState();                // engine held: what a stutter saved comes back
    void restoreStutterSavedVoice();                // engine held: its speed, gain and fade lengths
    void giveBackTimestretch();                     // engine held: time-stretch as the stutter leaves it
    /** Engine held, playing: the inactive read head takes the current slice (else the main
        voice's region), the main voice's direction and position, and becomes active. */
    void engageReadHead (bool sliceValid);

    //==== step sequencer (SliceEngineSequencer.cpp) ===========================
    void setSequencerEnabled (bool on, bool resetPosition);
    void setNumSteps (int n);
    void setStepDuration (double duration);
    void setSwing (float percent);
    void setWithReplacement (bool on);
    void setClockSync (bool on);
    void setExternalSync (bool on);
    void setRandomOrder();
    void randomiseStepOrder();                                   // engine held by the caller
    std::vector<int> generateSliceOrder (int count);
    /** generateSliceOrder into a caller's vector (engine held); never reallocates when
        `out` already has the capacity, so the audio thread can use it. */
    void generateSliceOrderInto (std::vector<int>& out, int count);
    /** Capacity slice position lists keep at least, so even slicing on the audio thread
        never allocates. */
    static constexpr size_t slicePositionReserve = 1025;
    /** Capacity reserved for step orders and slice patterns. */
    static constexpr int sequenceCapacity = 1024;
    void setStepOrder (const std::vector<int>& order, bool followOrder);
    void advanceStep();
    void jumpToStep (int n);
    void setPendingJump (int offset);                            
    bool takeStepEvent();                                        // atomic exchange
    void updateStepTiming();                                     // engine held
    double getStepLengthSamples (int k) const;                   // engine held
    int chooseSliceForStep (int k);                              // engine held
    void startSliceForStep (int slice);                          // engine held
    void playStep (int k);                                       // engine held: choose + start
    void runInternalSequencer (int numSamples);    // hook: internal stepping over a block

    //==== members ==============================================================
    bool skipNextStep = false;
    juce::AudioBuffer<float> currentBuffer;
    juce::AudioBuffer<float> originalBuffer;   // empty unless a pitch-preserved copy plays
    double bufferSampleRate = 44100.0;
    double hostSampleRate = 44100.0;
    bool pitchPreserved = false;
    float currentSliceStart = 0.0f, currentSliceEnd = 1.0f;
    std::vector<float> slicePositions;
    int numSlices = 8;
    /** Counts the changes of slicePositions made through the operations. */
    juce::uint32 sliceGeneration = 0;
    int currentSlice = -1;
    SliceVoice mainVoice;
    std::vector<SliceVoice> fadingVoices;
    float rate = 1.0f;
    bool reverse = false;
    bool playing = false;
    int playbackMode = Loop;
    int crossfadeSamples = 128;
    float crossfadeSeconds = 0.03f;
    float grainMs = 30.0f;
    int grainSamples = 0;
    float sourceBpm = 120.0f;
    float targetBpm = 120.0f;

    StretchReadHead readHeads[2];
    float stretchFactor = 1.0f;
    int activeHead = 0;
    int headSwitchCounter = 0;
    bool headSwitching = false;
    bool timestretchEnabled = false;
    int grainCounter = 0;
    float timestretchBraindance = 0.0f;
    bool grainPanFlip = false;

    std::vector<RetiredBuffer> retiredBuffers;
    int nextRetiredId = 1;

    bool sequencerEnabled = false, externalSync = false, clockSync = false;
    int numSteps = 8;
    double stepDuration = 1.0;
    double swing = 0.0;
    bool randomOrder = false, withReplacement = false;
    int pendingJump = 0;
    double samplesToNextStep = 0.0, stepLengthSamples = 0.0;
    int currentStep = 0;
    std::vector<int> stepOrder;

    bool savedTimestretch = false;
    bool stretchAtStutterStart = false;   // time-stretch as it was when the running stutter began

    std::mt19937 randomGenerator;

    // stutter
    bool stutterEnabled = false;
    int stutterTimes = 1;
    float stutterRate = 4.0f;
    float stutterVolStartDb = 0.0f, stutterVolEndDb = 0.0f;
    float stutterPitchStart = 0.0f, stutterPitchEnd = 0.0f;
    float stutterXfadeMs = 30.0f;
    int stutterXfadeSamples = 0;
    float stutterBraindance = 0.0f;
    bool stutterPanFlip = false, stutterRunning = false, stutterDone = false;
    int stutterRepeat = 0;
    double stutterPeriod = 0.0, stutterCountdown = 0.0, stutterStartPosition = 0.0;
    bool stutterReverse = false;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> stutterGain { 0.0f };
    float savedSpeed = 1.0f, savedGain = 1.0f;
    float voiceSpeed = 1.0f, voiceGain = 1.0f;

    // tape stop
    float tapeSpeed = 1.0f;
    float tapeStopOnMs = 300.0f, tapeStopOffMs = 300.0f;
    bool tapeStopEnabled = false;
    float tapeGain = 1.0f;
    float tapeRememberedGain = 1.0f;
    bool tapeStopped = false;

    // scratch of renderSteadyRun: one stretch of mixed voices (left, then right) and its
    // per-sample gain
    static constexpr int steadyRunCapacity = 256;
    float steadyMix[2 * steadyRunCapacity] {};
    float steadyGain[steadyRunCapacity] {};

    // step event, exchanged without holding the engine
    std::atomic<bool> stepEventPending { false };

    int fadeState = Idle;
    int fadeCounter = 0;

    // Raised by prepare: nothing is rendered before the first prepare (the stutter gain
    // alone would not keep it silent, since every block aims it back at 1).
    bool prepared = false;

    /** Orders the threads other than the audio thread that run engine operations. */
    juce::CriticalSection lock;

private:
    enum Holder : int { nobody = 0, audioThread = 1, otherThread = 2 };
    enum OperationState : int { pending = 0, running = 1, done = 2, withdrawn = 3 };

    struct QueuedOperation
    {
        void (*call) (void*) = nullptr;
        void* context = nullptr;
        // What the call threw on the audio thread, rethrown by the caller (which also
        // lets it go, so the audio thread never frees it).
        std::exception_ptr failure;
        std::atomic<int> state { done };
    };

    template <typename Call>
    static void callThunk (void* context) { (*static_cast<Call*> (context))(); }

    void runHeld (void (*call) (void*), void* context) const;
    void runClaimed (void (*call) (void*), void* context) const;
    bool audioRunsElsewhere() const noexcept;
    void runQueuedOperations() noexcept;
    /** The stall limit for blocks of this many samples at this rate. */
    void setStallLimit (int blockSamples, double sampleRate) noexcept;
    void publishDisplayState() noexcept;
    EngineDisplayState makeDisplayState() const noexcept;

    static inline thread_local const SliceEngine* holdingEngine = nullptr;

    static constexpr int queueSize = 16;
    mutable juce::AbstractFifo operationFifo { queueSize };
    mutable QueuedOperation operations[queueSize];
    mutable std::atomic<int> holder { nobody };
    std::atomic<juce::uint32> lastBlockStartMs { 0 };
    std::atomic<bool> audioStopped { false };
    std::atomic<juce::uint32> stallLimitMs { minimumStallMs };
    int longestBlock = 0;   // samples, set by prepare, then raised by the audio thread
    std::atomic<juce::uint32> blocksStarted { 0 };
    std::atomic<juce::Thread::ThreadID> lastAudioThread { nullptr };

    // Display state: the holder writes displayStates[displayBack] and swaps it into
    // displayMiddle (flagged fresh); readers swap the fresh one out into their front.
    static constexpr int displayFresh = 4;
    EngineDisplayState displayStates[3];
    int displayBack = 0;
    mutable std::atomic<int> displayMiddle { 1 };
    mutable int displayFront = 2;
    mutable juce::SpinLock displayReadLock;

    JUCE_DECLARE_NON_COPYABLE (SliceEngine)
};

