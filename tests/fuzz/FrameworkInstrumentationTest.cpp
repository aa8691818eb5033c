#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

// In the address/undefined sanitizer build the framework's text and number readers are
// instrumented too, so a fuzzer that reaches them past the project's guards is told.
// Reading "-2147483648" as an int overflows inside the framework's own integer reader:
// the sanitizer must report it there.
#if defined(__SANITIZE_ADDRESS__)
TEST (FrameworkInstrumentation, AnOverflowInsideTheFrameworkIsReported)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    const juce::var text ("-2147483648");
    EXPECT_DEATH ({ volatile int n = (int) text; (void) n; }, "signed integer overflow");
}
#endif
