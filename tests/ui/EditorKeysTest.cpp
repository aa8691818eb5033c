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
