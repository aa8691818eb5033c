#include <gtest/gtest.h>

#include "io/UntrustedInput.h"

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
