#include "EditorLoadingTestSupport.h"
#include "app/Utf8DirectoryEntries.h"

#include "analysis/OnsetTestSignals.h"
#include "import/SlicePersistence.h"

#include <fstream>
#include <unistd.h>

using namespace editor_test;

namespace
{

bool isEvenGrid (const std::vector<float>& positions, int n)
{
    if ((int) positions.size() != n + 1)
        return false;
    for (int i = 0; i <= n; ++i)
        if (std::abs (positions[(size_t) i] - (float) i / (float) n) > 1.0e-5f)
            return false;
    return true;
}
} // namespace

//==============================================================================
TEST_F (LoadingFixture, DragAcceptsOnlySupportedFilesAndADropLoadsTheFirstLoadable)
{
    const auto notes = writeText ("notes.txt");
    const auto loop = writeWav ("loop.wav");
    const auto missing = samples.file ("missing.wav");

    struct Row { juce::StringArray paths; bool interested; };
    const Row rows[] = {
        { { samples.dir.getFullPathName() }, false },
        { { notes.getFullPathName() }, false },
        { { missing.getFullPathName() }, false },
        { { "relative/loop.wav" }, false },
        { {}, false },
        { { loop.getFullPathName() }, true },
        { { notes.getFullPathName(), loop.getFullPathName() }, true },
    };
    for (const auto& row : rows)
        EXPECT_EQ (editor->isInterestedInFileDrag (row.paths), row.interested) << row.paths.joinIntoString (",");

    editor->filesDropped ({ notes.getFullPathName(), loop.getFullPathName() }, 10, 10);
    EXPECT_TRUE (editor->isPreloading);
    EXPECT_TRUE (editor->spinner.isVisible());
    ASSERT_TRUE (waitUntilLoaded (loop));

    // The label shows the file's name, never its path; the processor knows the path.
    EXPECT_EQ (shownName(), "loop.wav");
    EXPECT_EQ (processor->loadedFilePath, loop.getFullPathName());
    EXPECT_EQ (editor->loadedContentKey, SlicePersistence::computeContentKey (loop));
    EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), decode (loop).getNumSamples());
    EXPECT_FALSE (editor->spinner.isVisible());
    EXPECT_EQ (editor->preloadThread, nullptr);
    EXPECT_TRUE (editor->prevButton.isEnabled());
    EXPECT_TRUE (editor->nextButton.isEnabled());

    // "numSlices" follows the slices the engine installed.
    EXPECT_EQ ((int) raw ("numSlices"), processor->sliceEngine.getNumSlices());
}

TEST_F (LoadingFixture, NothingLoadsWithoutASupportedFileOrOnceClosing)
{
    EXPECT_FALSE (editor->loadFile (juce::File()));
    EXPECT_FALSE (editor->loadFile (writeText ("notes.txt")));
    EXPECT_FALSE (editor->loadFile (samples.dir));
    EXPECT_EQ (editor->preloadRequestCounter, 0);
    EXPECT_FALSE (editor->prevButton.isEnabled());

    editor->isClosing = true;
    EXPECT_FALSE (editor->loadFile (writeWav ("loop.wav")));
    editor->isClosing = false;
}

TEST (EditorFileChooser, PatternsMatchInAnyLetterCase)
{
    const juce::WildcardFileFilter filter (KavrolAudioProcessorEditor::getFileChooserPatterns(), "*", "audio");
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory);

    // Both spellings of AIFF: OP-1 drum kits are ".aif" files.
    for (const char* name : { "loop.wav", "LOOP.WAV", "Loop.Wav", "beat.MP3", "kit.aiff", "take.FLAC", "pad.ogg",
                              "inst.XRNI", "kit.aif", "KIT.AIF", "KIT.AIFF" })
        EXPECT_TRUE (filter.isFileSuitable (dir.getChildFile (name))) << name;

    for (const char* name : { "notes.txt", "kit.aifc", "loop.wav.bak" })
        EXPECT_FALSE (filter.isFileSuitable (dir.getChildFile (name))) << name;
}

TEST_F (LoadingFixture, OfTwoQuickLoadsOnlyTheSecondIsInstalled)
{
    const auto first = writeWav ("first.wav", 2.0, 1);
    const auto second = writeWav ("second.wav", 0.5, 2);
    const auto third = writeWav ("third.wav", 0.3, 3);

    // Whether the first load is stopped while it runs, or its result is already waiting
    // in the message queue when the second is asked for, only the second goes in.
    for (const bool firstResultPosted : { false, true })
    {
        SCOPED_TRACE (firstResultPosted ? "first result already posted" : "first load stopped");
        LoadedFileHistory history (processor->valueTreeState.state);
        ASSERT_TRUE (editor->loadFile (first));

        if (firstResultPosted)
            while (editor->preloadThread != nullptr && editor->preloadThread->isThreadRunning())
                juce::Thread::sleep (1);

        ASSERT_TRUE (editor->loadFile (second));
        ASSERT_TRUE (waitUntilLoaded (second));
        pump (100);

        EXPECT_FALSE (history.paths.contains (first.getFullPathName()));
        EXPECT_EQ (shownName(), "second.wav");
        EXPECT_EQ (processor->sliceEngine.currentBuffer.getNumSamples(), decode (second).getNumSamples());

        // A third file in between, so that the next round starts from neither.
        load (third);
        pump (50);
    }
}

TEST_F (LoadingFixture, ACorruptFileLeavesThePlayingSampleAsItWas)
{
    const auto good = writeWav ("good.wav", 1.0);
    const auto corrupt = writeCorrupt ("corrupt.wav");
    load (good);

    auto& engine = processor->sliceEngine;
    engine.triggerSlice (1, false);
    ASSERT_TRUE (engine.isPlaying());
    const auto positions = engine.getSlicePositions();
    const int length = engine.currentBuffer.getNumSamples();

    LoadedFileHistory history (processor->valueTreeState.state);
    ASSERT_TRUE (editor->loadFile (corrupt));
    ASSERT_TRUE (waitUntilSettled());
    pump (50);

    EXPECT_TRUE (history.paths.isEmpty());
    EXPECT_EQ (shownName(), "good.wav");
    EXPECT_EQ (editor->loadedFilePath, good.getFullPathName());
    EXPECT_EQ (engine.currentBuffer.getNumSamples(), length);
    EXPECT_EQ (engine.getSlicePositions(), positions);
    EXPECT_TRUE (engine.isPlaying());
    EXPECT_FALSE (editor->spinner.isVisible());
    EXPECT_EQ (editor->preloadThread, nullptr);
}

//==============================================================================
TEST_F (LoadingFixture, FolderIsListedWithoutRegardToCaseAndSteppingWraps)
{
    const auto b = writeWav ("b.wav", 0.5, 1);
    const auto a = writeWav ("A.wav", 0.5, 2);
    const auto c = writeWav ("c.WAV", 0.5, 3);
    writeText ("d.txt");
    samples.dir.getChildFile ("sub.wav").createDirectory();

    EXPECT_TRUE (editor->scanFolderFiles().isEmpty());   // nothing loaded yet
    load (a);
    EXPECT_EQ (namesOf (editor->scanFolderFiles()), juce::StringArray ({ "A.wav", "b.wav", "c.WAV" }));

    struct Step { int step; const juce::File* expected; };
    const Step steps[] = { { 1, &b }, { 1, &c }, { 1, &a }, { -1, &c }, { -2, &a }, { 4, &b } };
    for (const auto& s : steps)
    {
        editor->stepFile (s.step);
        ASSERT_TRUE (waitUntilLoaded (*s.expected)) << s.step << " to " << s.expected->getFileName();
        EXPECT_EQ (shownName(), s.expected->getFileName());
        EXPECT_EQ ((int) editor->fileScrubSlider.getValue(), editor->scanFolderFiles().indexOf (*s.expected));
    }

    // A step by the folder's length, or by nothing, stays where it is.
    const auto requests = editor->preloadRequestCounter;
    editor->stepFile (3);
    editor->stepFile (0);
    EXPECT_EQ (editor->preloadRequestCounter, requests);

    // The buttons and the arrow steps are the same road.
    editor->prevButton.triggerClick();
    ASSERT_TRUE (waitUntilLoaded (a));
    editor->nextButton.triggerClick();
    ASSERT_TRUE (waitUntilLoaded (b));
}

// Names that are not UTF-8 (Latin-1 names, as older systems and archives leave them) are
// neither offered nor taken when dropped: listing them ran the framework's string code past
// its buffer, after every load and at every step. Names in UTF-8, accents and all, are
// listed as before.
TEST_F (LoadingFixture, NamesThatAreNotUtf8AreLeftOutOfTheFolder)
{
    const auto a = writeWav ("a.wav", 0.5, 1);
    const auto c = writeWav ("c.wav", 0.5, 3);
    const auto accented = writeWav (juce::String::fromUTF8 ("b voil\xc3\xa0.wav"), 0.5, 2);

    // Written and removed with the system's own calls: the framework's folder removal
    // would meet the names as well.
    struct Latin1Files
    {
        std::vector<std::string> paths;
        ~Latin1Files()
        {
            for (const auto& path : paths)
                ::unlink (path.c_str());
        }
    } latin1;

    juce::MemoryBlock audio;
    ASSERT_TRUE (c.loadFileAsData (audio));
    const auto folder = juce::File::addTrailingSeparator (samples.dir.getFullPathName()).toStdString();
    const std::string longTail (200, 'x');
    for (const auto& name : std::vector<std::string> { "b voil\xe0 break_140bpm.wav", "b \xc0 x.wav", "b \xf0x.wav",
                                                       "b \x80x.wav", "\xe0.wav", "b \xe0" + longTail + ".wav",
                                                       "b \xed\xa0\x80 surrogate.wav" })
    {
        latin1.paths.push_back (folder + name);
        std::ofstream out (latin1.paths.back(), std::ios::binary);
        out.write (static_cast<const char*> (audio.getData()), (std::streamsize) audio.getSize());
        ASSERT_TRUE (out.good()) << name;
    }

    load (a);
    juce::StringArray offered { "a.wav" };
    offered.add (accented.getFileName());
    offered.add ("c.wav");
    EXPECT_EQ (namesOf (editor->scanFolderFiles()), offered);
    {
        // As in a plug-in host, where the program's own filter of folder entries is absent.
        const Utf8DirectoryEntries::ScopedUnfiltered unfiltered;
        EXPECT_EQ (namesOf (SampleFolderListing::listFolder (samples.dir)->files), offered) << "without the program's filter";
    }

    struct Step { int step; const juce::File* expected; };
    for (const auto& s : { Step { 1, &accented }, Step { 1, &c }, Step { 1, &a }, Step { -1, &c } })
    {
        editor->stepFile (s.step);
        ASSERT_TRUE (waitUntilLoaded (*s.expected)) << s.step << " to " << s.expected->getFileName();
    }

    // Such a name dropped on the editor arrives as a string of its raw bytes (the drag
    // layer decodes the escapes byte by byte). One the framework's strings carry through
    // unchanged (an encoded surrogate) is not taken either: a state naming it could not
    // be read back.
    const auto& surrogate = latin1.paths.back();
    const auto dropped = juce::String::fromUTF8 (surrogate.data(), (int) surrogate.size());
    ASSERT_TRUE (juce::File (dropped).existsAsFile());
    EXPECT_FALSE (editor->isInterestedInFileDrag (juce::StringArray (dropped)));
    EXPECT_FALSE (editor->loadFile (juce::File (dropped)));
    EXPECT_EQ (editor->loadedFilePath, c.getFullPathName());
}

TEST_F (LoadingFixture, SteppingMovesPastFilesThatCannotBeDecoded)
{
    const auto a = writeWav ("a.wav", 0.5, 1);
    writeCorrupt ("b.wav");
    const auto c = writeWav ("c.wav", 0.5, 3);
    samples.file ("e.xrni").replaceWithText ("not an instrument");

    // Listed with the others, though it will not load.
    load (a);
    EXPECT_EQ (namesOf (editor->scanFolderFiles()), juce::StringArray ({ "a.wav", "b.wav", "c.wav", "e.xrni" }));

    editor->stepFile (1);
    ASSERT_TRUE (waitUntilLoaded (c));
    editor->stepFile (-1);
    ASSERT_TRUE (waitUntilLoaded (a));
    editor->stepFile (-1);   // e.xrni fails, and so on to c.wav
    ASSERT_TRUE (waitUntilLoaded (c));
    EXPECT_EQ (shownName(), "c.wav");
}

TEST_F (LoadingFixture, SteppingThroughAFolderOfUndecodableFilesEnds)
{
    const auto a = writeWav ("a.wav");
    writeCorrupt ("b.wav");
    writeCorrupt ("c.wav");
    writeCorrupt ("d.wav");
    load (a);

    const auto requests = editor->preloadRequestCounter;
    editor->stepFile (1);
    ASSERT_TRUE (pumpUntil ([&] { return isSettled() && editor->stepDirection == 0; }));
    pump (100);

    // b, c and d were each tried once; a.wav was not loaded again.
    EXPECT_EQ (editor->preloadRequestCounter, requests + 3);
    EXPECT_EQ (shownName(), "a.wav");
    EXPECT_EQ (editor->loadedFilePath, a.getFullPathName());
}

TEST_F (LoadingFixture, AOneFileFolderHasNothingToStepOrScrubTo)
{
    const auto only = writeWav ("only.wav");
    load (only);

    auto& scrub = editor->fileScrubSlider;
    EXPECT_FALSE (scrub.isEnabled());
    EXPECT_LT (scrub.getMinimum(), scrub.getMaximum());
    EXPECT_EQ (scrub.getValue(), 0.0);

    const auto requests = editor->preloadRequestCounter;
    editor->stepFile (1);
    editor->stepFile (-1);
    processor->postFileNavigatorRequest (1.0f);
    pump (150);
    EXPECT_EQ (editor->preloadRequestCounter, requests);

    // A second file makes the slider usable after the next install.
    const auto other = writeWav ("other.wav", 0.5, 2);
    load (other);
    EXPECT_TRUE (scrub.isEnabled());
    EXPECT_EQ (scrub.getMaximum(), 1.0);
    EXPECT_EQ (scrub.getValue(), 1.0);
}

TEST_F (LoadingFixture, ScrubbingLoadsOnlyWhereTheSliderComesToRest)
{
    juce::Array<juce::File> files;
    for (int i = 0; i < 10; ++i)
        files.add (writeWav ("f" + juce::String (i) + ".wav", 0.2, i + 1));
    load (files[0]);

    auto& scrub = editor->fileScrubSlider;
    ASSERT_EQ (scrub.getMaximum(), 9.0);

    LoadedFileHistory history (processor->valueTreeState.state);
    const auto requests = editor->preloadRequestCounter;
    for (int i = 0; i <= 9; ++i)
        scrub.setValue (i, juce::sendNotificationSync);

    ASSERT_TRUE (waitUntilLoaded (files[9]));
    pump (50);
    EXPECT_EQ (editor->preloadRequestCounter, requests + 1);
    EXPECT_EQ (history.paths, juce::StringArray ({ files[9].getFullPathName() }));

    // The editor's own update of the slider after the install loads nothing.
    EXPECT_EQ (scrub.getValue(), 9.0);
    pump (50);
    EXPECT_EQ (editor->preloadRequestCounter, requests + 1);
}

TEST_F (LoadingFixture, NavigatorRequestPicksTheFileAtItsPosition)
{
    juce::Array<juce::File> files;
    for (int i = 0; i < 5; ++i)
        files.add (writeWav ("n" + juce::String (i) + ".wav", 0.2, i + 1));
    load (files[0]);

    struct Row { float value; int index; };
    for (const auto row : { Row { 0.5f, 2 }, Row { 1.0f, 4 }, Row { 0.3f, 1 }, Row { 0.0f, 0 }, Row { 0.875f, 4 } })
    {
        SCOPED_TRACE (row.value);
        processor->postFileNavigatorRequest (row.value);
        ASSERT_TRUE (waitUntilLoaded (files[row.index]));
        EXPECT_FALSE (processor->fileNavigatorRequested.load());
    }
}

//==============================================================================
TEST_F (LoadingFixture, AutoRunsOneDetectionAtATime)
{
    // Without a sample there is nothing to detect.
    editor->autoButton.triggerClick();
    pump (30);
    EXPECT_EQ (editor->autoSliceThread, nullptr);
    EXPECT_FALSE (editor->isAutoSlicing);

    processor->sliceEngine.loadSample (makeHitsBuffer(), 44100.0);
    processor->sliceEngine.setEvenSlices (4);

    // Pressed now rather than through a posted click: a detection this short may post its
    // result while the message loop that delivers the click is still running, and that
    // pass would then take the result too.
    editor->autoButton.onClick();
    ASSERT_TRUE (editor->isAutoSlicing);
    auto* worker = editor->autoSliceThread.get();
    ASSERT_NE (worker, nullptr);
    EXPECT_FALSE (editor->autoButton.isEnabled());
    EXPECT_TRUE (editor->spinner.isVisible());

    editor->startAutoSlice();
    editor->autoButton.triggerClick();
    EXPECT_EQ (editor->autoSliceThread.get(), worker);

    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isAutoSlicing; }));
    EXPECT_EQ (editor->autoSliceMode, 1);
    EXPECT_TRUE (editor->autoButton.isEnabled());
    EXPECT_FALSE (editor->spinner.isVisible());
    EXPECT_EQ (editor->autoSliceThread, nullptr);

    auto& engine = processor->sliceEngine;
    EXPECT_FALSE (isEvenGrid (engine.getSlicePositions(), engine.getNumSlices()));
    EXPECT_EQ ((int) raw ("numSlices"), engine.getNumSlices());
    EXPECT_EQ (editor->waveform.getMarkers(), engine.getSlicePositions());
}

TEST_F (LoadingFixture, EvenChosenWhileOnsetsAreDetectedWins)
{
    auto& engine = processor->sliceEngine;
    engine.loadSample (makeHitsBuffer(), 44100.0);

    // Whether the detection is stopped while it runs, or its result already waits in the
    // message queue when EVEN is pressed, the newer choice stays.
    for (const bool resultPosted : { false, true })
    {
        SCOPED_TRACE (resultPosted ? "result already posted" : "detection running");
        engine.setEvenSlices (4);
        setPlain ("numSlices", 6.0f);
        editor->autoButton.onClick();
        ASSERT_TRUE (editor->isAutoSlicing);

        if (resultPosted)
            while (editor->autoSliceThread != nullptr && editor->autoSliceThread->isThreadRunning())
                juce::Thread::sleep (1);

        // The press handled now, before anything the detection posted.
        editor->evenButton.onClick();
        ASSERT_TRUE (pumpUntil ([&] { return ! editor->isAutoSlicing; }));
        pump (300);

        EXPECT_EQ (editor->autoSliceMode, 0);
        EXPECT_TRUE (isEvenGrid (engine.getSlicePositions(), 6));
        EXPECT_EQ ((int) raw ("numSlices"), 6);
        EXPECT_TRUE (editor->autoButton.isEnabled());
        EXPECT_FALSE (editor->spinner.isVisible());
    }
}

TEST_F (LoadingFixture, TheSpinnerTurnsOverTheButtonOfItsWork)
{
    const auto first = writeWav ("first.wav", 2.0, 1);
    const auto second = writeWav ("second.wav", 2.0, 2);
    load (first);

    // AUTO after a load: over AUTO.
    editor->startAutoSlice();
    ASSERT_TRUE (editor->isAutoSlicing);
    EXPECT_EQ (editor->spinner.getBounds(), editor->autoButton.getBounds());
    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isAutoSlicing; }));

    // A load, with the view switched meanwhile (twice, back to where it was): over LOAD.
    ASSERT_TRUE (editor->loadFile (second));
    for (int i = 0; i < 2; ++i)
    {
        editor->handleViewButtonClicked();
        ASSERT_TRUE (editor->isPreloading);
        EXPECT_EQ (editor->spinner.getBounds(), editor->loadButton.getBounds()) << i;
    }
    ASSERT_TRUE (waitUntilLoaded (second));
}

TEST_F (LoadingFixture, OnsetsFoundForASampleReplacedMeanwhileAreDropped)
{
    processor->sliceEngine.loadSample (makeHitsBuffer(), 44100.0);
    processor->sliceEngine.setEvenSlices (4);
    editor->startAutoSlice();
    ASSERT_TRUE (editor->isAutoSlicing);

    // Another sample is installed before the detection's result is handled.
    const auto other = writeWav ("other.wav", 1.0, 5);
    auto result = std::make_shared<PreloadResult>();
    result->success = true;
    result->audio = decode (other);
    result->slicePositions = { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f };
    result->contentKey = SlicePersistence::computeContentKey (other);
    result->file = other;
    result->requestId = ++editor->preloadRequestCounter;
    editor->handlePreloadResult (result);
    ASSERT_EQ (shownName(), "other.wav");

    ASSERT_TRUE (pumpUntil ([&] { return ! editor->isAutoSlicing; }));
    EXPECT_TRUE (isEvenGrid (processor->sliceEngine.getSlicePositions(), 4));
    EXPECT_TRUE (editor->autoButton.isEnabled());
}

TEST_F (LoadingFixture, EvenCutsEqualSlicesAndSavesThemShortlyAfter)
{
    const auto loop = writeWav ("loop.wav", 1.0);
    load (loop);

    editor->slicePersistence.saveNow();   // what the install scheduled
    setPlain ("numSlices", 12.0f);
    editor->autoSliceMode = 1;
    editor->evenButton.triggerClick();
    pump (20);

    auto& engine = processor->sliceEngine;
    EXPECT_EQ (editor->autoSliceMode, 0);
    EXPECT_TRUE (isEvenGrid (engine.getSlicePositions(), 12));
    EXPECT_TRUE (isEvenGrid (editor->waveform.getMarkers(), 12));
    EXPECT_EQ ((int) raw ("numSlices"), 12);

    // The forced save lands after its short delay (it may have landed already, if the
    // message loop above ran late); what it wrote is found again.
    const auto key = editor->loadedContentKey;
    PersistedSliceData data;
    ASSERT_TRUE (pumpUntil ([&]
    {
        data = {};
        return SlicePersistence::loadSliceData (key, data) && isEvenGrid (data.slicePositions, 12);
    }, 5000));
    EXPECT_TRUE (sandbox.sliceDir.getChildFile (key + ".xml").existsAsFile());
}

//==============================================================================
TEST_F (LoadingFixture, MarkerEditsKeepTheSliceCountAndWaitForAutoSlicing)
{
    const auto loop = writeWav ("loop.wav", 2.0);
    load (loop);
    setPlain ("numSlices", 4.0f);
    editor->sliceEvenly();

    auto& engine = processor->sliceEngine;
    editor->handleMarkerAdded (0.6f);
    EXPECT_EQ (engine.getNumSlices(), 5);
    EXPECT_EQ ((int) raw ("numSlices"), 5);
    EXPECT_EQ (editor->waveform.getMarkers(), engine.getSlicePositions());

    editor->handleMarkerRemoved (1);
    EXPECT_EQ (engine.getNumSlices(), 4);
    EXPECT_EQ ((int) raw ("numSlices"), 4);
    EXPECT_EQ (editor->waveform.getMarkers(), engine.getSlicePositions());

    // The first and last boundary stay.
    editor->handleMarkerRemoved (0);
    editor->handleMarkerRemoved (4);
    EXPECT_EQ (engine.getNumSlices(), 4);

    editor->handleMarkerMoved (2, 0.55f);
    EXPECT_FLOAT_EQ (engine.getSlicePosition (2), 0.55f);
    EXPECT_EQ (engine.getNumSlices(), 4);

    // While onsets are being detected, markers are neither added nor removed; moves go on.
    editor->isAutoSlicing = true;
    editor->handleMarkerAdded (0.3f);
    editor->handleMarkerRemoved (1);
    EXPECT_EQ (engine.getNumSlices(), 4);
    editor->handleMarkerMoved (2, 0.52f);
    EXPECT_FLOAT_EQ (engine.getSlicePosition (2), 0.52f);
    editor->isAutoSlicing = false;
}

TEST_F (LoadingFixture, EditsMadeJustBeforeAStepAreFoundWhenTheFileComesBack)
{
    const auto a = writeWav ("a.wav", 2.0, 1);
    const auto b = writeWav ("b.wav", 2.0, 2);
    load (a);
    setPlain ("numSlices", 4.0f);
    editor->sliceEvenly();

    // Moved and then stepped away from at once, before any save delay has passed.
    editor->handleMarkerMoved (2, 0.61f);
    setPlain ("playbackMode", 3.0f);
    const auto keyA = editor->loadedContentKey;
    editor->stepFile (1);
    ASSERT_TRUE (waitUntilLoaded (b));

    PersistedSliceData remembered;
    ASSERT_TRUE (SlicePersistence::loadSliceData (keyA, remembered));
    ASSERT_EQ (remembered.slicePositions.size(), 5u);
    EXPECT_FLOAT_EQ (remembered.slicePositions[2], 0.61f);
    EXPECT_EQ ((int) remembered.parameterState.getProperty ("playbackMode"), 3);

    editor->stepFile (-1);
    ASSERT_TRUE (waitUntilLoaded (a));
    EXPECT_FLOAT_EQ (processor->sliceEngine.getSlicePosition (2), 0.61f);
    EXPECT_EQ ((int) raw ("numSlices"), 4);
}

//==============================================================================
TEST_F (LoadingFixture, AFileRestoredWithTheStateIsShownOnce)
{
    const auto loop = writeWav ("restored.wav", 1.0);

    // A processor that loaded the file by itself, and a new editor on it.
    editor.reset();
    ASSERT_TRUE (processor->loadAudioFileIntoEngine (loop));
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);

    editor->scheduleLoadedFileDisplayRefresh();
    ASSERT_TRUE (pumpUntil ([&] { return editor->loadedFileDisplayed; }, 5000));
    EXPECT_EQ (shownName(), "restored.wav");
    EXPECT_EQ (editor->loadedFilePath, loop.getFullPathName());
    EXPECT_EQ (editor->loadedContentKey, SlicePersistence::computeContentKey (loop));
    EXPECT_EQ (editor->waveform.getMarkers(), processor->sliceEngine.getSlicePositions());
    EXPECT_TRUE (editor->nextButton.isEnabled());

    // Once shown, later requests change nothing.
    editor->loadedContentKey = "kept";
    editor->scheduleLoadedFileDisplayRefresh();
    pump (50);
    EXPECT_EQ (editor->loadedContentKey, "kept");
}

TEST_F (LoadingFixture, ARestoredFileThatIsGoneIsNotShown)
{
    const auto loop = writeWav ("gone.wav", 0.5);
    editor.reset();
    ASSERT_TRUE (processor->loadAudioFileIntoEngine (loop));
    ASSERT_TRUE (loop.deleteFile());
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);

    EXPECT_FALSE (editor->refreshLoadedFileDisplay());
    editor->scheduleLoadedFileDisplayRefresh();
    pump (50);
    EXPECT_FALSE (editor->loadedFileDisplayed);
    EXPECT_TRUE (shownName().isEmpty());
    EXPECT_FALSE (editor->nextButton.isEnabled());
}

// A sample's remembered tempo comes from its slice-data file: it decides whether the
// sample is held for a re-stretch as the sample's state will apply it, so a value that
// is no finite number leaves the detected tempo in charge.
TEST_F (LoadingFixture, RememberedTempoDecidesTheReStretchAsItWillBeApplied)
{
    const auto loop = writeWav ("loop.wav", 2.0, 3);
    setPlain ("targetBPM", 120.0f);
    setPlain ("pitchPreserve", 1.0f);
    editor->timerCallback();

    struct Case { const char* remembered; bool held; };
    for (const auto c : { Case { "1e999", false }, Case { "-1e999", false }, Case { "90", true } })
    {
        SCOPED_TRACE (c.remembered);
        juce::ValueTree state ("SampleState");
        state.setProperty ("sourceBPM", c.remembered, nullptr);

        auto result = std::make_shared<PreloadResult>();
        result->success = true;
        result->audio = decode (loop);
        result->sampleRate = 44100.0;
        result->detectedBpm = 120.0;   // the project's tempo
        result->slicePositions = { 0.0f, 0.5f, 1.0f };
        result->sliceState = state;
        result->contentKey = SlicePersistence::computeContentKey (loop);
        result->file = loop;
        result->requestId = ++editor->preloadRequestCounter;
        editor->handlePreloadResult (result);

        EXPECT_EQ (editor->heldPreloadResult != nullptr, c.held);
        EXPECT_EQ (editor->isPitchPreserveRendering, c.held);
        if (! c.held)
        {
            EXPECT_EQ (editor->loadedFilePath, loop.getFullPathName());
            EXPECT_NEAR (raw ("sourceBPM"), 120.0f, 1e-3f);
        }
    }
}

TEST_F (LoadingFixture, QuickStepsMoveOnFromTheFileStillLoading)
{
    const auto a = writeWav ("a.wav", 0.5, 1);
    const auto b = writeWav ("b.wav", 0.5, 2);
    const auto c = writeWav ("c.wav", 0.5, 3);
    const auto d = writeWav ("d.wav", 0.5, 4);
    // The folder's listing is trusted at once (it was not changed a moment ago).
    backdateFolder();
    load (a);

    // Steps pressed faster than a file loads (no message is handled between them) each go
    // on from the file asked for last, not again from the one still installed.
    struct Round { std::vector<int> steps; const juce::File* asked; };
    const Round rounds[] = {
        { { 1, 1 }, &c },
        { { 1, 1, 1 }, &b },      // from c: d, a, b
        { { -1, -1 }, &d },       // from b: a, d
    };

    for (const auto& round : rounds)
    {
        LoadedFileHistory history (processor->valueTreeState.state);
        for (const int step : round.steps)
        {
            editor->stepFile (step);
            ASSERT_TRUE (editor->isPreloading);
        }

        ASSERT_NE (editor->preloadThread, nullptr);
        EXPECT_EQ (editor->preloadThread->getFile(), *round.asked);
        ASSERT_TRUE (waitUntilLoaded (*round.asked));
        EXPECT_EQ (history.paths, juce::StringArray ({ round.asked->getFullPathName() }));
    }
}

// The loading thread made the buffer: installing it moves it into the engine, so the
// message thread copies none of the sample, whether it plays or not.
TEST_F (LoadingFixture, InstallingALoadCopiesNoneOfTheSample)
{
    const auto first = writeWav ("first.wav", 0.5, 1, 2);
    const auto next = writeWav ("next.wav", 0.5, 2, 2);
    load (first);
    auto& engine = processor->sliceEngine;

    for (const bool playing : { false, true })
    {
        SCOPED_TRACE (playing ? "playing" : "stopped");
        if (playing)
            engine.triggerSlice (0, true);
        else
            engine.stop();

        auto result = std::make_shared<PreloadResult>();
        result->success = true;
        result->audio = decode (next);
        result->sampleRate = 44100.0;
        result->slicePositions = { 0.0f, 0.5f, 1.0f };
        result->file = next;
        result->requestId = ++editor->preloadRequestCounter;
        const float* left = result->audio.getReadPointer (0);
        const float* right = result->audio.getReadPointer (1);
        const int length = result->audio.getNumSamples();

        editor->handlePreloadResult (result);

        EXPECT_EQ (editor->loadedFilePath, next.getFullPathName());
        ASSERT_EQ (engine.currentBuffer.getNumSamples(), length);
        EXPECT_EQ (engine.currentBuffer.getReadPointer (0), left);
        EXPECT_EQ (engine.currentBuffer.getReadPointer (1), right);
        // one copy of the sample: the unstretched sample is the playing one
        EXPECT_EQ (engine.originalBuffer.getNumSamples(), 0);
        EXPECT_EQ (&engine.getUnstretchedBuffer(), &engine.currentBuffer);
        EXPECT_EQ (engine.isPlaying(), playing);
    }
}

//==============================================================================
TEST_F (LoadingFixture, ClicksOnTheEditorsWaveformPlayAddAndRemoveSlices)
{
    // Two seconds of noise guess 120 BPM: with 4 slices a slice is 2 eighths long.
    const auto loop = writeWav ("loop.wav", 2.0);
    load (loop);
    setPlain ("numSlices", 4.0f);
    editor->sliceEvenly();
    editor->slicePersistence.saveNow();
    ASSERT_NEAR (raw ("sourceBPM"), 120.0f, 0.01f);
    ASSERT_FLOAT_EQ (raw ("sequencerStepDuration"), 2.0f);

    // A real window: the waveform gets its clicks through the editor's peer.
    editor->addToDesktop (0);
    editor->setVisible (true);
    auto* peer = editor->getPeer();
    ASSERT_NE (peer, nullptr);

    juce::int64 clock = juce::Time::getMillisecondCounter();
    auto press = [&] (float position, juce::ModifierKeys button)
    {
        const auto& bounds = editor->waveform.getBounds();
        const juce::Point<float> at ((float) bounds.getX() + position * (float) bounds.getWidth(),
                                     (float) bounds.getCentreY());
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, button,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                clock += 10);
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                clock += 10);
    };
    const juce::ModifierKeys left (juce::ModifierKeys::leftButtonModifier);
    const juce::ModifierKeys right (juce::ModifierKeys::rightButtonModifier);

    auto& engine = processor->sliceEngine;
    const auto key = editor->loadedContentKey;
    auto savedBoundaries = [&key]
    {
        PersistedSliceData data;
        SlicePersistence::loadSliceData (key, data);
        return data.slicePositions.size();
    };

    // A click inside the third slice plays it.
    press (0.6f, left);
    pump (20);
    EXPECT_TRUE (engine.isPlaying());
    EXPECT_EQ (engine.getPlayheadInfo().slice, 2);
    engine.stop();
    clock += 1000;   // the next press is no second click

    // A right-click between boundaries adds one: five slices of 1.5 eighths.
    press (0.375f, right);
    pump (20);
    EXPECT_EQ (engine.getNumSlices(), 5);
    EXPECT_EQ ((int) raw ("numSlices"), 5);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 1.5f);
    EXPECT_EQ (editor->waveform.getMarkers(), engine.getSlicePositions());
    EXPECT_TRUE (pumpUntil ([&] { return savedBoundaries() == 6; }));
    clock += 1000;

    // A double-click on it removes it again.
    press (0.375f, left);
    press (0.375f, left);
    pump (20);
    EXPECT_EQ (engine.getNumSlices(), 4);
    EXPECT_EQ ((int) raw ("numSlices"), 4);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 2.0f);
    EXPECT_TRUE (pumpUntil ([&] { return savedBoundaries() == 5; }));
}

// A loop's step duration is the one it last had, whichever way it comes back: a restart
// restores it with the saved state, and a load through the window (of the same loop under
// another name, so the same slice data) applies the remembered one. It is worked out from
// the loop only when nothing is remembered, as on the first load below.
TEST_F (LoadingFixture, ALoopKeepsItsStepDurationThroughARestartAndALoadOfACopy)
{
    // Two seconds of noise guess 120 BPM: in 4 slices a slice is 2 eighths long.
    const auto loop = writeWav ("loop.wav", 2.0);
    load (loop);
    setPlain ("numSlices", 4.0f);
    editor->sliceEvenly();
    ASSERT_FLOAT_EQ (raw ("sequencerStepDuration"), 2.0f);

    // The user's own step duration for it, which the active preset takes up as well.
    setPlain ("sequencerStepDuration", 1.0f);
    const auto presetStep = [this]
    {
        const auto slot = processor->getPresetSlot (processor->getActivePreset());
        return slot.has_value() ? (double) slot->parameters.getChildWithProperty ("id", "sequencerStepDuration")["actualValue"]
                                : -1.0;
    };
    ASSERT_TRUE (pumpUntil ([&] { return presetStep() == 1.0; })) << presetStep();
    editor->persistLoadedSampleState (true);
    const auto key = editor->loadedContentKey;
    auto remembered = [&key]
    {
        PersistedSliceData data;
        SlicePersistence::loadSliceData (key, data);
        return data.parameterState.getProperty ("sequencerStepDuration", -1.0).toString().getDoubleValue();
    };
    ASSERT_DOUBLE_EQ (remembered(), 1.0);

    // A restart: the state comes back before the window opens.
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    editor.reset();
    pump (20);
    processor = std::make_unique<KavrolAudioProcessor>();
    processor->prepareToPlay (44100.0, 512);
    processor->setStateInformation (state.getData(), (int) state.getSize());
    editor = std::make_unique<KavrolAudioProcessorEditor> (*processor);
    pump (300);
    ASSERT_EQ (editor->loadedContentKey, key);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 1.0f);

    // The same loop under another name, through the window.
    const auto copy = samples.file ("copy of loop.wav");
    ASSERT_TRUE (loop.copyFileTo (copy));
    load (copy);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 1.0f);
    editor->slicePersistence.saveNow();
    EXPECT_DOUBLE_EQ (remembered(), 1.0);

    // A loop with nothing remembered gets the one worked out from it.
    load (writeWav ("other.wav", 2.0, 7));
    const auto workedOut = editor->computeStepDurationFromSample();
    ASSERT_TRUE (workedOut.has_value());
    ASSERT_NE (*workedOut, 1.0);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), (float) *workedOut);
}
