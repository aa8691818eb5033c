#include <gtest/gtest.h>

#include <limits>

#include "EngineTestBuffers.h"

// What the window reads from and writes to the engine through its own calls.
namespace
{
struct EngineSnapshots : public ::testing::Test
{
    SliceEngine engine;

    void SetUp() override { engine_test::setUpConstantLevelEngine (engine, 44100, 0.5f, 44100.0); }
};
} // namespace

TEST_F (EngineSnapshots, BoundariesFollowTheSliceCountEvenWhereThePositionsDoNot)
{
    // The count and the position list can disagree for a moment (the audio callback sets
    // them one after the other); the copy always has count + 1 entries.
    struct Case { int count; std::vector<float> expected; };
    const Case cases[] = {
        { 4, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f } },
        { 6, { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 0.0f, 0.0f } },
        { 2, { 0.0f, 0.25f, 0.5f } },
        { 0, { 0.0f } },
        { -1, {} },
    };

    for (const auto& c : cases)
    {
        engine.setEvenSlices (4);
        engine.numSlices = c.count;
        int count = 99;
        EXPECT_EQ (engine.getSliceBoundaries (&count), c.expected) << c.count;
        EXPECT_EQ (count, c.count);
        EXPECT_EQ (engine.getSliceBoundaries(), c.expected) << c.count;
    }
}

TEST_F (EngineSnapshots, MovingABoundaryChecksItsIndexAndClampsItsValue)
{
    struct Case { int index; float value; bool moved; float expected; };
    const Case cases[] = {
        { 1, 0.3f, true, 0.3f },
        { 4, 1.5f, true, 1.0f },
        { 0, -2.0f, true, 0.0f },
        { 5, 0.9f, false, 0.0f },
        { -1, 0.1f, false, 0.0f },
        { 2, std::numeric_limits<float>::quiet_NaN(), false, 0.5f },
        { 2, std::numeric_limits<float>::infinity(), false, 0.5f },
    };

    for (const auto& c : cases)
    {
        engine.setEvenSlices (4);
        const auto before = engine.getSlicePositions();
        EXPECT_EQ (engine.moveSliceBoundary (c.index, c.value), c.moved) << c.index << " " << c.value;
        auto expected = before;
        if (c.moved)
            expected[(size_t) c.index] = c.expected;
        EXPECT_EQ (engine.getSlicePositions(), expected) << c.index << " " << c.value;
    }
}
