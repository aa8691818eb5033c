#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

// Checks for text and numbers that come from outside the program (saved states, preset
// and slice-data files, instrument descriptions, kit metadata) before the framework's
// parsers see them. The framework's XML, JSON and number readers trust their input:
// they can loop for ever, read past their buffer, recurse until the stack ends or
// overflow signed integers on text that a damaged or hostile file holds. Everything the
// program reads from outside goes through these checks first; what they refuse is
// treated like an unreadable file.
namespace UntrustedInput
{
    /** Largest XML text read from outside. */
    constexpr size_t maxXmlBytes = (size_t) 16 * 1024 * 1024;
    /** Deepest element nesting accepted; the parser recurses once per level. */
    constexpr int maxXmlDepth = 64;
    /** Longest run of digits accepted in a number (a 64-bit integer holds 18 safely). */
    constexpr int maxNumberDigits = 18;
    /** Longest run of digits accepted in an exponent. */
    constexpr int maxExponentDigits = 9;
    /** Most attributes accepted on one element; none of the program's own files comes
        near (the framework copies an element's attributes one by one, each copy looking
        through the ones before it). */
    constexpr int maxXmlAttributesPerElement = 256;
    /** Most distinct element and attribute names accepted in one document. The framework
        keeps every attribute name (and every element name of a tree made from XML) in one
        sorted pool that moves its entries at each new name: many names make the parse
        quadratic. The program's own files use a few dozen. */
    constexpr int maxXmlDistinctNames = 4096;
    /** Most work accepted in the attribute values of one document, counted as the sum over
        the values of each one's character and entity references times its length in bytes.
        The framework builds a value a reference or a run of text between two references at
        a time and measures the whole value built so far at each step, so a value of many
        references and much text costs their product (text between elements is gathered
        without that cost). The program's own fullest files, a path of 4096 bytes that are
        all escaped written twice in a saved state, come to about 170 million. */
    constexpr juce::uint64 maxXmlAttributeReferenceWork = (juce::uint64) 1 << 30;

    /** True when the bytes are well-formed UTF-8: no stray continuation bytes, no sequence
        cut off at the end, no over-long forms, surrogates or values above U+10FFFF. */
    bool isValidUtf8 (const void* data, size_t size) noexcept;

    /** True when the text is XML that the framework's parser can be given safely: valid
        UTF-8 without zero bytes, one root element nested at most maxXmlDepth deep, at
        most maxXmlAttributesPerElement attributes on an element and maxXmlDistinctNames
        distinct element and attribute names in all, no more references in attribute
        values than maxXmlAttributeReferenceWork allows, comments and CDATA closed,
        processing instructions (the XML declaration) only before the root element opens,
        no document type or other declarations, and every "&" the start of one of the five
        standard entities or of a complete numeric character reference. */
    bool isSafeXml (const void* data, size_t size) noexcept;

    /** Parses XML from outside; nullptr when it is larger than maxBytes, fails isSafeXml
        (after an optional UTF-8 byte-order mark) or does not parse. */
    std::unique_ptr<juce::XmlElement> parseXml (const void* data, size_t size, size_t maxBytes = maxXmlBytes);
    std::unique_ptr<juce::XmlElement> parseXml (const juce::String& text, size_t maxBytes = maxXmlBytes);

    /** True when some element, at any depth, holds text followed by an element. The
        framework's one-line XML writer crashes on such markup, and its properties-file
        reader writes every stored element with it. */
    bool hasTextBeforeElement (const juce::XmlElement& element) noexcept;

    /** True when the text holds a run of more than maxNumberDigits digits, or an exponent
        mark ("e" or "E", an optional sign) followed by more than maxExponentDigits digits:
        numbers the framework's readers would overflow on. */
    bool hasOverlongNumber (const juce::String& text) noexcept;

    /** The text read as a decimal number as juce::String::getDoubleValue reads it, but 0
        when the text holds an over-long number. */
    double readDouble (const juce::String& text) noexcept;

    /** True when the path names a regular file (after following links): not a folder, and
        not a pipe or device, whose open or read can block for ever. Checked before any
        file from outside is opened. */
    bool isRegularFile (const juce::File& file);

    /** Keeps a file that was refused where the user finds it: moves it (or, with
        keepOriginal, copies it) to the sibling "<file name>.unreadable-<date and time>",
        with a further suffix when that name is taken, so an earlier one is never
        overwritten. The new file, or an empty one when it could not be made. */
    juce::File setAside (const juce::File& file, bool keepOriginal = false);

    /** Reads a regular file (not a pipe, device or folder) of at most maxBytes whole into
        dest; false (dest emptied) otherwise, on a read error, or when the calling thread
        is asked to stop. */
    bool readFileWithCap (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& dest);

    /** Reads a stream until it ends into dest, giving up (false, dest emptied) once more
        than maxBytes arrive, on a read error of a file stream, when memory runs out, or when
        the calling thread is asked to stop. A declared length is never trusted: the stream
        is read until it really ends. */
    bool readStreamWithCap (juce::InputStream& stream, juce::int64 maxBytes, juce::MemoryBlock& dest);
}
