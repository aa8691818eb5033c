#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

#include <vector>

// What a background load hands to the message thread. Shared between the loading
// thread, the posted message and the editor; the last holder frees it.
struct PreloadResult
{
    bool success = false;                  // the audio was read
    juce::AudioBuffer<float> audio;        // the decoded sample, all channels
    double sampleRate = 44100.0;
    double detectedBpm = 0.0;              // 0: no tempo guess
    std::vector<float> slicePositions;     // n + 1 boundaries for n slices
    juce::ValueTree sliceState;            // remembered "SampleState", or "RenoiseState" / "OP1State"
    juce::ValueTree customSettings;        // remembered onset-detection settings
    juce::String contentKey;               // MD5 of the file's bytes
    juce::File file;                       // the file that was asked for
    juce::int64 requestId = 0;             // the request that produced this result
};
