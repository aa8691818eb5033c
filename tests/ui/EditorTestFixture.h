#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

#include "analysis/OnsetTestSignals.h"
#include "processor/KavrolAudioProcessor.h"
#include "ui/KavrolAudioProcessorEditor.h"
#include "TempFolder.h"

namespace editor_test
{
// Pumps the message loop until the condition holds or the time runs out.
template <typename Condition>
bool pumpUntil (Condition condition, int timeoutMs = 10000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return condition();
}

inline void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Runs every call already posted to the message thread: a call posted now comes after
// them, so once it has run, they have. False when even that call did not come (a hung
// message thread), after a bound far above any wait.
inline bool runPostedCalls()
{
    auto ran = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([ran] { ran->store (true); });
    return pumpUntil ([ran] { return ran->load(); }, 60000);
}

// Sends a window a left press (or, with `down` false, the release) at a point, through its
// peer, as the mouse would.
inline void sendLeftButton (juce::ComponentPeer& peer, juce::Point<float> at, bool down, juce::int64 time)
{
    peer.handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at,
                           down ? juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier) : juce::ModifierKeys(),
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
}

// A click of the left button on a component of the window, through the window's peer.
inline void clickThroughPeer (juce::ComponentPeer& peer, juce::Component& target)
{
    const auto centre = peer.getComponent().getLocalPoint (&target, target.getLocalBounds().getCentre()).toFloat();
    const auto now = (juce::int64) juce::Time::getMillisecondCounter();
    sendLeftButton (peer, centre, true, now);
    sendLeftButton (peer, centre, false, now + 20);
}

// A prepared processor and its editor, with every folder the editor may write to
// (settings, presets, slice data) inside a temporary folder.
struct EditorFixture : ::testing::Test
{
    SliceFolderSandbox sandbox { "kavrol_editor_" };
    ScopedEnvVar presetDir { "KAVROL_PRESET_DIR", sandbox.root.getChildFile ("presets").getFullPathName() };
    ScopedEnvVar ccPresetDir { "KAVROL_CC_PRESET_DIR", sandbox.root.getChildFile ("cc_presets").getFullPathName() };

    std::unique_ptr<KavrolAudioProcessor> processor;
    std::unique_ptr<KavrolAudioProcessorEditor> editor;

    void SetUp() override
    {
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (44100.0, 512);
        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    }

    void TearDown() override
    {
        editor.reset();
        pump (20);
        processor.reset();
    }

    juce::RangedAudioParameter& parameter (const char* id) const
    {
        auto* p = processor->valueTreeState.getParameter (id);
        if (p == nullptr)
            throw std::runtime_error (std::string ("no parameter ") + id);
        return *p;
    }

    float raw (const char* id) const { return processor->valueTreeState.getRawParameterValue (id)->load(); }

    // Whether the parameter state's tree holds every parameter's present value. The tree
    // takes them over on a timer of its own, whose period grows to half a second while
    // nothing changes; what listens to the tree (the capture into the active preset
    // slot, say) hears of a change only then.
    bool treeHoldsTheParameters() const
    {
        auto& state = processor->valueTreeState;
        for (auto* p : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (const auto node = state.state.getChildWithProperty ("id", ranged->paramID); node.isValid())
                    if ((float) (double) node["value"] != state.getRawParameterValue (ranged->paramID)->load())
                        return false;
        return true;
    }

    void setPlain (const char* id, float plain) const
    {
        auto& p = parameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (plain));
    }

    // Runs audio blocks through the processor, as the audio thread would.
    void processBlocks (int count) const
    {
        juce::AudioBuffer<float> audio (2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
        {
            audio.clear();
            processor->processBlock (audio, midi);
        }
    }
};

// The same, but the test opens the editor itself (openEditor), so that files, presets and
// saved state can be put in place first.
struct LateEditorFixture : EditorFixture
{
    void SetUp() override
    {
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (44100.0, 512);
    }

    void openEditor()
    {
        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
        settle();
    }

    // Lets the parameter state's tree catch up and every posted call run. The tree's own
    // timer may come later than any fixed wait on a busy machine: its catching up is
    // waited for (bounded), then the calls the change posted are run.
    void settle() const
    {
        pump (300);
        const bool caughtUp = pumpUntil ([this] { return treeHoldsTheParameters(); }, 60000);
        EXPECT_TRUE (caughtUp) << "the parameter state's tree still differs from the parameters";
        EXPECT_TRUE (runPostedCalls()) << "a posted call did not come";
    }
};

// Percussive material with six onsets at uneven places, about 2.4 s at 44.1 kHz.
inline juce::AudioBuffer<float> makeHitsBuffer()
{
    using namespace onset_test_signals;
    const auto samples = makeHits (Hit::mixed, standardPositions(), 106000, 0.001);
    juce::AudioBuffer<float> b (1, (int) samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        b.setSample (0, (int) i, (float) samples[i]);
    return b;
}
} // namespace editor_test
