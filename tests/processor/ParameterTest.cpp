#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"

TEST (Parameters, SixtyOneInOrder)
{
    KavrolAudioProcessor p;
    EXPECT_EQ (p.getParameters().size(), 61);
}
