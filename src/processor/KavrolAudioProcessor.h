#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <random>
#include <vector>

#include "engine/SliceEngine.h"
#include "processor/CCMappingManager.h"
#include "processor/ParameterChangeQueue.h"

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

    //==== parameters and shell ================================================
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    void resetSequencer();
    void switchSequencerOff();
    bool getSuppressEvenReslice() const noexcept { return suppressEvenReslice.load (std::memory_order_relaxed); }
    void setSuppressEvenReslice (bool flag) noexcept { suppressEvenReslice.store (flag, std::memory_order_relaxed); }
    static int mapPlaybackModeToEngine (int choiceIndex) noexcept;

    /** Queues a change of a parameter given as a plain value (converted through its range). */
    void pushParameterChange (const juce::String& id, float plainValue, bool withGesture) noexcept;
    /** Raw (plain) value of a parameter, 0 when the id is unknown. */
    float getRawParameter (const juce::String& id) const noexcept;

    //==== audio callback helpers (engine/AudioCallback.cpp) ===================

    //==== TARVO knob modes (engine/KnobModes.cpp) =============================
    void setKnobMode (int mode, bool rewriteSteps);
    void regenerateSlicePattern();
    void queueSequencerNumSteps (int n);

    //==== break randomiser (engine/BreakRandomiser.cpp) =======================
    void runBreakRandomiser();
    void queueParameterValue (const juce::String& id, float plainValue);
    void setAndQueueSwitch (const juce::String& id, float normalisedValue);

    //==== MIDI CC handling (processor/CCHandling.cpp) =========================
    /** Handles one control change from the MIDI loop of the audio callback. */
    void handleControlChange (int ccNumber, int ccValue);

    //==== file loading (processor/FileLoading.cpp) ============================
    bool decodeAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, double& bpm);

    //==== state block (processor/StateBlock.cpp) ==============================

    //==== instance presets (processor/InstancePresets.cpp) ====================

    //==== members (declaration order is construction order) ===================
    SliceEngine sliceEngine;
    juce::AudioFormatManager formatManager;
    CCMappingManager ccMappingManager;
    int ccLastValues[128] = {};
    juce::ValueTree defaultState;
    juce::AudioProcessorValueTreeState valueTreeState;

    bool previousRandomize = false, previousWithReplacement = false;
    int lastNumSlices = -1;
    bool waitForHostPlay = true, resetPending = true;
    std::atomic<bool> suppressEvenReslice { false };
    int previousMidiMode = 0;
    bool previousSequencerOn = false;
    int currentKnobMode = 1, previousKnobMode = 1;
    std::vector<int> slicePattern;
    std::mt19937 breakRandomGenerator;
    bool decimationSaved = false;
    float savedDecimation = 0.0f;
    ParameterChangeQueue parameterChangeQueue;
    std::atomic<bool> tunnelActive { false }, tunnelRequested { false }, autoSliceRequested { false },
        evenSliceRequested { false }, fileNavigatorRequested { false };
    std::atomic<float> fileNavigatorValue { 0.0f };
    std::atomic<bool> manualReverse { false }, manualStutter { false }, manualTimestretch { false }, manualTapeStop { false };
    std::vector<float> decimationState;
    bool braindanceSaved = false;
    float savedStutterBraindance = 0.0f, savedTimestretchBraindance = 0.0f;
    double lastHostPpq = -1.0;
    bool lastHostPlaying = false;
    double nextStepPpq = -1.0;
    float lastSwing = 0.0f, lastStepDuration = 1.0f;
    bool clockSequencerOn = false, clockStarted = false;
    double clockTicksUntilStep = 0.0;
    juce::int64 clockStepCounter = 0;
    bool clockFirstTickPending = false;
    double clockLastTickTime = -1.0, clockTempo = 0.0;
    int clockTickCount = 0;
    double clockTickSamples = 0.0;
    juce::int64 sampleCounter = 0;
    juce::String loadedFilePath;
    bool stateRestored = false;
    juce::CriticalSection presetsLock;
    juce::ValueTree instancePresets;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KavrolAudioProcessor)
};
