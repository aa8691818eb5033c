#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Every test runs with JUCE's message manager and leak detector in place.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
