#include "EditorLoadingTestSupport.h"

// Keys whose work is done by the loading and the tick: the arrows step through the
// folder, and "6" works the tunnel switch that the tick follows.
using namespace editor_test;

TEST_F (LoadingFixture, ArrowKeysStepThroughTheFolder)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    const auto c = writeWav ("c.wav", 0.3, 3);
    load (b);
    ASSERT_TRUE (waitUntilLoaded (b));

    struct Row { int key; juce::File expected; };
    const Row rows[] = {
        { juce::KeyPress::rightKey, c }, { juce::KeyPress::rightKey, a },   // wraps at the end
        { juce::KeyPress::leftKey, c }, { juce::KeyPress::leftKey, b },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.expected.getFileName().toStdString());
        EXPECT_TRUE (editor->keyPressed (juce::KeyPress (row.key)));
        ASSERT_TRUE (waitUntilLoaded (row.expected));
        ASSERT_TRUE (waitUntilSettled());
    }
}

TEST_F (LoadingFixture, KeySixAndTheTickAgreeOverSeveralTicks)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    load (a);
    ASSERT_TRUE (waitUntilLoaded (a));

    auto expectTicks = [this] (bool tunneling)
    {
        for (int tick = 0; tick < 4; ++tick)
        {
            editor->timerCallback();
            EXPECT_EQ (editor->isTunneling, tunneling) << "tick " << tick;
            EXPECT_EQ (processor->tunnelActive.load(), tunneling) << "tick " << tick;
            EXPECT_EQ (editor->tunnelButton.getToggleState(), tunneling) << "tick " << tick;
            pump (40);
        }
    };

    // On by the key: the ticks open the tunnel and keep it open.
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress ('6')));
    expectTicks (true);
    ASSERT_TRUE (waitUntilLoaded (b));
    ASSERT_TRUE (waitUntilSettled());
    expectTicks (true);

    // Off by the key: the ticks close it and the file comes back.
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress ('6')));
    expectTicks (false);
    ASSERT_TRUE (waitUntilLoaded (a));
    ASSERT_TRUE (waitUntilSettled());

    // Opened with the TUNNEL! switch, closed by the key.
    editor->tunnelButton.triggerClick();
    pump (30);
    ASSERT_GT (raw ("tunnelEnabled"), 0.5f);
    expectTicks (true);
    ASSERT_TRUE (waitUntilLoaded (b));
    ASSERT_TRUE (waitUntilSettled());
    EXPECT_TRUE (editor->keyPressed (juce::KeyPress ('6')));
    expectTicks (false);
    ASSERT_TRUE (waitUntilLoaded (a));
    ASSERT_TRUE (waitUntilSettled());
}

TEST_F (LoadingFixture, AStateSavedDuringATunnelNamesTheFileItStartedFrom)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    load (a);
    setPlain ("sourceBPM", 100.0f);

    auto tunnelToB = [this, &b]
    {
        EXPECT_TRUE (editor->keyPressed (juce::KeyPress ('6')));
        editor->timerCallback();
        ASSERT_TRUE (waitUntilLoaded (b));
        ASSERT_TRUE (waitUntilSettled());
        ASSERT_TRUE (editor->isTunneling);
        setPlain ("sourceBPM", 150.0f);   // the neighbour's own tempo
    };

    auto expectStateNamesA = [this, &a]
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        KavrolAudioProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (restored.loadedFilePath, a.getFullPathName());
        EXPECT_FLOAT_EQ (restored.valueTreeState.getRawParameterValue ("tunnelEnabled")->load(), 0.0f);
        EXPECT_NEAR (restored.valueTreeState.getRawParameterValue ("sourceBPM")->load(), 100.0f, 0.01f);
        return block;
    };

    // In a host: the window closes during the tunnel, the host saves later; the next
    // window brings the file back and starts no tunnel.
    tunnelToB();
    editor.reset();
    expectStateNamesA();
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    ASSERT_TRUE (waitUntilLoaded (a));
    pump (200);
    EXPECT_FALSE (editor->isTunneling);
    EXPECT_EQ (processor->loadedFilePath, a.getFullPathName());
    EXPECT_FALSE (processor->getTunnelOrigin().has_value());
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);

    // The stand-alone: the state is saved while the tunnel runs, then the window goes;
    // the restart plays the user's file, and ending nothing leads anywhere else.
    tunnelToB();
    const auto block = expectStateNamesA();
    editor.reset();
    pump (20);
    processor = std::make_unique<KavrolAudioProcessor>();
    processor->prepareToPlay (44100.0, 512);
    processor->setStateInformation (block.getData(), (int) block.getSize());
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    pump (300);
    EXPECT_FALSE (editor->isTunneling);
    EXPECT_EQ (processor->loadedFilePath, a.getFullPathName());
    EXPECT_EQ (editor->loadedFilePath, a.getFullPathName());
}

TEST_F (LoadingFixture, ArrowKeysStillStepAfterAClickOnAControl)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    const auto c = writeWav ("c.wav", 0.3, 3);
    load (a);

    // A real window, its keys and clicks arriving through its peer.
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);
    editor->grabKeyboardFocus();
    if (! pumpUntil ([this] { return editor->hasKeyboardFocus (true); }, 3000))
        GTEST_SKIP() << "the window system gives this window no keyboard focus";

    auto click = [peer] (juce::Component& target)
    {
        clickThroughPeer (*peer, target);
        pump (50);
        juce::PopupMenu::dismissAllActiveMenus();
        pump (50);
    };

    struct Row { juce::Component* control; const char* name; juce::File expected; };
    const Row rows[] = { { &editor->playbackModeBox, "playback mode", b }, { &editor->evenButton, "EVEN", c } };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const float mode = raw ("playbackMode");
        click (*row.control);
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::rightKey));
        ASSERT_TRUE (waitUntilLoaded (row.expected));
        ASSERT_TRUE (waitUntilSettled());
        EXPECT_FLOAT_EQ (raw ("playbackMode"), mode);
    }
}
