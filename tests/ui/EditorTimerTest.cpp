/*
 * Tests the editor by calling its periodic tick, timerCallback, directly, after setting parameters
 * through the fixture's setPlain, writing and loading WAV files, and pumping the message loop
 * until a condition holds. They cover the value labels and button texts and colours, one-shot
 * re-slice requests, the tunnel that visits a neighbouring file and comes back, and the
 * pitch-preserve re-stretch. For the tunnel they check the file it returns to, what a saved state
 * names, and what happens on restore, deletion and editor close. For pitch-preserve they check its
 * debounce, its 1 % tempo tolerance, cancellation, stale results and large allocations.
 */
#include "EditorLoadingTestSupport.h"

#include "engine/AllocationCounter.h"
#include "import/SlicePersistence.h"

#include <set>

using namespace editor_test;

namespace
{
// Exact per-sample comparison, so any render or resample fails it; it shows that audio is the
// untouched decoded file. The shape check comes first so the loops never index past the shorter
// buffer.
bool sameAudio (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (ch, i) != b.getSample (ch, i))
                return false;
    return true;
}

// Reduces a component colour to its ARGB word so EXPECT_EQ compares plain integers.
juce::uint32 colourOf (const juce::Component& c, int id) { return c.findColour (id).getARGB(); }
} // namespace

//==============================================================================
TEST_F (LoadingFixture, ValueLabelsFollowTheParametersButNotWhileBeingTyped)
{
    // One tick copies all three parameters into their labels: tempos with one decimal (90 becomes
    // "90.0"), the slice count as a whole number.
    setPlain ("sourceBPM", 133.3f);
    setPlain ("targetBPM", 90.0f);
    setPlain ("numSlices", 24.0f);
    editor->timerCallback();
    EXPECT_EQ (editor->sampleBpmValueLabel.getText(), "133.3");
    EXPECT_EQ (editor->projectBpmValueLabel.getText(), "90.0");
    EXPECT_EQ (editor->sliceCountValueLabel.getText(), "24");

    // A difference within 0.1 leaves the text alone.
    editor->sampleBpmValueLabel.setText ("133.35", juce::dontSendNotification);
    // Here the text parses to 133.35 against a parameter of 133.3, a gap of 0.05, so the tick
    // keeps the typed precision.
    editor->timerCallback();
    EXPECT_EQ (editor->sampleBpmValueLabel.getText(), "133.35");

    // While the inline editor is open the tick must not overwrite the label, even for a real
    // change from 133.3 to 140. hideEditor(true) discards the typed text, and only then does the
    // next tick write "140.0".
    editor->sampleBpmValueLabel.showEditor();
    ASSERT_TRUE (editor->sampleBpmValueLabel.isBeingEdited());
    setPlain ("sourceBPM", 140.0f);
    editor->timerCallback();
    EXPECT_EQ (editor->sampleBpmValueLabel.getText(), "133.35");
    editor->sampleBpmValueLabel.hideEditor (true);
    editor->timerCallback();
    EXPECT_EQ (editor->sampleBpmValueLabel.getText(), "140.0");
}

TEST_F (LoadingFixture, ButtonsShowTheirStateInTextAndColour)
{
    const auto& c = editor->colours;
    // Expected idle body colour of an effect button: c9 lightened by this fixed amount.
    const auto c9Light = ThemeColours::lighten (c.c9, 0.8333333f);

    // The four effect toggles, each checked on and then off, so a button stuck in either look
    // fails.
    struct Row { const char* id; juce::TextButton* button; const char* onText; const char* offText; };
    const Row rows[] = {
        { "reverse", &editor->reverseButton, "REVERSING!", "REVERSE!" },
        { "timestretchEnabled", &editor->stretchButton, "STRETCHING!", "STRETCH!" },
        { "stutterEnabled", &editor->stutterButton, "STUTTERING!", "STUTTER!" },
        { "tapeStopEnabled", &editor->tapeStopButton, "TAPESTOPPING!", "TAPESTOP!" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        setPlain (row.id, 1.0f);
        editor->timerCallback();
        EXPECT_EQ (row.button->getButtonText(), row.onText);
        // Lit: both body colours are c1 and both text colours c0, so the look does not depend on
        // the button's own toggle state.
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::buttonColourId), c.c1);
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::buttonOnColourId), c.c1);
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::textColourOffId), c.c0);
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::textColourOnId), c.c0);

        setPlain (row.id, 0.0f);
        editor->timerCallback();
        EXPECT_EQ (row.button->getButtonText(), row.offText);
        // Idle: the body uses the lightened c9, the on-colour the plain c9, and the text is c1.
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::buttonColourId), c9Light);
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::buttonOnColourId), c.c9);
        EXPECT_EQ (colourOf (*row.button, juce::TextButton::textColourOffId), c.c1);
    }

    // START/STOP follows the button's own toggle state, not a parameter. It is set without
    // notification so that only the tick changes the text.
    editor->startButton.setToggleState (true, juce::dontSendNotification);
    editor->timerCallback();
    EXPECT_EQ (editor->startButton.getButtonText(), "STOP");
    editor->startButton.setToggleState (false, juce::dontSendNotification);
    editor->timerCallback();
    EXPECT_EQ (editor->startButton.getButtonText(), "START");

    // PRESERVE: its text only.
    const auto preserveBody = colourOf (editor->preserveButton, juce::TextButton::buttonColourId);
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();
    EXPECT_EQ (editor->preserveButton.getButtonText(), "PRESERVING");
    // The rendering flag outranks the parameter: with both set, the text is "PROCESSING...".
    editor->isPitchPreserveRendering = true;
    editor->timerCallback();
    EXPECT_EQ (editor->preserveButton.getButtonText(), "PROCESSING...");
    editor->isPitchPreserveRendering = false;
    setPlain ("pitchPreserve", 0.0f);
    editor->timerCallback();
    EXPECT_EQ (editor->preserveButton.getButtonText(), "PRESERVE");
    EXPECT_EQ (colourOf (editor->preserveButton, juce::TextButton::buttonColourId), preserveBody);
}

TEST_F (LoadingFixture, ALitButtonIsLitAgainAfterTheSchemeIsApplied)
{
    // Applying the scheme gives every button its idle colours; the next tick lights the
    // buttons of the effects that are on again, however long they have been on.
    const auto& c = editor->colours;
    setPlain ("stutterEnabled", 1.0f);
    // A second tick with the value unchanged, so the re-light after applyColourScheme cannot
    // depend on the tick seeing a fresh change.
    editor->timerCallback();
    editor->timerCallback();
    editor->applyColourScheme();
    editor->timerCallback();
    EXPECT_EQ (editor->stutterButton.getButtonText(), "STUTTERING!");
    EXPECT_EQ (colourOf (editor->stutterButton, juce::TextButton::buttonColourId), c.c1);
    EXPECT_EQ (colourOf (editor->stutterButton, juce::TextButton::textColourOffId), c.c0);

    // And a button switched off in between shows its idle look, not the remembered one.
    setPlain ("stutterEnabled", 0.0f);
    editor->timerCallback();
    EXPECT_EQ (colourOf (editor->stutterButton, juce::TextButton::buttonColourId),
               ThemeColours::lighten (c.c9, 0.8333333f));
}

TEST_F (LoadingFixture, ReSliceRequestsAreTakenOnce)
{
    load (writeWav ("loop.wav", 2.0));
    setPlain ("numSlices", 6.0f);

    // An even-slice request is consumed by one tick. The flag is cleared, autoSliceMode drops to
    // 0, and the engine is cut into numSlices = 6 pieces.
    processor->evenSliceRequested = true;
    editor->autoSliceMode = 1;
    editor->timerCallback();
    EXPECT_FALSE (processor->evenSliceRequested.load());
    EXPECT_EQ (editor->autoSliceMode, 0);
    EXPECT_EQ (processor->sliceEngine.getNumSlices(), 6);

    // An auto-slice request sets mode 1 and starts slicing that finishes asynchronously. The wait
    // lets it end before the test does.
    processor->autoSliceRequested = true;
    editor->timerCallback();
    EXPECT_FALSE (processor->autoSliceRequested.load());
    EXPECT_EQ (editor->autoSliceMode, 1);
    EXPECT_TRUE (editor->isAutoSlicing);
    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isAutoSlicing; }));
}

//==============================================================================
TEST (EditorTunnelOffset, StaysWithinTheDistanceAndNeverZero)
{
    // A fixed seed makes the 400 draws per row repeatable.
    juce::Random random (42);
    struct Row { float distance; std::set<int> expected; };
    // Expected offsets are never 0 and reach at most the distance rounded down, but at least 1. So
    // 0 and 1.9 both give only ±1, and 3 gives -3..-1 and 1..3.
    const Row rows[] = {
        { 1.0f, { -1, 1 } },
        { 0.0f, { -1, 1 } },
        { 1.9f, { -1, 1 } },
        { 3.0f, { -3, -2, -1, 1, 2, 3 } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.distance);
        std::set<int> seen;
        for (int i = 0; i < 400; ++i)
            seen.insert (KavrolAudioProcessorEditor::drawTunnelOffset (row.distance, random));
        EXPECT_EQ (seen, row.expected);
    }
}

TEST_F (LoadingFixture, BreakTunnelLastsItsClampedDurationAndEndsByItself)
{
    struct Row { float requested; int expectedMs; };
    // The requested duration is clamped to 100..4000 ms: 50 becomes 100, 10000 becomes 4000, and
    // 700 stays 700. The tunnel timer's interval is the clamped value.
    for (const auto row : { Row { 50.0f, 100 }, Row { 10000.0f, 4000 }, Row { 700.0f, 700 } })
    {
        SCOPED_TRACE (row.requested);
        // One tick takes the posted request. It clears the request, starts the tunnel, raises the
        // processor's tunnelActive and creates the timer.
        processor->breakRandomiser.postTunnelRequest (row.requested);
        editor->timerCallback();

        EXPECT_FALSE (processor->breakRandomiser.isTunnelRequested());
        ASSERT_TRUE (editor->isTunneling);
        EXPECT_TRUE (processor->tunnelActive.load());
        EXPECT_EQ (editor->tunnelButton.getButtonText(), "TUNNELING!");
        ASSERT_NE (editor->tunnelTimer, nullptr);
        EXPECT_EQ (editor->tunnelTimer->getTimerInterval(), row.expectedMs);

        // Only the 100 ms row waits for its timer to end the tunnel; the longer rows are ended
        // directly with the same stopTunnel call.
        if (row.expectedMs <= 100)
            ASSERT_TRUE (pumpUntil ([&] { return ! editor->isTunneling; }, 5000));
        else
            editor->stopTunnel();

        // Either way the timer is deleted and the flag is lowered, but the button text changes
        // only at the next tick.
        EXPECT_EQ (editor->tunnelTimer, nullptr);
        EXPECT_FALSE (processor->tunnelActive.load());
        editor->timerCallback();
        EXPECT_EQ (editor->tunnelButton.getButtonText(), "TUNNEL!");
    }
}

TEST_F (LoadingFixture, ABreakTunnelAskedForDuringAManualOneWaitsForItsEnd)
{
    // Turning the switch on starts a manual tunnel, which has no timer.
    setPlain ("tunnelEnabled", 1.0f);
    editor->timerCallback();
    ASSERT_TRUE (editor->isTunneling);
    EXPECT_EQ (editor->tunnelTimer, nullptr);

    // A break request during a manual tunnel is left pending, and no timer is created for it.
    processor->breakRandomiser.postTunnelRequest (1000.0f);
    editor->timerCallback();
    EXPECT_TRUE (processor->breakRandomiser.isTunnelRequested());
    EXPECT_EQ (editor->tunnelTimer, nullptr);

    // The tick that sees the switch off only ends the manual tunnel. The pending request is taken
    // at the tick after it and starts a timed tunnel with a timer.
    setPlain ("tunnelEnabled", 0.0f);
    editor->timerCallback();
    EXPECT_FALSE (editor->isTunneling);

    editor->timerCallback();
    EXPECT_FALSE (processor->breakRandomiser.isTunnelRequested());
    EXPECT_TRUE (editor->isTunneling);
    EXPECT_NE (editor->tunnelTimer, nullptr);
    // Ends the timed tunnel so no timer outlives the test.
    editor->stopTunnel();
}

TEST_F (LoadingFixture, AManualTunnelLastsUntilItIsEnded)
{
    // With only a and b in the folder, b is the only neighbour a tunnel from a can reach.
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    load (a);

    // Started from the keyboard with the switch off: the ticks leave it running.
    editor->startTunnel (false);
    // startTunnel(false) leaves the switch parameter off. The pumped ticks must not read that off
    // value as a request to end the tunnel.
    ASSERT_TRUE (waitUntilLoaded (b));
    pump (200);
    EXPECT_TRUE (editor->isTunneling);
    EXPECT_EQ (editor->loadedFilePath, b.getFullPathName());

    // The switch going on and off again ends it.
    setPlain ("tunnelEnabled", 1.0f);
    // The switch going on while already tunnelling changes nothing; its going off ends the tunnel
    // and loads a again.
    editor->timerCallback();
    EXPECT_TRUE (editor->isTunneling);
    setPlain ("tunnelEnabled", 0.0f);
    editor->timerCallback();
    EXPECT_FALSE (editor->isTunneling);
    ASSERT_TRUE (waitUntilLoaded (a));
}

TEST_F (LoadingFixture, ATunnelVisitsANeighbourAndComesBack)
{
    juce::Array<juce::File> files;
    for (int i = 0; i < 5; ++i)
        files.add (writeWav ("t" + juce::String (i) + ".wav", 0.3, i + 1));
    // Starting on t2 with distance 1 limits the visit to t1 or t3, and tunnelReturnFile records t2
    // as the way back.
    load (files[2]);
    setPlain ("tunnelDistance", 1.0f);

    setPlain ("tunnelEnabled", 1.0f);
    editor->timerCallback();
    ASSERT_TRUE (editor->isTunneling);
    EXPECT_EQ (editor->tunnelReturnFile, files[2].getFullPathName());

    ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->loadedFilePath != files[2].getFullPathName(); }));
    EXPECT_TRUE (shownName() == "t1.wav" || shownName() == "t3.wav") << shownName();
    EXPECT_EQ (editor->tunnelButton.getButtonText(), "TUNNELING!");

    // No direct tick follows. The return is started while waitUntilLoaded pumps, and it clears
    // tunnelReturnFile and restores the idle text.
    setPlain ("tunnelEnabled", 0.0f);
    ASSERT_TRUE (waitUntilLoaded (files[2]));
    EXPECT_EQ (shownName(), "t2.wav");
    EXPECT_FALSE (editor->isTunneling);
    EXPECT_TRUE (editor->tunnelReturnFile.isEmpty());
    EXPECT_EQ (editor->tunnelButton.getButtonText(), "TUNNEL!");
}

// The file a saved state names.
static juce::String savedFileOf (KavrolAudioProcessor& processor)
{
    // Serialises the processor state, reads it back as XML and returns its loadedFile attribute,
    // or an empty string if the block does not parse.
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    return xml != nullptr ? xml->getStringAttribute ("loadedFile") : juce::String();
}

TEST_F (LoadingFixture, ATunnelStartedWhileTheWayBackLoadsStillReturnsToTheUsersFile)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    writeWav ("b.wav", 0.3, 2);
    writeWav ("c.wav", 0.3, 3);
    load (a);
    setPlain ("tunnelDistance", 1.0f);

    editor->startTunnel (false);
    ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->loadedFilePath != a.getFullPathName(); }));
    // Kept only for the failure message below.
    const auto tunnelFile = editor->loadedFilePath;

    // The way back to a is only under way when the next tunnel starts.
    editor->stopTunnel();
    ASSERT_TRUE (editor->isPreloading);
    editor->startTunnel (false);
    ASSERT_TRUE (editor->isTunneling);
    // The second tunnel still records a, not the first tunnel's file, both as its return target
    // and in the saved state.
    EXPECT_EQ (editor->tunnelReturnFile, a.getFullPathName());
    EXPECT_EQ (savedFileOf (*processor), a.getFullPathName());

    // Even once the second tunnel's file is installed, a save names the user's file a.
    ASSERT_TRUE (waitUntilSettled());
    EXPECT_NE (editor->loadedFilePath, a.getFullPathName());
    EXPECT_EQ (savedFileOf (*processor), a.getFullPathName()) << "installed: " << editor->loadedFilePath << ", first tunnel: " << tunnelFile;

    editor->stopTunnel();
    ASSERT_TRUE (waitUntilLoaded (a));
    EXPECT_EQ (savedFileOf (*processor), a.getFullPathName());
    // After the return the processor keeps no tunnel origin.
    EXPECT_FALSE (processor->getTunnelOrigin().has_value());
}

// A file the user picks while the way back loads (or while nothing was tunnelled to) is
// where a tunnel started before it lands returns, and what a save during it names.
TEST_F (LoadingFixture, ATunnelStartedWhileTheUsersPickLoadsSavesAndReturnsToThePick)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    const auto c = writeWav ("c.wav", 0.3, 3);
    writeWav ("d.wav", 0.3, 4);
    // A step is taken at once in the folder's listing (it was not changed a moment ago).
    backdateFolder();

    // Each row is a user pick made while a preload is in flight: after a tunnel's way back has
    // started, or with no tunnel before. picked is where the tunnel must return.
    struct Row { const char* name; bool afterATunnel; std::function<void()> pick; juce::File picked; };
    const Row rows[] = {
        { "LOAD or a drop during the way back", true, [&] { editor->loadFile (c); }, c },
        { "a step during the way back", true, [&] { editor->stepFile (1); }, b },   // on from a, under way
        { "LOAD or a drop with no tunnel before", false, [&] { editor->loadFile (c); }, c },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        load (a);
        setPlain ("tunnelDistance", 1.0f);
        if (row.afterATunnel)
        {
            editor->startTunnel (false);
            ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->loadedFilePath != a.getFullPathName(); }));
            // The way back to a is now loading, and a save still names a.
            editor->stopTunnel();
            ASSERT_TRUE (editor->isPreloading);
            ASSERT_EQ (savedFileOf (*processor), a.getFullPathName());
        }

        // The pick starts its own preload. The tunnel below starts before it lands, so it must
        // take the pick, not a, as its origin.
        row.pick();
        ASSERT_TRUE (editor->isPreloading);
        editor->startTunnel (false);
        ASSERT_TRUE (editor->isTunneling);
        EXPECT_EQ (editor->tunnelReturnFile, row.picked.getFullPathName());
        EXPECT_EQ (savedFileOf (*processor), row.picked.getFullPathName());

        ASSERT_TRUE (waitUntilSettled());
        // The tunnel's file is now installed, yet the state still names the pick.
        EXPECT_EQ (savedFileOf (*processor), row.picked.getFullPathName()) << "installed: " << editor->loadedFilePath;

        editor->stopTunnel();
        ASSERT_TRUE (waitUntilLoaded (row.picked));
        EXPECT_EQ (savedFileOf (*processor), row.picked.getFullPathName());
        EXPECT_FALSE (processor->getTunnelOrigin().has_value());
    }
}

TEST_F (LoadingFixture, AStateRestoredDuringATunnelStaysWhenTheTunnelEnds)
{
    juce::Array<juce::File> files;
    for (int i = 0; i < 4; ++i)
        files.add (writeWav ("r" + juce::String (i) + ".wav", 0.3, i + 1));

    load (files[3]);
    // State captured while r3 is loaded; it is restored in the middle of each tunnel below.
    juce::MemoryBlock restoredBlock;
    processor->getStateInformation (restoredBlock);

    // The same scenario runs for a timed break tunnel and for a manual tunnel started by the
    // switch.
    for (const bool timed : { false, true })
    {
        SCOPED_TRACE (timed ? "break tunnel" : "switch");
        load (files[1]);
        setPlain ("tunnelDistance", 1.0f);
        if (timed)
        {
            // 4000 ms is the clamp's upper bound, so this timer cannot end the tunnel during the
            // test.
            processor->breakRandomiser.postTunnelRequest (4000.0f);
        }
        else
        {
            setPlain ("tunnelEnabled", 1.0f);
        }
        editor->timerCallback();
        ASSERT_TRUE (editor->isTunneling);
        ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->loadedFilePath != files[1].getFullPathName(); }));

        // Restoring replaces the tunnelled-to file with r3; the wait covers the asynchronous
        // sample restore.
        processor->setStateInformation (restoredBlock.getData(), (int) restoredBlock.getSize());
        ASSERT_TRUE (pumpUntil ([&] { return ! processor->isRestoringSample(); }));
        ASSERT_EQ (processor->loadedFilePath, files[3].getFullPathName());
        // Ending the tunnel must request no preload, so the counter taken here must not move, or
        // the tunnel would take r1 back over the restored r3.
        const auto requests = editor->preloadRequestCounter;

        if (timed)
            editor->stopTunnel();   // as its timer would
        else
            editor->timerCallback();   // the restored switch is off

        EXPECT_FALSE (editor->isTunneling);
        EXPECT_EQ (editor->preloadRequestCounter, requests);
        // Time for any late load to show. r3 must still be loaded and named by a save.
        pump (300);
        EXPECT_EQ (processor->loadedFilePath, files[3].getFullPathName());
        EXPECT_EQ (savedFileOf (*processor), files[3].getFullPathName());
    }
}

TEST_F (LoadingFixture, ClosingTheEditorDuringATunnelLowersTheTunnelFlag)
{
    // A 4000 ms break tunnel keeps tunnelActive raised until the editor goes away.
    processor->breakRandomiser.postTunnelRequest (4000.0f);
    editor->timerCallback();
    ASSERT_TRUE (processor->tunnelActive.load());

    // Destroying the editor itself lowers the flag; the short pump runs any messages still queued
    // for it.
    editor.reset();
    EXPECT_FALSE (processor->tunnelActive.load());
    pump (50);
}

TEST_F (LoadingFixture, ClosingTheEditorWithTheChooserOpenIsSafe)
{
    // The editor is put on the desktop so the chooser has a window to open from.
    editor->setVisible (true);
    editor->addToDesktop (0);
    editor->openFileChooser();
    ASSERT_NE (editor->fileChooser, nullptr);
    pump (100);

    // Closing with the chooser still open must load nothing, so the loaded path stays empty.
    editor.reset();
    pump (100);
    EXPECT_EQ (processor->loadedFilePath, juce::String());
}

TEST_F (LoadingFixture, ATunnelWhoseFileIsGoneEndsWithoutReloadingIt)
{
    const auto a = writeWav ("a.wav", 0.3, 1);
    const auto b = writeWav ("b.wav", 0.3, 2);
    load (a);

    editor->startTunnel (false);
    ASSERT_TRUE (waitUntilLoaded (b));
    // The return target is deleted while the tunnel sits on b.
    ASSERT_TRUE (a.deleteFile());

    const auto requests = editor->preloadRequestCounter;
    // Ending the tunnel then starts no preload (counter unchanged), and b stays shown.
    editor->stopTunnel();
    EXPECT_FALSE (editor->isTunneling);
    EXPECT_EQ (editor->preloadRequestCounter, requests);
    EXPECT_EQ (shownName(), "b.wav");
}

TEST_F (LoadingFixture, EditsMadeJustBeforeATunnelAreFoundWhenTheFileComesBack)
{
    const auto a = writeWav ("a.wav", 2.0, 1);
    writeWav ("b.wav", 2.0, 2);
    load (a);
    setPlain ("numSlices", 4.0f);
    // Four even slices give markers 1 and 3 to move below.
    editor->sliceEvenly();

    // The marker moves just before the tunnel starts; the check after the return shows the edit
    // was kept.
    editor->handleMarkerMoved (1, 0.2f);
    editor->startTunnel (false);
    ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->loadedFilePath != a.getFullPathName(); }));

    // Edited on the tunnel's file too, then straight back.
    editor->handleMarkerMoved (3, 0.9f);
    // b's content key, used to look up b's stored slice data after leaving it.
    const auto keyB = editor->loadedContentKey;
    editor->stopTunnel();
    ASSERT_TRUE (waitUntilLoaded (a));
    // a's edit (marker 1 at 0.2) is back, and b's edit (marker 3 at 0.9) was stored under b's key.
    EXPECT_FLOAT_EQ (processor->sliceEngine.getSlicePosition (1), 0.2f);

    PersistedSliceData remembered;
    ASSERT_TRUE (SlicePersistence::loadSliceData (keyB, remembered));
    ASSERT_GE (remembered.slicePositions.size(), 4u);
    EXPECT_FLOAT_EQ (remembered.slicePositions[3], 0.9f);
}

//==============================================================================
TEST_F (LoadingFixture, WithinOnePercentOfTheProjectTempoNothingIsRendered)
{
    // The file's name gives a source tempo of 120. A target of 121 is about 0.83 % away, inside
    // the 1 % tolerance.
    const auto loop = writeWav ("loop_120bpm.wav", 0.5);
    setPlain ("targetBPM", 121.0f);
    setPlain ("pitchPreserve", 1.0f);

    ASSERT_TRUE (editor->loadFile (loop));
    ASSERT_TRUE (pumpUntil ([&] { return editor->loadedFilePath == loop.getFullPathName(); }));
    // No held result: the file was installed directly, not held for a re-stretch.
    EXPECT_EQ (editor->heldPreloadResult, nullptr);   // installed at once
    EXPECT_NEAR (raw ("sourceBPM"), 120.0f, 1e-3f);

    // The last-rendered tempos are still recorded (120 and 121), but the render counter stays 0,
    // no thread exists, and the playing buffer is the decoded file.
    ASSERT_TRUE (pumpUntil ([&] { return editor->lastRenderedTargetBpm > 0.0f; }, 5000));
    EXPECT_NEAR (editor->lastRenderedSourceBpm, 120.0f, 1e-3f);
    EXPECT_NEAR (editor->lastRenderedTargetBpm, 121.0f, 1e-3f);
    EXPECT_EQ (editor->renderRequestCounter, 0);
    EXPECT_EQ (editor->pitchPreserveThread, nullptr);
    EXPECT_TRUE (sameAudio (processor->sliceEngine.currentBuffer, decode (loop)));
    EXPECT_EQ (editor->preserveButton.getButtonText(), "PRESERVING");
}

TEST_F (LoadingFixture, SwitchingPreserveOnRendersOnceTheTempoIsSettled)
{
    const auto loop = writeWav ("loop_120bpm.wav", 1.0, 7, 2);
    const auto decoded = decode (loop);
    const int n = decoded.getNumSamples();
    setPlain ("targetBPM", 175.0f);
    load (loop);

    auto& engine = processor->sliceEngine;
    // The engine's flag follows the switch at once, but the render waits for a 250 ms debounce so
    // rapid tempo changes start one render.
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();
    EXPECT_TRUE (engine.pitchPreserved);
    EXPECT_FALSE (editor->isPitchPreserveRendering);   // the debounce runs first
    EXPECT_TRUE (editor->pitchPreserveDebounceTimer->isTimerRunning());
    EXPECT_EQ (editor->pitchPreserveDebounceTimer->getTimerInterval(), 250);

    ASSERT_TRUE (pumpUntil ([&] { return editor->preserveButton.getButtonText() == "PROCESSING..."; }, 5000));
    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isPitchPreserveRendering; }));
    // The stretched length is about n × 120 / 175, roughly 0.686 n, within 2 %. The original
    // buffer keeps the decoded audio, and the waveform shows the engine's markers.
    EXPECT_NEAR (engine.currentBuffer.getNumSamples(), n * 120.0 / 175.0, n * 0.02);
    EXPECT_TRUE (sameAudio (engine.originalBuffer, decoded));
    EXPECT_EQ (editor->renderRequestCounter, 1);
    EXPECT_NEAR (editor->lastRenderedTargetBpm, 175.0f, 1e-3f);
    EXPECT_EQ (editor->waveform.getMarkers(), engine.getSlicePositions());

    // One step of the tempo starts nothing.
    setPlain ("targetBPM", 175.1f);
    pump (600);
    EXPECT_EQ (editor->renderRequestCounter, 1);

    // A tempo within 1 % of the sample's: the decoded sample plays, nothing renders.
    setPlain ("targetBPM", 121.0f);
    ASSERT_TRUE (pumpUntil ([&] { return std::abs (editor->lastRenderedTargetBpm - 121.0f) < 1e-3f; }, 5000));
    EXPECT_EQ (editor->renderRequestCounter, 1);
    EXPECT_TRUE (sameAudio (engine.currentBuffer, decoded));

    // Further away again: a new render.
    setPlain ("targetBPM", 150.0f);
    ASSERT_TRUE (pumpUntil ([&] { return std::abs (editor->lastRenderedTargetBpm - 150.0f) < 1e-3f; }));
    EXPECT_EQ (editor->renderRequestCounter, 2);
    EXPECT_NEAR (engine.currentBuffer.getNumSamples(), n * 120.0 / 150.0, n * 0.02);
}

// The re-stretch reads the sample where it is: neither a load with PRESERVE on nor
// turning it on for the playing sample copies the audio on the message thread (a
// ten-minute sample would freeze the window for most of a second), and the copy kept
// as the original beside the render is made by the re-stretching thread.
TEST_F (LoadingFixture, PreserveCopiesNoSampleOnTheMessageThread)
{
    // Allocation counting is off under sanitizers, so the test cannot measure anything there.
    if (! kavrolAllocCountingAvailable())
        GTEST_SKIP() << "allocation counting is off under sanitizers";

    const auto loop = writeWav ("copy_120bpm.wav", 8.0, 5, 2);   // 2.8 MB decoded
    const auto decoded = decode (loop);
    setPlain ("targetBPM", 160.0f);
    auto& engine = processor->sliceEngine;

    // Counts large allocations only while run executes, as the difference of the global count
    // before and after with a scoped counter active.
    const auto largeAllocationsWhile = [] (const std::function<void()>& run)
    {
        const KavrolScopedAllocCount counting;
        const auto before = kavrolLargeAllocCount();
        run();
        return kavrolLargeAllocCount() - before;
    };

    // PRESERVE is on before the load, so the load goes through the held re-stretch path.
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();
    const auto loadCopies = largeAllocationsWhile ([&]
    {
        ASSERT_TRUE (editor->loadFile (loop));
        ASSERT_TRUE (waitUntilLoaded (loop));
    });
    EXPECT_EQ (loadCopies, 0) << "load with PRESERVE on";
    EXPECT_GT (editor->renderRequestCounter, 0);
    EXPECT_NEAR (engine.currentBuffer.getNumSamples(), decoded.getNumSamples() * 120.0 / 160.0, decoded.getNumSamples() * 0.02);
    EXPECT_TRUE (sameAudio (engine.originalBuffer, decoded));

    // Switching off drops the original copy (0 samples). The switch below must rebuild it, so the
    // check is not passed by an earlier copy.
    setPlain ("pitchPreserve", 0.0f);
    editor->timerCallback();
    ASSERT_EQ (engine.originalBuffer.getNumSamples(), 0);
    // Starts slice 0 so the switch below re-stretches a sample that is playing.
    engine.triggerSlice (0, true);

    const auto renders = editor->renderRequestCounter;
    const auto switchCopies = largeAllocationsWhile ([&]
    {
        setPlain ("pitchPreserve", 1.0f);
        editor->timerCallback();
        // Waits up to 15 s for a new render to finish and loading to settle.
        ASSERT_TRUE (pumpUntil ([&] { return editor->renderRequestCounter > renders && isSettled(); }, 15000));
    });
    EXPECT_EQ (switchCopies, 0) << "PRESERVE turned on";
    EXPECT_NEAR (engine.currentBuffer.getNumSamples(), decoded.getNumSamples() * 120.0 / 160.0, decoded.getNumSamples() * 0.02);
    EXPECT_TRUE (sameAudio (engine.originalBuffer, decoded));
}

TEST_F (LoadingFixture, PreserveTurnedOffMidRenderPlaysTheOriginal)
{
    // A 6 s file keeps the render running long enough to be cancelled.
    const auto loop = writeWav ("long_120bpm.wav", 6.0, 3);
    const auto decoded = decode (loop);
    setPlain ("targetBPM", 175.0f);
    load (loop);

    setPlain ("pitchPreserve", 1.0f);
    ASSERT_TRUE (pumpUntil ([&] { return editor->isPitchPreserveRendering; }, 5000));
    // The tick that sees the switch off ends the render at once: the rendering flag is cleared and
    // the thread pointer is released.
    setPlain ("pitchPreserve", 0.0f);
    editor->timerCallback();
    EXPECT_FALSE (editor->isPitchPreserveRendering);
    EXPECT_EQ (editor->pitchPreserveThread, nullptr);

    // The text follows at the next tick.
    editor->timerCallback();
    EXPECT_EQ (editor->preserveButton.getButtonText(), "PRESERVE");
    // After 500 ms the decoded audio still plays and the engine is not pitch-preserved, so no late
    // render result was installed.
    pump (500);
    EXPECT_TRUE (sameAudio (processor->sliceEngine.currentBuffer, decoded));
    EXPECT_FALSE (processor->sliceEngine.pitchPreserved);
}

TEST_F (LoadingFixture, AStretchedLoadKeepsTheDecodedFileAsItsUnstretchedCopy)
{
    // A 100 BPM sample loaded first, whose stored slice data must keep its own tempo.
    const auto previous = writeWav ("prev_100bpm.wav", 0.5, 1);
    load (previous);
    const auto previousKey = editor->loadedContentKey;

    const auto loop = writeWav ("loop_120bpm.wav", 2.0, 4, 2);
    const auto decoded = decode (loop);
    const int n = decoded.getNumSamples();
    setPlain ("targetBPM", 175.0f);
    setPlain ("pitchPreserve", 1.0f);
    // Lets the switch's ticks and debounce pass before the load starts.
    pump (400);

    // Records the loaded-file history paths; only the new file may appear, once.
    LoadedFileHistory history (processor->valueTreeState.state);
    ASSERT_TRUE (editor->loadFile (loop));
    // Waits until the preload either ends or is held for its re-stretch; the next line requires it
    // to be held.
    ASSERT_TRUE (pumpUntil ([&] { return editor->heldPreloadResult != nullptr || ! editor->isPreloading; }));
    ASSERT_NE (editor->heldPreloadResult, nullptr);

    // Held for its re-stretch: the previous sample is still the one shown and saved.
    EXPECT_TRUE (editor->spinner.isVisible());
    EXPECT_TRUE (editor->isInstallingLoad);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 1e-3f);
    EXPECT_EQ (shownName(), "prev_100bpm.wav");

    ASSERT_TRUE (waitUntilLoaded (loop));
    // After install the history holds only the new path, and the tempo is 120. The buffer is
    // stretched to about n × 120 / 175, and the original buffer is the decoded file.
    EXPECT_EQ (history.paths, juce::StringArray ({ loop.getFullPathName() }));
    EXPECT_FALSE (editor->spinner.isVisible());
    EXPECT_NEAR (raw ("sourceBPM"), 120.0f, 1e-3f);
    auto& engine = processor->sliceEngine;
    EXPECT_NEAR (engine.currentBuffer.getNumSamples(), n * 120.0 / 175.0, n * 0.02);
    EXPECT_TRUE (sameAudio (engine.originalBuffer, decoded));

    // The install hold ends by itself, and the ticks after it start no second render.
    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isInstallingLoad; }, 5000));
    const auto renders = editor->renderRequestCounter;
    pump (600);
    EXPECT_EQ (editor->renderRequestCounter, renders);

    // The previous sample's slice data kept its own tempo.
    PersistedSliceData remembered;
    ASSERT_TRUE (SlicePersistence::loadSliceData (previousKey, remembered));
    EXPECT_NEAR ((double) remembered.parameterState.getProperty ("sourceBPM"), 100.0, 1e-3);

    // Switched off: the file as decoded plays.
    setPlain ("pitchPreserve", 0.0f);
    editor->timerCallback();
    EXPECT_TRUE (sameAudio (engine.currentBuffer, decoded));
}

TEST_F (LoadingFixture, PreserveTurnedOffWhileANewFileIsStretchedInstallsItAsDecoded)
{
    // Source 100 is set first, so the check below shows the held file's 120 is not applied while
    // it waits.
    setPlain ("sourceBPM", 100.0f);
    setPlain ("targetBPM", 175.0f);
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();

    const auto loop = writeWav ("loop_120bpm.wav", 6.0, 5, 2);
    ASSERT_TRUE (editor->loadFile (loop));
    ASSERT_TRUE (pumpUntil ([&] { return editor->heldPreloadResult != nullptr || ! editor->isPreloading; }));
    ASSERT_NE (editor->heldPreloadResult, nullptr);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 1e-3f);

    // The switch going off during the hold installs the held file as decoded in that same tick.
    // The spinner, hold, held result, thread and pending token are all cleared.
    setPlain ("pitchPreserve", 0.0f);
    editor->timerCallback();

    EXPECT_EQ (shownName(), "loop_120bpm.wav");
    EXPECT_TRUE (sameAudio (processor->sliceEngine.currentBuffer, decode (loop)));
    EXPECT_FALSE (editor->spinner.isVisible());
    EXPECT_FALSE (editor->isInstallingLoad);
    EXPECT_EQ (editor->heldPreloadResult, nullptr);
    EXPECT_EQ (editor->pitchPreserveThread, nullptr);
    EXPECT_EQ (editor->pendingPreloadToken, 0);
    EXPECT_NEAR (raw ("sourceBPM"), 120.0f, 1e-3f);

    // 300 ms later the length is still the decoded length, so no stretched result arrived late.
    pump (300);
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), decode (loop).getNumSamples());
}

TEST_F (LoadingFixture, ARenderOvertakenByANewerLoadIsNeverInstalled)
{
    setPlain ("targetBPM", 175.0f);
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();
    // Named at 175 to match the target, so it installs as decoded and the audio checks can compare
    // against decode(current).
    const auto current = writeWav ("current_175bpm.wav", 0.5, 9);

    // A load held for its re-stretch, whose result is already posted when a newer load
    // is asked for.
    {
        const auto held = writeWav ("held_120bpm.wav", 3.0, 6);
        LoadedFileHistory history (processor->valueTreeState.state);
        ASSERT_TRUE (editor->loadFile (held));
        ASSERT_TRUE (pumpUntil ([&] { return editor->heldPreloadResult != nullptr || ! editor->isPreloading; }));
        ASSERT_NE (editor->pitchPreserveThread, nullptr);
        // Busy-waits until the render thread has finished, so its result is already posted before
        // the newer load is asked for.
        while (editor->pitchPreserveThread->isThreadRunning())
            juce::Thread::sleep (1);

        ASSERT_TRUE (editor->loadFile (current));
        ASSERT_TRUE (waitUntilLoaded (current));
        pump (300);
        // The overtaken file never reaches the history, and the newer file's decoded audio is what
        // plays.
        EXPECT_FALSE (history.paths.contains (held.getFullPathName()));
        EXPECT_TRUE (sameAudio (processor->sliceEngine.currentBuffer, decode (current)));
    }

    // A re-stretch of the sample that was playing, finished as another sample goes in.
    {
        const auto playing = writeWav ("playing_120bpm.wav", 3.0, 8);
        load (playing);
        setPlain ("targetBPM", 160.0f);
        // The tempo change re-stretches the sample that is playing; the loop waits for that render
        // to finish.
        ASSERT_TRUE (pumpUntil ([&] { return editor->isPitchPreserveRendering; }, 5000));
        while (editor->pitchPreserveThread->isThreadRunning())
            juce::Thread::sleep (1);

        auto result = std::make_shared<PreloadResult>();
        result->success = true;
        result->audio = decode (current);
        // A hand-built result. requestId takes the next counter value so it counts as the newest
        // request.
        result->detectedBpm = 160.0;   // in tempo: installed at once
        result->slicePositions = { 0.0f, 0.5f, 1.0f };
        result->contentKey = SlicePersistence::computeContentKey (current);
        result->file = current;
        result->requestId = ++editor->preloadRequestCounter;
        editor->handlePreloadResult (result);
        ASSERT_EQ (editor->loadedFilePath, current.getFullPathName());

        // Looked at right after the render's posted result has been handled (a message
        // posted now comes after it), before a later re-stretch could mask anything.
        const auto expected = decode (current);
        bool looked = false, installedAsDecoded = false;
        juce::MessageManager::callAsync ([&]
        {
            installedAsDecoded = sameAudio (processor->sliceEngine.currentBuffer, expected);
            looked = true;
        });
        ASSERT_TRUE (pumpUntil ([&] { return looked; }));
        EXPECT_TRUE (installedAsDecoded);
    }
}
