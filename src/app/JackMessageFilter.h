#pragma once

// The audio device scan of the stand-alone application asks for a JACK server at every
// start; without one, libjack prints ten lines about the connection it could not make
// (the app then plays through ALSA), which bury everything else the app says. The
// filter takes libjack's error and info messages and drops exactly those notices of an
// absent server; every other message still goes to the error stream.
namespace JackMessageFilter
{
    /** True for the lines libjack prints when no JACK server runs under the name asked for. */
    bool isServerAbsentNotice (const char* message) noexcept;

    /** Writes the message as a line to the error stream unless it is such a notice. */
    void forward (const char* message) noexcept;

    /** Routes libjack's error and info messages through `forward` (the framework sets its
        own once it has opened a client). False when libjack cannot be loaded. */
    bool install();
}
