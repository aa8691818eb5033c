#include <gtest/gtest.h>

#include <algorithm>

#include "io/UntrustedInput.h"
#include "processor/KavrolAudioProcessor.h"

namespace
{
// An element of the given tag with attributes named prefix0, prefix1, ... each set to "1".
std::string elementWith (const std::string& tag, int attributes, const std::string& prefix = "a")
{
    std::string text = "<" + tag;
    for (int i = 0; i < attributes; ++i)
        text += " " + prefix + std::to_string (i) + "=\"1\"";
    return text + "/>";
}

// A root holding `elements` children with `attributes` distinct names each, and, when
// asked, every child of its own tag name.
std::string spreadNames (int elements, int attributes, bool distinctTags)
{
    std::string text = "<r>";
    for (int e = 0; e < elements; ++e)
        text += elementWith (distinctTags ? "t" + std::to_string (e) : "t", attributes, "e" + std::to_string (e) + "_");
    return text + "</r>";
}

std::string repeated (const std::string& piece, size_t times)
{
    std::string text;
    text.reserve (piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

bool accepted (const std::string& text)
{
    return UntrustedInput::isSafeXml (text.data(), text.size()) && UntrustedInput::parseXml (text.data(), text.size()) != nullptr;
}
} // namespace

// The framework's parser takes time quadratic in the attributes of an element and in the
// distinct names of a document: both are bounded, just above the bound is refused, and
// what repeats (the same names on many elements, "=" inside a value) does not count.
TEST (UntrustedInput, AttributesPerElementAndDistinctNamesAreBounded)
{
    constexpr int perElement = UntrustedInput::maxXmlAttributesPerElement;
    constexpr int names = UntrustedInput::maxXmlDistinctNames;
    static_assert (names % perElement == 0);

    struct Case { const char* what; std::string text; bool accepted; };
    const Case cases[] = {
        { "attributes on one element at the bound", elementWith ("a", perElement), true },
        { "one attribute more", elementWith ("a", perElement + 1), false },
        { "one more on a child", "<r>" + elementWith ("c", perElement + 1) + "</r>", false },
        { "spaces round the = count as well", "<a" + std::string ((size_t) perElement + 1, ' ') + "x = '1'"
                                              + elementWith ("", perElement).substr (1), false },
        { "the same names on many elements", "<r>" + [] { std::string t; for (int i = 0; i < 5000; ++i) t += elementWith ("c", 8); return t; }() + "</r>", true },
        { "= inside values", "<a x=\"" + std::string (5000, '=') + " b=1 c=2\" y='d=3'/>", true },
        { "attributes written inside a value", "<a y='" + elementWith ("b", perElement + 1).substr (2) + "'/>", true },
        // Two tag names ("r" and "t") and the attributes' names.
        { "distinct names at the bound", spreadNames (names / perElement - 1, perElement, false).replace (3, 0, elementWith ("t", perElement - 2, "z")), true },
        { "one distinct name more", spreadNames (names / perElement - 1, perElement, false).replace (3, 0, elementWith ("t", perElement - 1, "z")), false },
        { "many distinct tag names", spreadNames (names, 0, true), false },
        { "as many repeated tag names", spreadNames (names, 0, false), true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (accepted (c.text), c.accepted) << c.what;
}

// The framework's parser measures an attribute value built so far at each of its references
// (and at each run of text between them): the references times the value's length, summed
// over the document, are bounded; text between elements is read without that cost.
TEST (UntrustedInput, ReferencesInAttributeValuesAreBounded)
{
    // n references "&#9;" make a value of 4n bytes: 4n * n of work, the bound at n = 2^14.
    constexpr size_t atBound = 16384;
    static_assert (4 * atBound * atBound == UntrustedInput::maxXmlAttributeReferenceWork);
    const auto tabs = [] (size_t n) { return repeated ("&#9;", n); };

    struct Case { const char* what; std::string text; bool accepted; };
    const Case cases[] = {
        { "references in a value at the bound", "<a v=\"" + tabs (atBound) + "\"/>", true },
        { "one reference more", "<a v=\"" + tabs (atBound + 1) + "\"/>", false },
        { "a mapping text of 300 000 references", "<KavrolParams stateFormatVersion=\"1\" ccMappings=\"" + tabs (300000) + "\"/>", false },
        { "a few references in much text", "<a v=\"" + repeated ("&amp;" + std::string (100000, 'x'), 100) + "\"/>", true },
        { "many references, each in a value of its own", "<r>" + repeated ("<a v='&lt;x&quot;'/>", 300000) + "</r>", true },
        { "the work of all values counts together", "<r><a v='" + tabs (atBound) + "'/><b w='&amp;'/></r>", false },
        { "single quotes count as well", "<a v='" + tabs (atBound + 1) + "'/>", false },
        { "references in text between elements", "<a>" + tabs (3000000) + "</a>", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (accepted (c.text), c.accepted) << c.what;
}

// The fullest attribute values the program writes itself: a saved state whose sample path
// is as long as a path can be and needs a reference for every byte.
TEST (UntrustedInput, TheProgramsOwnFullestStateIsAccepted)
{
    for (const auto& fill : { juce::String ("&"), juce::String ("\""), juce::String ("\t"), juce::String::fromUTF8 ("\xc3\xa0") })
    {
        const auto path = "/" + juce::String::repeatedString (fill, 4095 / (int) fill.getNumBytesAsUTF8());

        KavrolAudioProcessor source;
        juce::MemoryBlock block;
        source.getStateInformation (block);
        auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
        ASSERT_NE (xml, nullptr);
        xml->setAttribute ("loadedFile", path);
        juce::AudioProcessor::copyXmlToBinary (*xml, block);

        // The path names no file: it is kept and written again with the next save.
        KavrolAudioProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());
        juce::MemoryBlock saved;
        restored.getStateInformation (saved);

        const auto* text = static_cast<const char*> (saved.getData()) + 8;
        const auto size = saved.getSize() - 9;
        // Every character of the path is written as a reference.
        const auto references = std::count (text, text + size, '&');
        EXPECT_GE (references, path.length() - 1) << fill;
        EXPECT_TRUE (UntrustedInput::isSafeXml (text, size)) << fill;
    }
}
