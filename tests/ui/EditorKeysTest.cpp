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
        EXPECT_TRUE (pumpUntil ([&] { return ! restored.isRestoringSample(); }));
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
    EXPECT_TRUE (pumpUntil ([&] { return ! processor->isRestoringSample(); }));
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
    if (! pumpUntil ([this] { return editor->hasKeyboardFocus (true); }, 20000))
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

//==============================================================================
// The editor in a top-level window of the display that wants the keyboard focus itself,
// as the stand-alone app's window does, with the processor as the stand-alone wrapper
// makes it (space works the sequencer). A second window stands for another application.
// (A test elsewhere that needs the display's focus is named in KAVROL_DISPLAY_FOCUS_TESTS.)
namespace
{
struct TopLevelWindow : juce::DocumentWindow
{
    explicit TopLevelWindow (const juce::String& name)
        : juce::DocumentWindow (name, juce::Colours::black, juce::DocumentWindow::allButtons, true) {}
    void closeButtonPressed() override {}
};

struct WindowedEditorFixture : LoadingFixture
{
    std::unique_ptr<TopLevelWindow> window, elsewhere;
    juce::ComponentPeer* peer = nullptr;

    void SetUp() override
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
        processor = std::make_unique<KavrolAudioProcessor>();
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        processor->prepareToPlay (44100.0, 512);
        editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    }

    void TearDown() override
    {
        elsewhere.reset();
        window.reset();
        LoadingFixture::TearDown();
    }

    // Waits until the window system has given the window its focus and the framework has
    // handled the focus-in that follows (the focus is then inside the window), then runs
    // the calls that posted. Waited for, bounded, not given a fixed time: on a busy machine
    // the focus-in may come a good while after the window system's answer.
    static bool waitForSystemFocus (juce::Component& w)
    {
        const bool focused = pumpUntil ([&w] { return w.getPeer() != nullptr && w.getPeer()->isFocused(); }, 20000)
                          && pumpUntil ([&w] { return w.hasKeyboardFocus (true); }, 20000);
        runPostedCalls();
        return focused;
    }

    // Shows the editor in a new window; false when the display gives it no focus.
    bool showWindow()
    {
        window.reset();
        window = std::make_unique<TopLevelWindow> ("KAVROL");
        window->setContentNonOwned (editor.get(), true);
        window->setVisible (true);
        peer = window->getPeer();
        return peer != nullptr && waitForSystemFocus (*window);
    }

    // Another application's window takes the focus.
    bool focusElsewhere()
    {
        if (elsewhere == nullptr)
        {
            elsewhere = std::make_unique<TopLevelWindow> ("elsewhere");
            elsewhere->setBounds (900, 600, 200, 150);
            elsewhere->setVisible (true);
        }
        elsewhere->toFront (true);
        return waitForSystemFocus (*elsewhere) && ! window->hasKeyboardFocus (true);
    }

    // Makes a check that needs the editor's window to keep the window system's focus
    // (the check returns what failed, or nothing). Another test process's window on the
    // same display takes the focus whenever it shows; ctest runs this fixture's tests
    // alone (KAVROL_DISPLAY_FOCUS_TESTS in CMakeLists.txt), but shards of the binary that
    // run at once share the display: a check that failed when the window had lost the
    // focus is made again, a few times at most.
    template <typename Check>
    void expectWhileFocused (Check check)
    {
        std::string failure;
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            failure = check();
            if (failure.empty() || (peer != nullptr && peer->isFocused()))
                break;
        }
        EXPECT_EQ (failure, "");
    }

    bool isOn (const char* id) const { return raw (id) > 0.5f; }

    std::string focusedName() const
    {
        auto* f = juce::Component::getCurrentlyFocusedComponent();
        return f == nullptr ? "nothing focused" : std::string ("focus on ") + typeid (*f).name() + " " + f->getName().toStdString();
    }

    // Presses "1" through the window; what failed, or nothing when REVERSE! flipped.
    std::string keyOneFlipsReverse() const
    {
        const bool wasOn = isOn ("reverse");
        peer->handleKeyPress (juce::KeyPress ('1'));
        return isOn ("reverse") != wasOn ? "" : "\"1\" did not reach the editor";
    }
};
} // namespace

// The framework hands the focus to a window that gains it from the window system (or is
// brought to front) when it remembers no component of its own, and the window wants it:
// it must go on to the editor, whenever it happens.
TEST_F (WindowedEditorFixture, KeysWorkWheneverTheWindowGainsTheFocus)
{
    if (! showWindow())
        GTEST_SKIP() << "the window system gives this window no keyboard focus";

    struct Row { const char* name; std::function<bool()> gainFocus; };
    const Row rows[] = {
        { "first focus after the window shows", [this] { return showWindow(); } },
        { "back from another window", [this] { return focusElsewhere() && (window->toFront (true), waitForSystemFocus (*window)); } },
        { "the window takes it itself", [this] { window->grabKeyboardFocus(); pump (100); return true; } },
    };
    bool first = true;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        expectWhileFocused ([&]() -> std::string
        {
            // (the window shown above is the first row's, unless it must be made again)
            if (! std::exchange (first, false) && ! row.gainFocus())
                return "no focus";
            // The window system's focus-in reaches the framework as an event of its own, and
            // the hand-over to the editor follows it: waited for (bounded), not assumed
            // within a fixed time, which a slow build (the thread sanitizer's) overruns.
            if (! pumpUntil ([this] { return editor->hasKeyboardFocus (true); }, 20000))
                return focusedName();
            return keyOneFlipsReverse();
        });
    }
}

// The window of another application had the focus; a click on one of the editor's
// controls brings the window to front, and the key pressed straight after it (before the
// message loop runs again) reaches the editor.
TEST_F (WindowedEditorFixture, KeysWorkRightAfterAClickThatBringsTheWindowBack)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    load (a);
    if (! showWindow())
        GTEST_SKIP() << "the window system gives this window no keyboard focus";

    struct Row { const char* name; juce::Component* control; int key; };
    const Row rows[] = {
        { "TARVO knob, then 1", &editor->tarvoSlider, '1' },
        { "LET'S GO!, then space", &editor->letsGoButton, juce::KeyPress::spaceKey },
        { "playback mode, then right", &editor->playbackModeBox, juce::KeyPress::rightKey },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        expectWhileFocused ([&]() -> std::string
        {
            const bool reverseWasOn = isOn ("reverse"), sequencerWasOn = isOn ("sequencerEnabled");
            const auto next = editor->loadedFilePath == a.getFullPathName() ? b : a;
            const float mode = raw ("playbackMode");
            if (! focusElsewhere())
                return "the other window took no focus";

            clickThroughPeer (*peer, *row.control);
            const bool editorFocused = editor->hasKeyboardFocus (true);
            const auto focusAfterClick = focusedName();
            peer->handleKeyPress (juce::KeyPress (row.key));
            const bool done = row.key == '1' ? isOn ("reverse") != reverseWasOn
                            : row.key == juce::KeyPress::spaceKey ? isOn ("sequencerEnabled") != sequencerWasOn
                            : waitUntilLoaded (next);
            pump (50);
            juce::PopupMenu::dismissAllActiveMenus();
            if (! waitUntilSettled())
                return "the load did not settle";

            if (! editorFocused)
                return "after the click: " + focusAfterClick;
            if (! done)
                return "the key did not reach the editor";
            if (raw ("playbackMode") != mode)
                return "the playback mode changed";
            // (The window's own focus-in may arrive while the menu is open; the framework
            // then gives the window system's focus to the menu, and it goes to the root
            // window with the menu. The editor holds the focus whenever the window has it.)
            if (! pumpUntil ([this] { return ! peer->isFocused() || editor->hasKeyboardFocus (true); }, 20000))
                return "afterwards: " + focusedName();
            return {};
        });
    }

    // A value label being typed in keeps the focus when it is clicked; a click elsewhere
    // ends the typing, and the keys are the editor's again.
    expectWhileFocused ([&]() -> std::string
    {
        auto& label = editor->sliceCountValueLabel;
        label.hideEditor (true);
        if (! window->hasKeyboardFocus (true) && ! (window->toFront (true), waitForSystemFocus (*window)))
            return "no focus";
        label.showEditor();
        auto* field = label.getCurrentTextEditor();
        if (field == nullptr || ! pumpUntil ([field] { return field->hasKeyboardFocus (false); }, 20000))
            return "the label's field took no focus";
        clickThroughPeer (*peer, *field);
        pump (50);
        if (label.getCurrentTextEditor() != field || ! field->hasKeyboardFocus (false))
            return "a click in the field: " + focusedName();

        clickThroughPeer (*peer, editor->tarvoSlider);
        pumpUntil ([&] { return label.getCurrentTextEditor() == nullptr && editor->hasKeyboardFocus (true); }, 20000);
        if (label.getCurrentTextEditor() != nullptr)
            return "a click elsewhere did not end the typing";
        if (! editor->hasKeyboardFocus (true))
            return "a click elsewhere: " + focusedName();
        return keyOneFlipsReverse();
    });
}

// The window's focus-in may arrive after a click that started typing into a value label
// (a busy message thread takes the press and the release before it); the framework then
// puts the focus back on the component it remembers, the editor. The typing goes on in
// the label.
TEST_F (WindowedEditorFixture, AValueLabelBeingTypedInKeepsTheKeysWhenTheWindowRegainsTheFocus)
{
    if (! showWindow())
        GTEST_SKIP() << "the window system gives this window no keyboard focus";

    auto& label = editor->sliceCountValueLabel;
    expectWhileFocused ([&]() -> std::string
    {
        label.hideEditor (true);
        if (! editor->hasKeyboardFocus (true) && ! showWindow())
            return "no focus";

        peer->handleFocusLoss();
        label.showEditor();
        auto* field = label.getCurrentTextEditor();
        if (field == nullptr || ! field->hasKeyboardFocus (false))
            return "the label's field took no focus";
        peer->handleFocusGain();
        // What the focus-in set off (the framework reports the focus change in a posted
        // call, and the editor answers it) has run once a call posted now has.
        if (! runPostedCalls())
            return "the message loop did not run";

        if (label.getCurrentTextEditor() != field || ! field->hasKeyboardFocus (false))
            return "after the focus-in: " + focusedName();
        peer->handleKeyPress (juce::KeyPress ('a', juce::ModifierKeys::ctrlModifier, 0));
        peer->handleKeyPress (juce::KeyPress ('8', {}, '8'));
        const auto typed = field->getText().toStdString();
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
        // The field hands return on in a posted call; the label takes the text then.
        pumpUntil ([&label] { return label.getCurrentTextEditor() == nullptr; }, 10000);
        if (label.getCurrentTextEditor() != nullptr || label.getText() != "8")
            return "the typing did not reach the label: it reads " + label.getText().toStdString()
                 + " (the field read " + typed + " before return; "
                 + (label.getCurrentTextEditor() != nullptr ? "still typing in it; " : "typing ended; ") + focusedName() + ")";
        return {};
    });
}
