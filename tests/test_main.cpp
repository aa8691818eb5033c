#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <dlfcn.h>

// Every test runs with JUCE's message manager and leak detector in place.
int main (int argc, char** argv)
{
    // The windowing layer loads Xlib itself and unloads it as it shuts down, which is before
    // the leak checker runs at exit. What Xlib keeps for itself (its locale converters, for
    // a window's title) would then be reported from an unknown module; with Xlib kept
    // loaded it is reported against Xlib's own frames, which the suppressions name.
    dlopen ("libX11.so.6", RTLD_NOW | RTLD_NODELETE);

    juce::ScopedJuceInitialiser_GUI juceInit;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
