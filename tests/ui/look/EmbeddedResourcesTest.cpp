/*
 * Checks the resources compiled into the binary. Images decode to their expected sizes with alpha,
 * fonts become usable typefaces, and unknown names return null with zero size. Generated artwork
 * carries frame markers that ArtPixels can read, and the main knob film strip is assembled from
 * the chosen numbered frames and shared between users. decode is the common path: it looks up
 * bytes by name and hands them to the image loader, returning an invalid image on a miss, so a
 * failed lookup shows up as an isValid failure.
 */
#include <gtest/gtest.h>

#include "ui/look/ArtPixels.h"
#include "ui/look/EmbeddedResources.h"
#include "ui/look/MainKnobFilmStrip.h"

namespace
{
    juce::Image decode (const char* name)
    {
        int size = 0;
        const char* data = EmbeddedResources::getNamedResource (name, size);
        if (data == nullptr || size <= 0)
            return {};
        return juce::ImageFileFormat::loadFrom (data, static_cast<size_t> (size));
    }

    // Recomputes the lookup's string hash (31 times the running hash plus each byte, wrapping in
    // unsigned arithmetic). This lets the test assert that the colliding name really collides, so
    // its miss below must come from comparing names.
    unsigned int generatedLookupHash (const char* s)
    {
        unsigned int hash = 0;
        while (*s != 0)
            hash = 31 * hash + static_cast<unsigned int> (*s++);
        return hash;
    }
}

TEST (EmbeddedResources, ImagesDecodeToTheirSizes)
{
    struct Case { juce::String name; int width, height; };
    std::vector<Case> cases = {
        { "knob_default_png", 96, 2976 },
        { "knob_bipolar_png", 96, 2976 },
        { "EurorackButton_Black_png", 24, 48 },
    };
    // Adds the numbered artwork frames, formatted with three digits from _001_png to _128_png,
    // each 300 pixels square.
    for (int n = 1; n <= 128; ++n)
        cases.push_back ({ juce::String::formatted ("_%03d_png", n), 300, 300 });

    for (const auto& c : cases)
    {
        const auto image = decode (c.name.toRawUTF8());
        ASSERT_TRUE (image.isValid()) << c.name;
        EXPECT_EQ (image.getWidth(), c.width) << c.name;
        EXPECT_EQ (image.getHeight(), c.height) << c.name;
        EXPECT_TRUE (image.hasAlphaChannel()) << c.name;
    }
}

TEST (EmbeddedResources, FontsLoadAsTypefaces)
{
    for (const char* name : { "MonaspaceKryptonFrozenRegular_ttf", "MonaspaceKryptonFrozenBold_ttf",
                              "MonaspaceKryptonFrozenItalic_ttf", "TitleFont_ttf" })
    {
        int size = 0;
        const char* data = EmbeddedResources::getNamedResource (name, size);
        ASSERT_NE (data, nullptr) << name;
        ASSERT_GT (size, 1000) << name;
        const auto face = juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
        ASSERT_NE (face, nullptr) << name;
        EXPECT_GT (face->getStringWidth ("KAVROL"), 0.0f) << name;
    }
}

TEST (EmbeddedResources, NamesOutsideTheTableGiveNothing)
{
    // "_001_qOg" has the same hash as "_001_png" in the generated lookup, which compares hashes only.
    ASSERT_EQ (generatedLookupHash ("_001_qOg"), generatedLookupHash ("_001_png"));

    for (const char* name : { "_129_png", "_000_png", "001.png", "knob_default.png", "KNOB_DEFAULT_PNG",
                              "knob_default_pn", "", "_001_qOg", "moonsolidfull_svg", "tarvo_bpm170_wav" })
    {
        // Preset to a nonzero value so the check proves the lookup writes zero on a miss rather
        // than leaving size as it was.
        int size = 123;
        EXPECT_EQ (EmbeddedResources::getNamedResource (name, size), nullptr) << name;
        EXPECT_EQ (size, 0) << name;
    }

    int size = 123;
    // A null name is handled like an unknown one: null data and zero size.
    EXPECT_EQ (EmbeddedResources::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (EmbeddedResources, ArtworkFramesCarryTheirNumbers)
{
    for (const char* name : { "knob_default_png", "knob_bipolar_png" })
    {
        const auto strip = decode (name);
        ASSERT_TRUE (strip.isValid()) << name;
        // Each knob strip is 96 wide with 31 square frames stacked downwards, so frame f's marker
        // sits at (0, f * 96); frame 30 is at y 2880.
        for (int frame = 0; frame < 31; ++frame)
            EXPECT_EQ (ArtPixels::frameNumberAt (strip, 0, frame * 96), frame) << name;
    }
    EXPECT_FALSE (ArtPixels::samePixels (decode ("knob_default_png"), decode ("knob_bipolar_png")));

    for (int n = 1; n <= 128; ++n)
        EXPECT_EQ (ArtPixels::frameNumberAt (decode (juce::String::formatted ("_%03d_png", n).toRawUTF8()), 0, 0), n);

    const auto button = decode ("EurorackButton_Black_png");
    ASSERT_TRUE (button.isValid());
    // The 24x48 button image holds two 24x24 states, top and bottom, which must differ.
    EXPECT_FALSE (ArtPixels::samePixels (button.getClippedImage ({ 0, 0, 24, 24 }), button.getClippedImage ({ 0, 24, 24, 24 })));
}

TEST (EmbeddedResources, MainKnobStripHoldsTheChosenFramesInOrder)
{
    const auto strip = createMainKnobFilmStrip();
    ASSERT_TRUE (strip.isValid());
    EXPECT_EQ (strip.getWidth(), 300);
    // 54 frames of 300 pixels each give a height of 54 * 300 = 16200.
    EXPECT_EQ (strip.getHeight(), 16200);

    // Frame numbers expected at each 300-pixel step, rising from 1 to 128 in gaps of 2 or 3. A
    // wrong pick or order fails at the first index that differs.
    const int expected[] = { 1, 3, 6, 8, 11, 13, 15, 18, 20, 23, 25, 27, 30, 32, 35, 37, 39, 42, 44, 47, 49, 51, 54, 56,
                             59, 61, 63, 66, 68, 70, 73, 75, 78, 80, 82, 85, 87, 90, 92, 94, 97, 99, 102, 104, 106, 109,
                             111, 114, 116, 118, 121, 123, 126, 128 };
    static_assert (std::size (expected) == 54);

    for (size_t j = 0; j < std::size (expected); ++j)
        EXPECT_EQ (ArtPixels::frameNumberAt (strip, 0, static_cast<int> (j) * 300), expected[j]) << "frame " << j;

    // Frames are drawn unscaled: the big image's own pixels appear at their place in the strip.
    const auto last = decode ("_128_png");
    // Slot 53 starts at y 53 * 300 = 15900 and must equal frame 128 pixel for pixel.
    EXPECT_TRUE (ArtPixels::samePixels (strip.getClippedImage ({ 0, 53 * 300, 300, 300 }), last));
}

TEST (EmbeddedResources, MainKnobStripIsBuiltOnceWhileInUse)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto first = createMainKnobFilmStrip();
    // Equal pixel data pointers show that both images refer to one bitmap while the first is still
    // held.
    const auto second = createMainKnobFilmStrip();
    ASSERT_TRUE (first.isValid());
    // The second editor gets the strip the first one uses, not a fresh decode of its frames.
    EXPECT_EQ (first.getPixelData(), second.getPixelData());
}
