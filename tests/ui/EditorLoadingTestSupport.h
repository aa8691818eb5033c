#pragma once

#include "EditorTestFixture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

// An editor on a prepared processor plus a folder of small sample files that the test
// writes, and helpers that wait (by pumping the message loop) for loads to settle.
namespace editor_test
{
// Every value "loadedFile" took while the object lived, in order.
struct LoadedFileHistory : juce::ValueTree::Listener
{
    explicit LoadedFileHistory (juce::ValueTree t) : tree (t) { tree.addListener (this); }
    ~LoadedFileHistory() override { tree.removeListener (this); }

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier& property) override
    {
        if (property.toString() == "loadedFile")
            paths.add (tree.getProperty ("loadedFile").toString());
    }

    juce::ValueTree tree;
    juce::StringArray paths;
};

struct LoadingFixture : EditorFixture
{
    TempFolder samples { "kavrol_samples_" };

    // A 16-bit WAV of noise; the seed makes every file's content (and key) its own.
    juce::File writeWav (const juce::String& name, double seconds = 0.5, int seed = 1, int channels = 1,
                         double rate = 44100.0) const
    {
        const auto file = samples.file (name);
        file.deleteFile();
        const int length = juce::jmax (1, (int) (seconds * rate));
        juce::AudioBuffer<float> audio (channels, length);
        juce::Random random (seed);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < length; ++i)
                audio.setSample (ch, i, (random.nextFloat() - 0.5f) * 0.5f);

        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        if (stream == nullptr)
            throw std::runtime_error ("cannot write " + name.toStdString());
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate,
                                                                              (unsigned int) channels, 16, {}, 0));
        if (writer == nullptr)
            throw std::runtime_error ("no WAV writer");
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, length);
        return file;
    }

    // A file with a supported name whose bytes no reader accepts.
    juce::File writeCorrupt (const juce::String& name) const
    {
        const auto file = samples.file (name);
        file.replaceWithText ("RIFF\x10\x00\x00\x00WAVEthis is not audio at all");
        return file;
    }

    // Dates the sample folder's last change some seconds back: a listing of a folder changed
    // a moment ago is not trusted (a change in the same tick of the clock could be missing
    // from it), so steps would wait for a new listing each time.
    void backdateFolder() const
    {
        // Each call a different time, so that the change of time itself is seen.
        static int secondsBack = 100;
        secondsBack = secondsBack > 20 ? secondsBack - 5 : 100;
        const auto path = samples.dir.getFullPathName().toStdString();
        timespec times[2] {};
        ::clock_gettime (CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= secondsBack;
        times[1] = times[0];
        ::utimensat (AT_FDCWD, path.c_str(), times, 0);
    }

    juce::File writeText (const juce::String& name) const
    {
        const auto file = samples.file (name);
        file.replaceWithText ("notes");
        return file;
    }

    // The file as the processor decodes it.
    juce::AudioBuffer<float> decode (const juce::File& file) const
    {
        juce::AudioBuffer<float> audio;
        double rate = 0.0, bpm = 0.0;
        processor->decodeAudioFile (file, audio, rate, bpm);
        return audio;
    }

    // Nothing is loading, waiting for a re-stretch or being re-stretched, and no folder
    // listing (nor a step or scrub waiting for one) is under way.
    bool isSettled() const
    {
        return ! editor->isPreloading && editor->heldPreloadResult == nullptr && ! editor->isPitchPreserveRendering
               && ! editor->folderListing->isBusy() && editor->pendingFolderStep == 0 && editor->pendingFolderIndex < 0;
    }

    bool waitUntilLoaded (const juce::File& file, int timeoutMs = 15000) const
    {
        return pumpUntil ([&] { return editor->loadedFilePath == file.getFullPathName() && isSettled(); },
                          timeoutMs);
    }

    bool waitUntilSettled (int timeoutMs = 15000) const
    {
        return pumpUntil ([&] { return isSettled(); }, timeoutMs);
    }

    // Loads a file through the editor and waits for its install.
    void load (const juce::File& file) const
    {
        ASSERT_TRUE (editor->loadFile (file)) << file.getFullPathName();
        ASSERT_TRUE (waitUntilLoaded (file)) << file.getFullPathName();
    }

    juce::String shownName() const { return editor->fileNameLabel.getText(); }
};
} // namespace editor_test
