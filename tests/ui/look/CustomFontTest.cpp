/*
 * Checks the embedded monospace and title typefaces. It confirms that the process-wide cache loads
 * three distinct faces once, and how a cache picks a face for style flags when some faces are
 * missing. It also checks that fonts built from the cache, and restyled fonts, keep those faces
 * while an EmbeddedFontsLookAndFeel is alive, and that concurrent first requests create a single
 * cache. Drawing tests render text into a transparent image and compare pixels with ArtPixels, so
 * equal images mean the same face drew the text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ui/look/CustomFont.h"
#include "ui/look/EmbeddedFontsLookAndFeel.h"
#include "ui/look/ArtPixels.h"

namespace
{
    // Renders white text on a fully transparent 160x30 ARGB image, with the baseline at y 20 and
    // the left edge at x 2. Any pixel with nonzero alpha was drawn by glyphs, and tests compare
    // faces by comparing the returned images.
    juce::Image drawText (const juce::Font& font, const juce::String& text)
    {
        juce::Image image (juce::Image::ARGB, 160, 30, true);
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        g.setFont (font);
        g.drawSingleLineText (text, 2, 20);
        return image;
    }
}

// The cache is made once: a second call returns the same pointer, the three faces are distinct
// objects, and the title face reports a different name from the regular one.
TEST (CustomFont, EmbeddedFacesLoad)
{
    const auto cache = CustomFont::getTypefaceCache();
    ASSERT_NE (cache, nullptr);
    ASSERT_NE (cache->regular, nullptr);
    ASSERT_NE (cache->bold, nullptr);
    ASSERT_NE (cache->italic, nullptr);
    EXPECT_NE (cache->regular, cache->bold);
    EXPECT_NE (cache->regular, cache->italic);
    EXPECT_EQ (CustomFont::getTypefaceCache(), cache);

    const auto title = CustomFont::getTitleTypeface();
    ASSERT_NE (title, nullptr);
    EXPECT_EQ (CustomFont::getTitleTypeface(), title);
    EXPECT_NE (title->getName(), cache->regular->getName());
}

// Each row removes some faces from a private cache. The italic flag takes the italic face when one
// exists, else falls back to bold (if the bold flag is set) or regular. Plain falls back from
// regular to bold to italic. For example, with no italic, flags 3 give bold and flags 2 give
// regular; with only italic, every flag gives italic.
TEST (CustomFont, PickTypefaceFallsBackAlongTheChain)
{
    const auto full = CustomFont::getTypefaceCache();
    const juce::Typeface::Ptr R = full->regular, B = full->bold, I = full->italic, none;

    // Which faces exist -> the face picked for style flags 0 (plain), 1 (bold), 2 (italic), 3 (both).
    struct Case { const char* faces; bool r, b, i; juce::Typeface::Ptr plain, bold, italic, both; };
    const Case cases[] = {
        { "all", true, true, true, R, B, I, I },
        { "no italic", true, true, false, R, B, R, B },
        { "no bold", true, false, true, R, R, I, I },
        { "no regular", false, true, true, B, B, I, I },
        { "regular only", true, false, false, R, R, R, R },
        { "bold only", false, true, false, B, B, B, B },
        { "italic only", false, false, true, I, I, I, I },
        { "none", false, false, false, none, none, none, none },
    };

    for (const auto& c : cases)
    {
        // Only the faces this loop assigns are present. The "none" row expects a null pointer for
        // every flag, so pickTypeface returns null when no face exists.
        CustomFont::MonaspaceTypefaceCache cache;
        cache.regular = c.r ? R : none;
        cache.bold = c.b ? B : none;
        cache.italic = c.i ? I : none;
        EXPECT_EQ (cache.pickTypeface (0), c.plain) << c.faces;
        EXPECT_EQ (cache.pickTypeface (juce::Font::bold), c.bold) << c.faces;
        EXPECT_EQ (cache.pickTypeface (juce::Font::italic), c.italic) << c.faces;
        EXPECT_EQ (cache.pickTypeface (juce::Font::bold | juce::Font::italic), c.both) << c.faces;
        // Other bits (underline) do not change the choice.
        EXPECT_EQ (cache.pickTypeface (juce::Font::underlined | juce::Font::bold), c.bold) << c.faces;
    }
}

// getMonaspaceFont maps flags 0 to 3 to the same faces as pickTypeface on the full cache and keeps
// the requested height. Flags 3 use the italic face, yet the font still reports both bold and
// italic.
TEST (CustomFont, MonaspaceFontFaceAndStyleFlags)
{
    // Keeps the embedded-font look-and-feel as the default for the length of this test, and puts
    // the previous default back when it goes out of scope.
    EmbeddedFontsLookAndFeel fonts;
    const auto cache = CustomFont::getTypefaceCache();

    struct Case { int flags; juce::Typeface::Ptr face; bool bold, italic; };
    const Case cases[] = {
        { 0, cache->regular, false, false },
        { 1, cache->bold, true, false },
        { 2, cache->italic, false, true },
        { 3, cache->italic, true, true },
    };

    for (const auto& c : cases)
    {
        const auto font = CustomFont::getMonaspaceFont (12.0f, c.flags);
        EXPECT_FLOAT_EQ (font.getHeight(), 12.0f) << c.flags;
        EXPECT_EQ (font.isBold(), c.bold) << c.flags;
        EXPECT_EQ (font.isItalic(), c.italic) << c.flags;
        EXPECT_EQ (font.getTypefacePtr(), c.face) << c.flags;
    }
}

// Flags 3 must draw exactly what a font made directly from the italic face draws.
TEST (CustomFont, BoldItalicDrawsTheItalicFace)
{
    EmbeddedFontsLookAndFeel fonts;
    const auto italic = CustomFont::getTypefaceCache()->italic;
    ASSERT_NE (italic, nullptr);

    const auto font = CustomFont::getMonaspaceFont (12.0f, 3);
    const auto drawn = drawText (font, "KAVROL 170 bpm");
    const auto direct = drawText (juce::Font (italic).withHeight (12.0f), "KAVROL 170 bpm");

    // The floor of 40 drawn pixels makes sure text was actually drawn, so two blank images cannot
    // pass as equal.
    EXPECT_GT (ArtPixels::countDrawnPixels (drawn), 40);
    EXPECT_TRUE (ArtPixels::samePixels (drawn, direct));

    // The regular face draws the same text differently.
    const auto regular = drawText (CustomFont::getMonaspaceFont (12.0f, 0), "KAVROL 170 bpm");
    EXPECT_FALSE (ArtPixels::samePixels (regular, direct));
}

TEST (CustomFont, StyleChangesKeepTheEmbeddedFaces)
{
    EmbeddedFontsLookAndFeel fonts;
    const auto cache = CustomFont::getTypefaceCache();
    const auto title = CustomFont::getTitleTypeface();

    // Restyling drops the in-memory face; the default look-and-feel must give it back.
    EXPECT_EQ (CustomFont::getMonaspaceFont (12.0f).boldened().getTypefacePtr(), cache->bold);
    EXPECT_EQ (CustomFont::getMonaspaceFont (12.0f, juce::Font::bold).withStyle (juce::Font::plain).getTypefacePtr(), cache->regular);
    EXPECT_EQ (CustomFont::getMonaspaceFont (11.0f).italicised().getTypefacePtr(), cache->italic);
    EXPECT_EQ (CustomFont::getTitleFont (24.0f).withStyle (juce::Font::plain).getTypefacePtr(), title);

    // Text without an explicit font is drawn in the regular monospace face.
    EXPECT_EQ (juce::Font (14.0f).getTypefacePtr(), cache->regular);
    EXPECT_EQ (juce::Font (14.0f, juce::Font::bold).getTypefacePtr(), cache->bold);

    // Pixel equality with a font made straight from the bold face shows the restyled font really
    // draws with it, not only that it reports the pointer.
    const auto restyled = drawText (CustomFont::getMonaspaceFont (12.0f).boldened(), "SETTINGS");
    EXPECT_GT (ArtPixels::countDrawnPixels (restyled), 40);
    EXPECT_TRUE (ArtPixels::samePixels (restyled, drawText (juce::Font (cache->bold).withHeight (12.0f), "SETTINGS")));
}

// While alive, EmbeddedFontsLookAndFeel is the default look-and-feel; on destruction the earlier
// default comes back. This way no default is left pointing at a destroyed object.
TEST (CustomFont, DefaultLookAndFeelIsRestored)
{
    auto& before = juce::LookAndFeel::getDefaultLookAndFeel();
    {
        EmbeddedFontsLookAndFeel fonts;
        EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &fonts);
    }
    EXPECT_EQ (&juce::LookAndFeel::getDefaultLookAndFeel(), &before);
}

// The title font uses the process-wide title face at the requested height, and text drawn in it
// covers more than 40 pixels.
TEST (CustomFont, TitleFontHeight)
{
    const auto font = CustomFont::getTitleFont (24.0f);
    EXPECT_EQ (font.getTypefacePtr(), CustomFont::getTitleTypeface());
    EXPECT_FLOAT_EQ (font.getHeight(), 24.0f);
    EXPECT_GT (ArtPixels::countDrawnPixels (drawText (font, "KAVROL")), 40);
}

TEST (CustomFont, CacheRequestedFromManyThreadsIsOne)
{
    constexpr int threadCount = 8;

    // A holder of its own, so the first creation races for real.
    static std::atomic<int> created { 0 };
    created = 0;
    CustomFont::TypefaceCacheHolder holder;
    // Counts its calls. The yield widens the window in which other threads enter acquire before
    // the first cache is returned, so a holder that did not serialise creation would show a count
    // above 1.
    auto create = []
    {
        ++created;
        std::this_thread::yield();
        return std::make_shared<CustomFont::MonaspaceTypefaceCache>();
    };

    std::atomic<int> ready { 0 };
    std::vector<std::shared_ptr<CustomFont::MonaspaceTypefaceCache>> results (threadCount);
    std::vector<std::shared_ptr<CustomFont::MonaspaceTypefaceCache>> processWide (threadCount);
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t]
        {
            // Each thread spins until all eight have started, so the acquire calls begin as close
            // together as possible.
            ++ready;
            while (ready.load() < threadCount)
                std::this_thread::yield();
            results[static_cast<size_t> (t)] = holder.acquire (create);
            // The process-wide getter is raced from the same threads, and all of them must see one
            // pointer.
            processWide[static_cast<size_t> (t)] = CustomFont::getTypefaceCache();
        });

    for (auto& thread : threads)
        thread.join();

    // Exactly one creation across all threads, and every thread received the same shared pointer.
    EXPECT_EQ (created.load(), 1);
    for (int t = 0; t < threadCount; ++t)
    {
        EXPECT_EQ (results[static_cast<size_t> (t)], results[0]);
        EXPECT_EQ (processWide[static_cast<size_t> (t)], processWide[0]);
    }
    EXPECT_NE (processWide[0], nullptr);

    // Once every reference has gone the holder makes a new cache.
    results.clear();
    // Clearing results dropped the last references. The expected count of 2 shows the holder does
    // not keep the cache alive itself, so acquire calls create again.
    EXPECT_NE (holder.acquire (create), nullptr);
    EXPECT_EQ (created.load(), 2);
}
