#pragma once

#include <atomic>
#include <memory>

#include <juce_graphics/juce_graphics.h>

// Access to the embedded typefaces: the Monaspace Krypton monospace family (regular, bold,
// italic), shared by the whole process, and the title face. Fonts can be requested from any
// thread.
struct CustomFont
{
    // The three monospace faces, created once from the embedded font files. A face that
    // cannot be created stays empty.
    struct MonaspaceTypefaceCache
    {
        juce::Typeface::Ptr regular;
        juce::Typeface::Ptr bold;
        juce::Typeface::Ptr italic;

        // The face for the style flags (juce::Font::bold = 1, juce::Font::italic = 2). There
        // is no bold-italic face: bold and italic together give the italic face. Missing
        // faces fall back to regular, then bold, then italic; null when all are missing.
        juce::Typeface::Ptr pickTypeface (int styleFlags) const;
    };

    // Keeps the cache that is currently alive behind a spin-lock word (0 free, 1 taken) and a
    // weak pointer, so that every caller shares one cache while any reference to it exists.
    class TypefaceCacheHolder
    {
    public:
        using Factory = std::shared_ptr<MonaspaceTypefaceCache> (*)();

        // The live cache, or a new one from create when none is alive.
        std::shared_ptr<MonaspaceTypefaceCache> acquire (Factory create);

    private:
        void lock() noexcept;
        void unlock() noexcept;

        std::atomic<int> lockWord { 0 };
        std::weak_ptr<MonaspaceTypefaceCache> current;
    };

    // A new cache with the three faces created from the embedded font files.
    static std::shared_ptr<MonaspaceTypefaceCache> createTypefaceCache();

    // The process-wide cache, created on the first call and kept until the process ends.
    static std::shared_ptr<MonaspaceTypefaceCache> getTypefaceCache();

    // A font in the face picked for the style flags at the given height, with its bold and
    // italic flags set from bits 1 and 2 of styleFlags.
    static juce::Font getMonaspaceFont (float height, int styleFlags = juce::Font::plain);

    // A font in the title face at the given height.
    static juce::Font getTitleFont (float height);

    // The title face, created on first use and kept until the process ends (may be null
    // when the embedded file cannot be read).
    static juce::Typeface::Ptr getTitleTypeface();

    // The embedded face that stands for the font's typeface name and style, or null when the
    // font names none of them. The monospace family is also returned for the default
    // sans-serif name, since the regular monospace face is the default sans-serif face.
    static juce::Typeface::Ptr findEmbeddedTypeface (const juce::Font& font);
};
