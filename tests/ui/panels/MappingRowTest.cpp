/*
 * Checks the MIDI CC mapping rows of OptionsDialog: their order and grouping, their column layout,
 * the CC text each row shows, and how LISTEN and RESET drive the processor's CCMappingManager.
 * Table changes reach the rows and the onSettingsChanged callback asynchronously, so most tests
 * pump the message loop before counting callbacks. The last tests destroy panels while refreshes
 * are queued or while the audio thread completes learns, and expect no stray callback.
 */
#include "ui/panels/PanelTestHelpers.h"

#include <thread>

using namespace panel_test;

namespace
{
// Control indices as CCMappingManager numbers them; the row table below names 11 "RATE dial" and
// 15 "XFADE dial".
constexpr int rateDial = 11;
constexpr int xfadeDial = 15;

// True when each row's LISTEN toggle is lit exactly when its control matches. Passing -1 matches
// no row, which is how noListenLit checks that nothing is lit.
bool onlyListenLit (PanelFixture& f, int control)
{
    for (auto& r : f.panel->getMappingRows())
        if (r->listenButton.getToggleState() != (r->control == control))
            return false;
    return true;
}

bool noListenLit (PanelFixture& f)
{
    return onlyListenLit (f, -1);
}

// "--" is the text a row without a mapping shows.
bool everyRowShowsDashes (PanelFixture& f)
{
    for (auto& r : f.panel->getMappingRows())
        if (r->ccLabel.getText() != "--")
            return false;
    return true;
}

// Sends one control change through the processor's audio callback on a thread of its own,
// as the audio device would.
void sendControlChangeOnAudioThread (KavrolAudioProcessor& processor, int cc, int value)
{
    // The processor is prepared before processBlock is called, at an arbitrary rate and block
    // size.
    processor.setRateAndBufferSizeDetails (44100.0, 256);
    processor.prepareToPlay (44100.0, 256);

    // Joining right away makes the call synchronous for the test: a binding made inside
    // processBlock is in the table on return, while anything it posts still waits for the message
    // loop.
    std::thread audio ([&processor, cc, value]
                       {
                           juce::AudioBuffer<float> buffer (2, 256);
                           buffer.clear();
                           juce::MidiBuffer midi;
                           midi.addEvent (juce::MidiMessage::controllerEvent (1, cc, value), 0);
                           processor.processBlock (buffer, midi);
                       });
    audio.join();
}
} // namespace

TEST (MappingRowTest, RowsInDisplayOrderAndGroups)
{
    struct Row { int control; const char* name; bool button; };
    // Expected display order: 24 knob and slider rows, then 10 button rows, 34 in all. Control
    // numbers do not follow this order.
    const Row rows[] = {
        { 0, "TARVO knob", false }, { 1, "BREAK knob", false }, { 2, "Mode ComboBox", false },
        { 11, "RATE dial", false }, { 16, "STRETCH dial", false }, { 12, "STRETCH RATE dial", false },
        { 17, "STUTTER dial", false }, { 13, "STUTTER RATE dial", false }, { 14, "ON TIME dial", false },
        { 18, "OFF TIME dial", false }, { 15, "XFADE dial", false }, { 19, "STUTTER VOL START (dB)", false },
        { 20, "STUTTER VOL END (dB)", false }, { 21, "STUTTER PITCH START (st)", false },
        { 22, "STUTTER PITCH END (st)", false }, { 23, "STUTTER X-FADE (ms)", false },
        { 24, "STUTTER BRAINDANCE (%)", false }, { 25, "TIMESTRETCH BRAINDANCE (%)", false },
        { 26, "VOLUME (dB)", false }, { 27, "SEQUENCER SWING (%)", false }, { 28, "TUNNEL DURATION", false },
        { 29, "TUNNEL DISTANCE", false }, { 30, "NUM SLICES", false }, { 32, "FILE NAVIGATOR", false },
        { 10, "START/STOP", true }, { 3, "AUTO button", true }, { 4, "EVEN button", true },
        { 5, "PITCH PRESERVE", true }, { 6, "REVERSE!", true }, { 7, "STRETCH!", true }, { 8, "STUTTER!", true },
        { 9, "TAPESTOP!", true }, { 31, "TUNNEL!", true }, { 33, "TARVO REROLL", true },
    };

    PanelFixture f;
    const auto& mappingRows = f.panel->getMappingRows();
    ASSERT_EQ (mappingRows.size(), std::size (rows));

    // The two group captions bound the rows: every row lies below the first, and only button rows
    // lie below the second.
    const int knobsY = f.find<juce::Label> ("KNOBS & SLIDERS").getY();
    const int buttonsY = f.find<juce::Label> ("BUTTONS & TOGGLES").getY();
    int previousY = knobsY;

    for (size_t i = 0; i < std::size (rows); ++i)
    {
        SCOPED_TRACE (rows[i].name);
        const auto& r = *mappingRows[i];
        EXPECT_EQ (r.control, rows[i].control);
        EXPECT_EQ (r.isButton, rows[i].button);
        EXPECT_EQ (MappingRow::isButtonControl (r.control), rows[i].button);
        EXPECT_EQ (r.nameLabel.getText(), rows[i].name);
        EXPECT_EQ (r.listenButton.getButtonText(), "LISTEN");
        EXPECT_EQ (r.resetButton.getButtonText(), "RESET");
        // Strictly growing Y proves the rows stack in table order.
        EXPECT_GT (r.nameLabel.getY(), previousY);
        EXPECT_EQ (r.nameLabel.getY() > buttonsY, rows[i].button);
        previousY = r.nameLabel.getY();
    }
}

TEST (MappingRowTest, RowColumnsAndSpacing)
{
    PanelFixture f;
    const auto& rows = f.panel->getMappingRows();
    const auto& first = *rows[0];
    const int y = first.nameLabel.getY();
    // The first row starts 5 below the group caption. Its columns sit at x 20, 230, 280 and 370,
    // 200, 40, 80 and 80 wide with 10-pixel gaps, and the rows are 30 apart.
    EXPECT_EQ (y, f.find<juce::Label> ("KNOBS & SLIDERS").getBottom() + 5);
    EXPECT_EQ (first.nameLabel.getBounds(), juce::Rectangle<int> (20, y, 200, 25));
    EXPECT_EQ (first.ccLabel.getBounds(), juce::Rectangle<int> (230, y, 40, 25));
    EXPECT_EQ (first.listenButton.getBounds(), juce::Rectangle<int> (280, y, 80, 25));
    EXPECT_EQ (first.resetButton.getBounds(), juce::Rectangle<int> (370, y, 80, 25));
    EXPECT_EQ (rows[1]->nameLabel.getY(), y + 30);

    // A narrow line cuts the parts to what is left.
    MappingRow row (rateDial);
    // On a 300-wide line the name takes 0 to 200 and the CC label 210 to 250, so LISTEN starts at
    // 260 with only 40 left, and RESET gets a width of 0.
    row.layout ({ 0, 0, 300, 25 });
    EXPECT_EQ (row.listenButton.getBounds(), juce::Rectangle<int> (260, 0, 40, 25));
    EXPECT_EQ (row.resetButton.getWidth(), 0);
}

TEST (MappingRowTest, EveryRowShowsDashesAndNothingIsLitAtFirst)
{
    PanelFixture f;
    EXPECT_TRUE (everyRowShowsDashes (f));
    EXPECT_TRUE (noListenLit (f));
}

TEST (MappingRowTest, MappingsPresentBeforeThePanelAreShown)
{
    KavrolAudioProcessor processor;
    // Both mappings exist before the panel, so the check right after construction shows the panel
    // reads the table when it is built. Control 33 on CC 0 checks that CC 0 shows "0" rather than
    // dashes.
    processor.ccMappingManager.setMapping (rateDial, 74);
    processor.ccMappingManager.setMapping (33, 0);
    OptionsDialog panel (processor.valueTreeState, processor.ccMappingManager);
    for (auto& r : panel.getMappingRows())
        EXPECT_EQ (r->ccLabel.getText(), r->control == rateDial ? "74" : r->control == 33 ? "0" : "--");
    // Lets anything posted during the test be handled while the panel still exists.
    pump (20);
}

TEST (MappingRowTest, ListenMovesTheLearnTargetWithoutCallingBack)
{
    PanelFixture f;
    auto& table = f.processor.ccMappingManager;

    // LISTEN arms learning for the row's control. Clicking another row moves the target without
    // disarming, and the lighting follows at once.
    click (f.rowFor (rateDial).listenButton);
    EXPECT_TRUE (table.isLearning());
    EXPECT_EQ (table.getLearnTarget(), rateDial);
    EXPECT_TRUE (onlyListenLit (f, rateDial));

    click (f.rowFor (xfadeDial).listenButton);
    EXPECT_TRUE (table.isLearning());
    EXPECT_EQ (table.getLearnTarget(), xfadeDial);
    EXPECT_TRUE (onlyListenLit (f, xfadeDial));

    pump (50);
    // Moving the learn target never reaches onSettingsChanged.
    EXPECT_EQ (f.settingsChanged, 0);
}

TEST (MappingRowTest, ListenOnTheArmedRowDisarmsAndRefreshesOnce)
{
    PanelFixture f;
    click (f.rowFor (rateDial).listenButton);
    // A second click on the armed row disarms learning, which brings exactly one callback, and
    // only after the loop runs.
    click (f.rowFor (rateDial).listenButton);
    EXPECT_FALSE (f.processor.ccMappingManager.isLearning());
    EXPECT_TRUE (noListenLit (f));
    ASSERT_TRUE (pumpUntil ([&] { return f.settingsChanged >= 1; }));
    pump (50);
    EXPECT_EQ (f.settingsChanged, 1);
}

TEST (MappingRowTest, CCLearnedOnTheAudioThreadShowsOnTheRow)
{
    PanelFixture f;
    click (f.rowFor (rateDial).listenButton);
    ASSERT_TRUE (onlyListenLit (f, rateDial));

    // CC 21 arrives while the rate dial is armed; the binding is made inside processBlock and is
    // already in place once the thread has joined.
    sendControlChangeOnAudioThread (f.processor, 21, 100);
    EXPECT_EQ (f.processor.ccMappingManager.getCCForControl (rateDial), 21);

    // A learn reports twice (binding, then learn lowered): two refreshes, two callbacks.
    ASSERT_TRUE (pumpUntil ([&] { return f.rowFor (rateDial).ccLabel.getText() == "21" && f.settingsChanged >= 2; }));
    pump (50);
    EXPECT_EQ (f.settingsChanged, 2);
    EXPECT_TRUE (noListenLit (f));
    for (auto& r : f.panel->getMappingRows())
        EXPECT_EQ (r->ccLabel.getText(), r->control == rateDial ? "21" : "--");
}

TEST (MappingRowTest, ResetClearsOneRowAndAlwaysRefreshes)
{
    PanelFixture f;
    auto& table = f.processor.ccMappingManager;
    // Each setMapping brings one refresh and one callback, so two are counted once both have
    // landed.
    table.setMapping (rateDial, 21);
    table.setMapping (xfadeDial, 22);
    ASSERT_TRUE (pumpUntil ([&] { return f.rowFor (xfadeDial).ccLabel.getText() == "22"; }));
    pump (50);
    EXPECT_EQ (f.settingsChanged, 2);

    // RESET removes only this row's mapping; getCCForControl gives -1 for a control without one.
    click (f.rowFor (rateDial).resetButton);
    ASSERT_TRUE (pumpUntil ([&] { return f.settingsChanged >= 3; }));
    EXPECT_EQ (table.getCCForControl (rateDial), -1);
    EXPECT_EQ (f.rowFor (rateDial).ccLabel.getText(), "--");
    EXPECT_EQ (f.rowFor (xfadeDial).ccLabel.getText(), "22");

    // RESET on a row without a mapping changes nothing but still refreshes.
    click (f.rowFor (rateDial).resetButton);
    ASSERT_TRUE (pumpUntil ([&] { return f.settingsChanged >= 4; }));
    pump (50);
    EXPECT_EQ (f.settingsChanged, 4);
    EXPECT_EQ (f.rowFor (xfadeDial).ccLabel.getText(), "22");
}

TEST (MappingRowTest, ClearAllMappingsShowsDashesEverywhere)
{
    PanelFixture f;
    auto& table = f.processor.ccMappingManager;
    // Maps each control to its index plus 10, so the last, control 33, shows "43".
    for (int control = 0; control < CCMappingManager::numControls; ++control)
        table.setMapping (control, control + 10);
    ASSERT_TRUE (pumpUntil ([&] { return f.rowFor (33).ccLabel.getText() == "43"; }));

    // The comma expression pumps first and then reads the counter, so before counts every callback
    // from the 34 setMapping calls.
    const int before = (pump (50), f.settingsChanged);
    click (f.find<juce::TextButton> ("CLEAR ALL MAPPINGS"));
    ASSERT_TRUE (pumpUntil ([&] { return everyRowShowsDashes (f); }));
    pump (50);
    EXPECT_EQ (f.settingsChanged, before + 1);
    // After clearing, the table writes a tree with no mapping children.
    EXPECT_TRUE (table.createMappingsTree().getNumChildren() == 0);
}

TEST (MappingRowTest, LoadedMappingsAndLearnStateReachTheRows)
{
    PanelFixture f;
    auto& table = f.processor.ccMappingManager;

    // A CC preset applied by the editor loads a whole tree.
    juce::ValueTree tree ("CCMappings");
    // A tree holds "Mapping" children, each with a control and a cc property; control 26 is the
    // VOLUME (dB) row.
    juce::ValueTree mapping ("Mapping");
    mapping.setProperty ("control", 26, nullptr);
    mapping.setProperty ("cc", 7, nullptr);
    tree.appendChild (mapping, nullptr);
    table.loadMappingsFromTree (tree);
    ASSERT_TRUE (pumpUntil ([&] { return f.rowFor (26).ccLabel.getText() == "7"; }));

    // Learn armed elsewhere shows when the panel becomes visible.
    table.startLearning (xfadeDial);
    EXPECT_TRUE (noListenLit (f));
    f.panel->setVisible (true);
    EXPECT_TRUE (onlyListenLit (f, xfadeDial));
    // Disarms so the table is not left learning.
    table.stopLearning();
}

TEST (MappingRowTest, DeletingThePanelWithARefreshQueuedIsClean)
{
    KavrolAudioProcessor processor;
    auto& table = processor.ccMappingManager;
    int changes = 0;

    {
        // The panel is destroyed at the closing brace with both refreshes still queued.
        OptionsDialog panel (processor.valueTreeState, processor.ccMappingManager);
        panel.onSettingsChanged = [&changes] { ++changes; };
        table.setMapping (rateDial, 21); // posts a refresh
        table.clearMappings();           // and another
    }

    // The queued refreshes find no panel; changes after the panel are not reported.
    pump (100);
    EXPECT_EQ (changes, 0);

    // With the panel gone, a learn completed on the audio thread and later table changes must not
    // reach its callback, so changes stays 0.
    table.startLearning (rateDial);
    sendControlChangeOnAudioThread (processor, 30, 64);
    EXPECT_EQ (table.getCCForControl (rateDial), 30);
    table.removeMapping (rateDial);
    table.stopLearning();
    pump (100);
    EXPECT_EQ (changes, 0);

    // A new panel takes the table over.
    PanelFixture f;
    // A panel built after the first one was destroyed still receives the table's refreshes.
    f.processor.ccMappingManager.setMapping (rateDial, 5);
    ASSERT_TRUE (pumpUntil ([&] { return f.rowFor (rateDial).ccLabel.getText() == "5"; }));
}

TEST (MappingRowTest, LearnRacingThePanelsDestructionIsClean)
{
    // The audio thread learns while panels come and go; the learns are reported on the
    // message thread (the processor's timer), never into a panel being destroyed.
    KavrolAudioProcessor processor;
    // Prepared once, outside the thread, which then calls processBlock in a loop until stop is
    // set.
    processor.setRateAndBufferSizeDetails (44100.0, 256);
    processor.prepareToPlay (44100.0, 256);
    auto& table = processor.ccMappingManager;
    std::atomic<bool> stop { false };

    std::thread audio ([&]
                       {
                           juce::AudioBuffer<float> buffer (2, 256);
                           int value = 0;
                           while (! stop.load())
                           {
                               buffer.clear();
                               juce::MidiBuffer midi;
                               // Each block carries CC 40 with a value cycling from 0 to 127, so
                               // any armed learn can complete in the next block.
                               midi.addEvent (juce::MidiMessage::controllerEvent (1, 40, value), 0);
                               value = (value + 1) % 128;
                               processor.processBlock (buffer, midi);
                           }
                       });

    // Thirty rounds: a fresh panel, a learn target cycling through the controls, and the panel
    // destroyed between two pumps, so learn reports can land before, during or after its
    // destruction.
    for (int i = 0; i < 30; ++i)
    {
        auto panel = std::make_unique<OptionsDialog> (processor.valueTreeState, processor.ccMappingManager);
        int changes = 0;
        panel->onSettingsChanged = [&changes] { ++changes; };
        table.startLearning (i % CCMappingManager::numControls);
        pump (5);
        panel.reset();
        pump (5);
    }

    stop = true;
    audio.join();
    pump (50);
    // The test passes by finishing without a crash or hang.
    SUCCEED();
}
