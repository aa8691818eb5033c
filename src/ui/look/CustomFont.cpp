/*
 * Loads the Monaspace regular, bold and italic faces and a title face from the embedded resources,
 * and builds fonts on them. The three Monaspace faces are made together into one cache under a
 * spin lock. The cache is held in a weak reference, so it is made again only after every holder
 * has let go. getTypefaceCache keeps one strong reference for the whole process. pickTypeface maps
 * bold and italic flags to a face, and findEmbeddedTypeface answers look-ups by font name with the
 * same faces.
 */
#include "ui/look/CustomFont.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ui/look/EmbeddedResources.h"

namespace
{
    juce::Typeface::Ptr createEmbeddedTypeface (const char* resourceName)
    {
        int size = 0;
        const char* data = EmbeddedResources::getNamedResource (resourceName, size);

        // A missing or empty resource gives no face, and callers then fall back to the default
        // font at the asked height.
        if (data == nullptr || size <= 0)
            return nullptr;

        return juce::Typeface::createSystemTypefaceFor (data, static_cast<size_t> (size));
    }

    bool sameFace (const juce::Typeface::Ptr& face, const juce::String& name)
    {
        return face != nullptr && face->getName() == name;
    }
}

juce::Typeface::Ptr CustomFont::MonaspaceTypefaceCache::pickTypeface (int styleFlags) const
{
    const bool wantsBold = (styleFlags & juce::Font::bold) != 0;
    const bool wantsItalic = (styleFlags & juce::Font::italic) != 0;

    // The fallback is the regular face, then bold, then italic; it is null only when all three
    // failed to load.
    const juce::Typeface::Ptr fallback = regular != nullptr ? regular : (bold != nullptr ? bold : italic);

    if (wantsBold)
    {
        // There is no bold-italic face, so bold plus italic takes the italic face. Bold alone with
        // no bold face falls through to the fallback, which is regular when it is loaded.
        if (wantsItalic && italic != nullptr)
            return italic;

        if (bold != nullptr)
            return bold;
    }

    if (wantsItalic && italic != nullptr)
        return italic;

    return fallback;
}

void CustomFont::TypefaceCacheHolder::lock() noexcept
{
    auto tryOnce = [this]
    {
        int expected = 0;
        return lockWord.compare_exchange_strong (expected, 1, std::memory_order_acquire);
    };

    if (tryOnce())
        return;

    // After one failed try come 20 immediate retries, then a yield before each further try, until
    // the word goes from 0 to 1.
    for (int attempt = 0; attempt < 20; ++attempt)
        if (tryOnce())
            return;

    for (;;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (0));

        if (tryOnce())
            return;
    }
}

void CustomFont::TypefaceCacheHolder::unlock() noexcept
{
    // The release here pairs with the acquire in tryOnce, so the next holder sees the cache
    // written under the lock.
    lockWord.store (0, std::memory_order_release);
}

std::shared_ptr<CustomFont::MonaspaceTypefaceCache> CustomFont::TypefaceCacheHolder::acquire (Factory create)
{
    lock();

    auto cache = current.lock();

    // create runs under the lock, so two threads that arrive together never both build a cache.
    if (cache == nullptr)
    {
        cache = create();
        current = cache;
    }

    unlock();
    return cache;
}

std::shared_ptr<CustomFont::MonaspaceTypefaceCache> CustomFont::createTypefaceCache()
{
    auto cache = std::make_shared<MonaspaceTypefaceCache>();
    cache->regular = createEmbeddedTypeface ("MonaspaceKryptonFrozenRegular_ttf");
    cache->bold = createEmbeddedTypeface ("MonaspaceKryptonFrozenBold_ttf");
    cache->italic = createEmbeddedTypeface ("MonaspaceKryptonFrozenItalic_ttf");
    return cache;
}

std::shared_ptr<CustomFont::MonaspaceTypefaceCache> CustomFont::getTypefaceCache()
{
    static TypefaceCacheHolder holder;

    // The process-wide strong reference: the cache lives until the process ends.
    static const std::shared_ptr<MonaspaceTypefaceCache> cache = holder.acquire (&CustomFont::createTypefaceCache);
    return cache;
}

juce::Font CustomFont::getMonaspaceFont (float height, int styleFlags)
{
    const auto face = getTypefaceCache()->pickTypeface (styleFlags);
    juce::Font font = face != nullptr ? juce::Font (face).withHeight (height) : juce::Font (height);

    // Setting a flag the face already carries keeps the face; a flag it lacks (bold on the
    // italic face) makes JUCE look the face up again by name and style, which
    // EmbeddedFontsLookAndFeel answers with the same embedded face.
    font.setBold ((styleFlags & juce::Font::bold) != 0);
    font.setItalic ((styleFlags & juce::Font::italic) != 0);
    return font;
}

juce::Typeface::Ptr CustomFont::getTitleTypeface()
{
    static const juce::Typeface::Ptr face = createEmbeddedTypeface ("TitleFont_ttf");
    return face;
}

juce::Font CustomFont::getTitleFont (float height)
{
    const auto face = getTitleTypeface();
    return face != nullptr ? juce::Font (face).withHeight (height) : juce::Font (height);
}

juce::Typeface::Ptr CustomFont::findEmbeddedTypeface (const juce::Font& font)
{
    const auto name = font.getTypefaceName();
    const auto cache = getTypefaceCache();
    const int styleFlags = (font.isBold() ? juce::Font::bold : 0) | (font.isItalic() ? juce::Font::italic : 0);

    // The default sans-serif name also gets the Monaspace face for the font's flags, so default UI
    // text uses the embedded face.
    if (name == juce::Font::getDefaultSansSerifFontName()
        || sameFace (cache->regular, name) || sameFace (cache->bold, name) || sameFace (cache->italic, name))
        return cache->pickTypeface (styleFlags);

    // The title face matches only its own name.
    if (const auto title = getTitleTypeface(); sameFace (title, name))
        return title;

    return nullptr;
}
