#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <functional>

// The stand-alone application keeps its audio set-up and the last state block in a
// settings file that the framework's properties reader parses at every start, before
// any of the program's own code runs. That reader trusts its file: a processing
// instruction in it hangs the start-up, text before an element inside a value crashes
// it, and a compressed file can expand without bound. So the file is checked with the
// program's guarded reader first; one that fails the check is moved aside next to
// itself (never deleted) and the application starts with its defaults.
// The state block in it is checked as well, with the processor's own reader: the wrapper
// drops a state the processor cannot restore without a word and writes the default
// state over it when the window closes. A refused state is kept in a copy of the file.
namespace StandaloneSettingsCheck
{
    /** Why the processor would restore nothing of a state block; empty when it would. */
    using StateCheck = std::function<juce::String (const juce::MemoryBlock&)>;

    /** Largest settings file read: the audio set-up plus a state block of up to 16 MB
        of text, kept in base64. */
    constexpr juce::int64 maxFileBytes = (juce::int64) 32 * 1024 * 1024;

    /** Most elements read (the root, its values and what they hold): the wrapper writes
        about ten, one more per remembered MIDI input. The framework's properties reader
        and its audio device set-up take time quadratic in them. */
    constexpr int maxElements = 512;

    /** Longest channel mask of the audio set-up ("audioDeviceInChans" and
        "audioDeviceOutChans": one binary digit per channel), which the framework reads in
        time quadratic in its length. */
    constexpr int maxChannelMaskLength = 512;

    /** Where the stand-alone wrapper keeps its settings: "<name>.settings" in ~/.config
        on Linux, as the framework's own stand-alone application places it. */
    juce::PropertiesFile::Options wrapperOptions (const juce::String& applicationName);

    /** Empty when the file is missing, empty, or XML with a "PROPERTIES" root that the
        guarded reader accepts and the properties reader can take: no text before an
        element inside a value, at most maxElements elements, and every number the
        framework reads from it (the window position, the input muting, the length of the
        stored state, the audio set-up's rate and buffer size) short enough to read
        safely and in range, the channel masks at most maxChannelMaskLength long and an
        audio set-up kept as text itself XML that the guarded reader accepts. Otherwise
        why it is refused. */
    juce::String whyUnsafe (const juce::File& file);

    struct Outcome
    {
        bool refused = false;        // the file failed the check
        juce::File movedTo;          // where it went; empty when it could not be moved
        juce::String reason;
        juce::String message;        // one line for the user, empty when not refused
    };

    /** Checks the file and moves a refused one to a sibling named
        "<file name>.unreadable-<date and time>" (a further suffix when that exists).
        When the file itself is fine but stateCheck refuses its stored state ("filterState",
        or a value there that is not a stored block), the file is copied to such a sibling
        instead, which keeps the state, and the state is taken out of the file, so that
        the application starts with its own settings and a default state. When no copy
        can be made, the outcome is refused with no place moved to: the file must then
        not be used, so that nothing is written over the state. */
    Outcome checkAndMoveAside (const juce::File& file, const StateCheck& stateCheck = {});
}
