/*
 * Tests the editor's settings file and the slice data it keeps for each sample. The fixture opens
 * the editor late, so each test can first place a settings file in the sandbox: a valid one, none,
 * a damaged one or a pipe. It also writes noise WAVs and can make the editor adopt one as its
 * loaded sample. Settings tests then check the preset slots, the tooltip delay and what is saved
 * back. Slice-data tests drive saveSliceState and SlicePersistence and read the stored state back
 * by content key, using a fresh, prepared processor wherever earlier state must not carry over.
 */
#include "EditorTestFixture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>
#include <sys/stat.h>

#include "processor/PresetStore.h"
#include "LogCapture.h"

using namespace editor_test;

namespace
{
// Adds helpers for the settings XML and test samples on top of the fixture whose editor opens only
// when a test calls openEditor.
struct SettingsEditorFixture : LateEditorFixture
{
    // Where the framework puts the settings file on Linux: a folder named after the
    // application in the home folder.
    juce::File settingsFile() const
    {
        // Every read and write in these tests goes through this one path under the sandbox root,
        // so nothing touches a real home folder.
        return sandbox.root.getChildFile ("home").getChildFile ("KAVROL").getChildFile ("KAVROL.settings");
    }

    // Writes one VALUE element per key, with name and val attributes under a PROPERTIES root,
    // which is the layout readSetting parses back.
    void writeSettings (const juce::StringPairArray& values) const
    {
        juce::XmlElement doc ("PROPERTIES");
        for (const auto& key : values.getAllKeys())
        {
            auto* e = doc.createNewChildElement ("VALUE");
            e->setAttribute ("name", key);
            e->setAttribute ("val", values[key]);
        }
        // writeTo cannot create folders, so the parent is made first. ASSERT_TRUE inside this void
        // helper only returns from the helper, not from the calling test.
        settingsFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (doc.writeTo (settingsFile()));
    }

    // Returns markers that no real setting holds: one when the file is absent or unparsable, one
    // when no VALUE has the name. The first VALUE with a matching name wins.
    juce::String readSetting (const juce::String& key) const
    {
        auto doc = juce::parseXML (settingsFile());
        if (doc == nullptr)
            return "<no file>";
        for (auto* e : doc->getChildWithTagNameIterator ("VALUE"))
            if (e->getStringAttribute ("name") == key)
                return e->getStringAttribute ("val");
        return "<no key>";
    }

    // A short mono WAV of noise, unique per seed.
    juce::File writeWav (const juce::String& name, int seed) const
    {
        // createOutputStream appends to an existing file, so the old file is deleted first;
        // otherwise a second call with the same name would leave a longer file.
        auto file = sandbox.root.getChildFile ("samples").getChildFile (name);
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        // 22050 samples at 44.1 kHz is half a second. The values lie in [-0.25, 0.25), because
        // nextFloat gives [0, 1), which is scaled by 0.5 and shifted down by 0.25.
        juce::AudioBuffer<float> audio (1, 22050);
        // A fixed seed gives the same bytes each time, so equal seeds give equal content keys and
        // different seeds give different keys.
        juce::Random random (seed);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (0, i, random.nextFloat() * 0.5f - 0.25f);

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
        // When a writer is created it takes ownership of the stream, so the unique_ptr must give
        // it up or the stream would be deleted twice. If no writer is made, the unique_ptr deletes
        // the stream.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        if (writer != nullptr)
        {
            stream.release();
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        }
        return file;
    }

    // Makes the editor treat the file as its loaded sample, as the install path does.
    void adoptSample (const juce::File& file) const
    {
        // Sets the path and content key directly without loading anything into the engine, so only
        // the editor's per-sample bookkeeping changes.
        editor->loadedFilePath = file.getFullPathName();
        editor->loadedContentKey = SlicePersistence::computeContentKey (file);
    }
};
} // namespace

//==============================================================================
TEST_F (SettingsEditorFixture, AFreshHomeGetsTheSettingsFileWithDefaults)
{
    // The test needs a home with no settings file, so the one the editor writes is the only one
    // there.
    ASSERT_FALSE (settingsFile().exists());
    openEditor();

    // The file may be written after construction returns, so the test waits for it (up to 10 s)
    // rather than checking at once.
    ASSERT_TRUE (pumpUntil ([this] { return settingsFile().existsAsFile(); }, 10000));
    EXPECT_EQ (readSetting ("disableTooltips"), "0");
    EXPECT_EQ (readSetting ("activePreset"), "1");
    EXPECT_EQ (readSetting ("activeCCPreset"), "1");
    const auto positionsText = readSetting ("slicePositions");
    EXPECT_EQ (positionsText, editor->getSlicePositionsText());
    // The positions are slice boundaries, so n slices give n + 1 comma-separated tokens.
    EXPECT_EQ (juce::StringArray::fromTokens (positionsText, ",", {}).size(), processor->sliceEngine.numSlices + 1);
    EXPECT_EQ (editor->tooltipDelayMs, 700);

    // All sixteen slots were filled.
    for (int slot = 1; slot <= 8; ++slot)
    {
        EXPECT_TRUE (processor->getPresetSlot (slot).has_value()) << slot;
        EXPECT_TRUE (processor->getCCPresetSlot (slot).has_value()) << slot;
    }
}

TEST_F (SettingsEditorFixture, SlotNumbersInTheFileAreClamped)
{
    struct Row { const char* preset; const char* ccPreset; int expectedPreset, expectedCC; };
    // "12" is clamped to 8 and "0" to 1. "3" and "5" pass unchanged. "-4" becomes 1, and a
    // 20-digit number far beyond int range becomes 8.
    const Row rows[] = { { "12", "0", 8, 1 }, { "3", "5", 3, 5 }, { "-4", "99999999999999999999", 1, 8 } };

    for (const auto& row : rows)
    {
        // The editor is destroyed and posted calls are run before the processor is replaced, so
        // the editor never outlives the processor it refers to. A fresh processor keeps one row's
        // presets from winning over the next row's file.
        editor.reset();
        pump (20);
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (44100.0, 512);

        juce::StringPairArray values;
        values.set ("activePreset", row.preset);
        values.set ("activeCCPreset", row.ccPreset);
        writeSettings (values);

        openEditor();
        // The slot is checked in the editor, the options dialog and the processor, so all three
        // must agree.
        EXPECT_EQ (editor->activePreset, row.expectedPreset) << row.preset;
        EXPECT_EQ (editor->optionsDialog.getActivePresetSlot(), row.expectedPreset) << row.preset;
        EXPECT_EQ (editor->activeCCPreset, row.expectedCC) << row.ccPreset;
        EXPECT_EQ (editor->optionsDialog.getActiveCCPresetSlot(), row.expectedCC) << row.ccPreset;
        EXPECT_EQ (processor->getActivePreset(), row.expectedPreset);
    }
}

TEST_F (SettingsEditorFixture, TheTooltipSwitchSetsTheDelayAndIsSaved)
{
    openEditor();
    EXPECT_FALSE (editor->optionsDialog.getDisableTooltips());
    EXPECT_EQ (editor->tooltipDelayMs, 700);

    // onSettingsChanged is called by hand after each switch, and the delay and the file are
    // checked after that call.
    editor->optionsDialog.setDisableTooltips (true);
    editor->optionsDialog.onSettingsChanged();
    EXPECT_EQ (editor->tooltipDelayMs, 999999999);
    EXPECT_EQ (readSetting ("disableTooltips"), "1");

    editor->optionsDialog.setDisableTooltips (false);
    editor->optionsDialog.onSettingsChanged();
    EXPECT_EQ (editor->tooltipDelayMs, 700);
    EXPECT_EQ (readSetting ("disableTooltips"), "0");

    // With the switch stored in the active slot, reopening keeps it.
    editor->optionsDialog.setDisableTooltips (true);
    editor->optionsDialog.onSettingsChanged();
    // This reopens on the same processor, so the setting must survive through the stored active
    // slot rather than through the editor object.
    editor.reset();
    pump (20);
    openEditor();
    EXPECT_TRUE (editor->optionsDialog.getDisableTooltips());
    EXPECT_EQ (editor->tooltipDelayMs, 999999999);
}

TEST_F (SettingsEditorFixture, InstancePresetsOfTheProcessorWinOverTheFile)
{
    // The processor's numbers (3 and 4) differ from the file's (6 and 7), so which source won
    // shows in every check below.
    processor->ensureAllPresetSlots (processor->createRestoreDefaultPreset(), {});
    processor->setActivePreset (3);
    processor->setActiveCCPreset (4);

    juce::StringPairArray values;
    values.set ("activePreset", "6");
    values.set ("activeCCPreset", "7");
    writeSettings (values);

    openEditor();
    EXPECT_EQ (editor->activePreset, 3);
    EXPECT_EQ (editor->activeCCPreset, 4);
    EXPECT_EQ (editor->optionsDialog.getActivePresetSlot(), 3);
    EXPECT_EQ (editor->optionsDialog.getActiveCCPresetSlot(), 4);

    // The file learns the processor's numbers at the next save.
    editor->optionsDialog.onSettingsChanged();
    // The values saved are the processor's, not the 6 and 7 the file held before.
    EXPECT_EQ (readSetting ("activePreset"), "3");
    EXPECT_EQ (readSetting ("activeCCPreset"), "4");
}

TEST_F (SettingsEditorFixture, ADamagedSettingsFileGivesTheDefaultsAndIsKeptAside)
{
    // This opening is left unclosed on purpose. Each case appends to it, and its activePreset of 4
    // must not survive, because the checks expect 1.
    const auto start = juce::String ("<PROPERTIES><VALUE name=\"activePreset\" val=\"4\"/>");
    const auto manyValues = [] (int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "<VALUE name=\"v" + std::to_string (i) + "\" val=\"1\"/>";
        return juce::String (text);
    };

    // Nesting the framework's parser would recurse through, a pipe a read would block on
    // for ever, text before a nested element, which the framework's one-line writer
    // (used by its settings reader) crashes on, and more values than the framework's
    // reader (which looks each up among those before it) gets through in good time.
    const struct { const char* what; juce::String text; } cases[] = {
        { "deep nesting", start + juce::String::repeatedString ("<a>", 100000) },
        { "pipe", {} },
        { "text before a nested element", start + "<VALUE name=\"x\"><A>t<B><C/></B></A></VALUE></PROPERTIES>" },
        { "many values", start + manyValues (30000) + "</PROPERTIES>" },
    };

    for (auto& c : cases)
    {
        editor.reset();
        pump (20);
        processor = std::make_unique<KavrolAudioProcessor>();
        processor->prepareToPlay (44100.0, 512);

        const auto folder = settingsFile().getParentDirectory();
        // The folder is emptied for each case, so a file set aside by an earlier case cannot make
        // the count below 2.
        folder.deleteRecursively();
        folder.createDirectory();
        // Empty text marks the pipe case: mkfifo puts a named pipe with mode 0600 at the settings
        // path, and with no writer a read would block.
        if (c.text.isEmpty())
            ASSERT_EQ (::mkfifo (settingsFile().getFullPathName().toRawUTF8(), 0600), 0);
        else
            ASSERT_TRUE (settingsFile().replaceWithText (c.text));

        LogCapture log;
        openEditor();
        // The defaults expected are slot 1 with tooltips enabled.
        EXPECT_EQ (editor->activePreset, 1) << c.what;
        EXPECT_FALSE (editor->optionsDialog.getDisableTooltips()) << c.what;

        // A save must write a fresh file with the defaults beside the file set aside.
        editor->optionsDialog.onSettingsChanged();
        EXPECT_EQ (readSetting ("activePreset"), "1") << c.what;

        // The damaged file is kept beside the new one, as it was, and one line says so.
        const auto kept = folder.findChildFiles (juce::File::findFilesAndDirectories, false, "KAVROL.settings.unreadable-*");
        ASSERT_EQ (kept.size(), 1) << c.what;
        // The pipe's content is not compared, because reading it would block.
        if (c.text.isNotEmpty())
        {
            EXPECT_EQ (kept[0].loadFileAsString(), c.text) << c.what;
        }
        // Exactly one log line names the kept file's full path, not zero and not one per attempt.
        EXPECT_EQ (log.count (kept[0].getFullPathName()), 1) << c.what;
    }
}

TEST_F (SettingsEditorFixture, StartUpTakesTheProcessorsLoadedFile)
{
    const auto file = writeWav ("a.wav", 1);
    // The processor loads the file before any editor exists, so the editor can only learn the path
    // and key from the processor when it is built.
    ASSERT_TRUE (processor->loadAudioFileIntoEngine (file));
    ASSERT_TRUE (processor->loadedFilePath.isNotEmpty());

    openEditor();
    EXPECT_EQ (editor->loadedFilePath, file.getFullPathName());
    EXPECT_EQ (editor->loadedContentKey, SlicePersistence::computeContentKey (file));
}

//==============================================================================
TEST_F (SettingsEditorFixture, PerSampleStateIsRememberedWithTheSample)
{
    openEditor();
    const auto a = writeWav ("a.wav", 1);
    adoptSample (a);
    ASSERT_TRUE (editor->loadedContentKey.isNotEmpty());

    // Typed into SAMPLE BPM while stopped: written about a second later.
    editor->sampleBpmValueLabel.showEditor();
    auto* text = editor->sampleBpmValueLabel.getCurrentTextEditor();
    ASSERT_NE (text, nullptr);
    text->setText ("100", false);
    // The return key commits the typed text, and the label then leaves edit mode.
    text->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    // This wait is bounded at 2 s and its result is not asserted; the tempo check that follows
    // shows whether the edit took.
    pumpUntil ([this] { return ! editor->sampleBpmValueLabel.isBeingEdited(); }, 2000);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);

    PersistedSliceData data;
    ASSERT_TRUE (pumpUntil ([&]
    {
        // data is cleared on every poll, so a load from an earlier poll that lacked sourceBPM
        // cannot leak into the check.
        data = {};
        return SlicePersistence::loadSliceData (editor->loadedContentKey, data)
            && data.parameterState.hasProperty ("sourceBPM");
    }, 10000));
    EXPECT_EQ (data.parameterState.getType().toString(), "SampleState");
    EXPECT_NEAR (data.parameterState["sourceBPM"].toString().getDoubleValue(), 100.0, 1e-6);
    // Slices stay even unless auto mode is chosen, so the stored mode is "even".
    EXPECT_EQ (data.parameterState["sliceMode"].toString(), "even");
    EXPECT_EQ ((int) data.slicePositions.size(), processor->sliceEngine.numSlices + 1);

    // Another sample with its own tempo, then back: the remembered state comes back.
    const auto b = writeWav ("b.wav", 2);
    adoptSample (b);
    // b gets a tempo of its own, and settle lets the tree catch up and posted calls run, so a's
    // 100 must come from a's own stored state.
    setPlain ("sourceBPM", 140.0f);
    settle();
    adoptSample (a);
    PersistedSliceData again;
    ASSERT_TRUE (SlicePersistence::loadSliceData (editor->loadedContentKey, again));
    editor->applySampleState (again.parameterState);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);
    // The flag must not stay set after applying, or later changes would not be captured.
    EXPECT_FALSE (editor->suppressPresetCapture);
}

TEST_F (SettingsEditorFixture, ApplyingASampleStateSetsOnlyWhatItHolds)
{
    openEditor();
    setPlain ("sourceBPM", 120.0f);
    setPlain ("numSlices", 16.0f);
    setPlain ("playbackMode", 2.0f);
    editor->autoSliceMode = 0;

    juce::ValueTree onlyTempo ("SampleState");
    onlyTempo.setProperty ("sourceBPM", 90.0, nullptr);
    // Holding only sourceBPM, the tree changes only the tempo; slices, playback mode and auto mode
    // keep the values set above.
    editor->applySampleState (onlyTempo);
    EXPECT_NEAR (raw ("sourceBPM"), 90.0f, 0.01f);
    EXPECT_FLOAT_EQ (raw ("numSlices"), 16.0f);
    EXPECT_FLOAT_EQ (raw ("playbackMode"), 2.0f);
    EXPECT_EQ (editor->autoSliceMode, 0);

    // A tree of a different type still has its numSlices applied, and the tempo from the previous
    // apply is left alone.
    juce::ValueTree kit ("OP1State");
    kit.setProperty ("numSlices", 24, nullptr);
    editor->applySampleState (kit);
    EXPECT_FLOAT_EQ (raw ("numSlices"), 24.0f);
    EXPECT_NEAR (raw ("sourceBPM"), 90.0f, 0.01f);

    // Text as a slice-data file holds it; out of range ends at the range's edge.
    juce::ValueTree stored ("SampleState");
    // Values are stored as text, as a slice-data file holds them. "200" exceeds the range and is
    // expected to end at its edge of 128.
    stored.setProperty ("numSlices", "200", nullptr);
    stored.setProperty ("pitchPreserve", "1", nullptr);
    stored.setProperty ("sequencerStepDuration", "0.5", nullptr);
    // "AUTO" in capitals still selects auto mode (1), while an unknown word like "whatever" turns
    // it off (0).
    stored.setProperty ("sliceMode", "AUTO", nullptr);
    editor->applySampleState (stored);
    EXPECT_FLOAT_EQ (raw ("numSlices"), 128.0f);
    EXPECT_FLOAT_EQ (raw ("pitchPreserve"), 1.0f);
    EXPECT_FLOAT_EQ (raw ("sequencerStepDuration"), 0.5f);
    EXPECT_EQ (editor->autoSliceMode, 1);

    stored.setProperty ("sliceMode", "whatever", nullptr);
    editor->applySampleState (stored);
    EXPECT_EQ (editor->autoSliceMode, 0);

    // Round trip through the capture.
    const auto captured = editor->captureSampleState();
    EXPECT_DOUBLE_EQ ((double) captured["numSlices"], 128.0);
    EXPECT_TRUE ((bool) captured["pitchPreserve"]);
    EXPECT_EQ (captured["sliceMode"].toString(), "even");
}

TEST_F (SettingsEditorFixture, SliceSavesAreDebouncedByCause)
{
    openEditor();
    const auto a = writeWav ("a.wav", 1);

    // Nothing is scheduled without a sample, nor while the editor writes state itself.
    editor->saveSliceState (true);
    EXPECT_FALSE (editor->slicePersistence.isSavePending());
    adoptSample (a);
    {
        const juce::ScopedValueSetter<bool> guard (editor->suppressPresetCapture, true);
        editor->saveSliceState (true);
    }
    EXPECT_FALSE (editor->slicePersistence.isSavePending());

    struct Row { bool forced, playing; int expectedMs; };
    // A forced request waits 100 ms whether playing or not. An unforced one waits 1000 ms when
    // stopped and 5000 ms when playing.
    for (const auto& row : { Row { true, false, 100 }, Row { false, false, 1000 }, Row { false, true, 5000 },
                             Row { true, true, 100 } })
    {
        // Each row starts with nothing pending, so the debounce read back comes only from this
        // row's request.
        editor->slicePersistence.saveNow();
        // exclusive wraps the write to playing.
        processor->sliceEngine.exclusive ([&] { processor->sliceEngine.playing = row.playing; });   // published as playing
        editor->saveSliceState (row.forced);
        EXPECT_EQ (editor->slicePersistence.getDebounceMs(), row.expectedMs) << row.forced << row.playing;
    }
    processor->sliceEngine.exclusive ([&] { processor->sliceEngine.playing = false; });   // published as playing
    editor->slicePersistence.saveNow();

    // Three requests in a row give one write.
    int writes = 0;
    editor->slicePersistence.onSaveComplete = [&writes] { ++writes; };
    // Three forced requests inside the 100 ms window must collapse to one write. The extra 500 ms
    // gives any second write time to show.
    for (int i = 0; i < 3; ++i)
        editor->saveSliceState (true);
    ASSERT_TRUE (pumpUntil ([&writes] { return writes > 0; }, 5000));
    pump (500);
    EXPECT_EQ (writes, 1);

    // A save pending for one sample is written before the next sample's is scheduled.
    const auto b = writeWav ("b.wav", 2);
    const auto keyA = editor->loadedContentKey;
    // a's file is deleted, then an unforced request (1 s) is made, so a's state is pending but not
    // yet on disk.
    SlicePersistence::getSliceFile (keyA).deleteFile();
    editor->saveSliceState (false);
    ASSERT_FALSE (SlicePersistence::getSliceFile (keyA).existsAsFile());
    adoptSample (b);
    // Scheduling for b must first write a's pending state, so a's file exists at once without
    // pumping.
    editor->saveSliceState (false);
    EXPECT_TRUE (SlicePersistence::getSliceFile (keyA).existsAsFile());
    editor->slicePersistence.onSaveComplete = nullptr;
}

TEST_F (SettingsEditorFixture, AStreamOfChangesWhilePlayingStillWritesWithinTheBound)
{
    openEditor();
    adoptSample (writeWav ("a.wav", 3));
    // While playing, each request waits 5 s, and each new change restarts that wait.
    processor->sliceEngine.exclusive ([&] { processor->sliceEngine.playing = true; });   // published as playing

    int writes = 0;
    editor->slicePersistence.onSaveComplete = [&writes] { ++writes; };

    // Changes every 100 ms, as BREAK's switch flips may come; each restarts the 5 s wait.
    // The first request must still be written within 5 s; the stream runs far longer.
    const auto start = juce::Time::getMillisecondCounter();
    bool on = false;
    // The loop stops at the first write or after 15 s, three times the bound, so a save postponed
    // for ever fails EXPECT_GT.
    while (writes == 0 && juce::Time::getMillisecondCounter() - start < 15000)
    {
        on = ! on;
        setPlain ("reverse", on ? 1.0f : 0.0f);
        pump (100);
    }

    processor->sliceEngine.exclusive ([&] { processor->sliceEngine.playing = false; });   // published as playing
    editor->slicePersistence.onSaveComplete = nullptr;
    EXPECT_GT (writes, 0);
}

//==============================================================================
TEST_F (SettingsEditorFixture, ARestartKeepsTheSamplesTempoAndSliceModeAndSavesThemUnchanged)
{
    // The name guesses 126 BPM; the user set 100 and sliced at the onsets.
    const auto file = writeWav ("loop_126bpm.wav", 4);
    // Five boundaries make four slices, matching the numSlices of 4 stored below.
    const std::vector<float> onsets { 0.0f, 0.13f, 0.4f, 0.77f, 1.0f };
    const auto key = SlicePersistence::computeContentKey (file);
    {
        juce::ValueTree sampleState ("SampleState");
        sampleState.setProperty ("sourceBPM", 100.0, nullptr);
        sampleState.setProperty ("numSlices", 4.0, nullptr);
        sampleState.setProperty ("sliceMode", "auto", nullptr);
        // A separate SlicePersistence stores this sample's state before any processor or editor
        // sees the file, and saveNow writes it at once.
        SlicePersistence persistence;
        persistence.scheduleSave (key, onsets, sampleState, juce::ValueTree());
        ASSERT_TRUE (persistence.saveNow());
    }

    juce::MemoryBlock block;
    {
        // A separate processor produces the saved state block, as a host would keep it between
        // sessions.
        KavrolAudioProcessor before;
        ASSERT_TRUE (before.loadAudioFileIntoEngine (file));
        auto& tempo = *before.valueTreeState.getParameter ("sourceBPM");
        tempo.setValueNotifyingHost (tempo.convertTo0to1 (100.0f));
        before.installSlicePositions (onsets);
        before.getStateInformation (block);
    }

    // The restart: the state comes back before the window opens.
    processor->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);

    openEditor();
    // The sample is read off the message thread and shown when it arrives.
    ASSERT_TRUE (pumpUntil ([&] { return ! processor->isRestoringSample() && editor->loadedContentKey.isNotEmpty(); }));
    EXPECT_EQ (editor->loadedContentKey, key);
    // The stored "auto" must set auto mode, not fall back to even slices.
    EXPECT_EQ (editor->autoSliceMode, 1);
    EXPECT_NEAR (raw ("sourceBPM"), 100.0f, 0.01f);

    // What the window writes for the sample is what was there.
    editor->saveSliceState (true);
    editor->slicePersistence.saveNow();
    PersistedSliceData data;
    ASSERT_TRUE (SlicePersistence::loadSliceData (key, data));
    EXPECT_NEAR (data.parameterState["sourceBPM"].toString().getDoubleValue(), 100.0, 1e-6);
    EXPECT_EQ (data.parameterState["sliceMode"].toString(), "auto");
    ASSERT_EQ (data.slicePositions.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR (data.slicePositions[i], onsets[i], 1e-6f) << i;
}

TEST_F (SettingsEditorFixture, AChangeMadeJustBeforeClosingReachesTheSamplesSliceData)
{
    // Each a moment before the window goes: no tick and no tree change has seen it.
    struct Row { const char* id; float value; double expected; };
    const Row rows[] = { { "sourceBPM", 100.0f, 100.0 }, { "playbackMode", 0.0f, 0.0 },
                         { "pitchPreserve", 1.0f, 1.0 } };
    int seed = 10;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.id);
        openEditor();
        // A new seed gives each row a different sample and so a different content key, and rows
        // cannot read each other's data.
        const auto file = writeWav ("sample" + juce::String (seed) + ".wav", seed);
        ++seed;
        adoptSample (file);
        const auto key = editor->loadedContentKey;

        setPlain (row.id, row.value);
        // Destroying the editor right after the change leaves only the editor's teardown to write
        // it.
        editor.reset();

        PersistedSliceData data;
        ASSERT_TRUE (SlicePersistence::loadSliceData (key, data));
        const auto stored = data.parameterState[row.id].toString();
        // A bool parameter may be stored as "true", which getDoubleValue would read as 0, so it is
        // mapped to 1 first.
        const double value = stored.equalsIgnoreCase ("true") ? 1.0 : stored.getDoubleValue();
        EXPECT_NEAR (value, row.expected, 1e-6);

        // The same processor is reused for the next row, so the parameter goes back to its
        // default.
        setPlain (row.id, parameter (row.id).convertFrom0to1 (parameter (row.id).getDefaultValue()));
    }
}
