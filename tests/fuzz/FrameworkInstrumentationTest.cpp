#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

// In the address/undefined sanitizer build the framework's text and number readers are
// instrumented too, so a fuzzer that reaches them past the project's guards is told.
// A decimal exponent of ten digits overflows the int that the framework's own number
// reader collects it in: the sanitizer must report it there. (Integers are no such
// witness here: on this platform the framework reads them with the C library.)
#if defined(__SANITIZE_ADDRESS__)
TEST (FrameworkInstrumentation, AnOverflowInsideTheFrameworkIsReported)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const juce::var text ("1e9999999999");
    EXPECT_DEATH ({ volatile double d = (double) text; (void) d; }, "signed integer overflow");
}
#endif
