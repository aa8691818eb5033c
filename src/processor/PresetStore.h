#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <optional>

#include "processor/PresetData.h"

// Stateless helpers for the preset and CC-preset slots: conversion between the
// records and their "Preset" / "CCPreset" trees, and the slot files on disk.
// Slots are numbered 1 to 8.
namespace PresetStore
{
    constexpr int firstSlot = 1;
    constexpr int lastSlot = 8;

    /** True for 1 to 8. savePreset, loadPreset and loadCCPreset do nothing (or give absent)
        for any other number, so that no request ever lands in a neighbouring slot's file;
        the file-name functions take the number as it is. */
    bool isValidPresetSlot (int slot) noexcept;
    /** 1..8, as the instance slots and the active numbers take slot numbers. */
    int clampSlot (int slot) noexcept;

    juce::File getPresetDirectory();
    juce::File getPresetFile (int slot);
    void savePreset (int slot, const PresetData& preset);
    std::optional<PresetData> loadPreset (int slot);
    std::optional<PresetData> parsePresetTree (const juce::ValueTree& tree);
    juce::ValueTree buildPresetTree (const PresetData& preset);

    juce::File getCCPresetDirectory();
    juce::File getCCPresetFile (int slot);
    std::optional<CCPresetData> loadCCPreset (int slot);
    std::optional<CCPresetData> parseCCPresetTree (const juce::ValueTree& tree);
    juce::ValueTree buildCCPresetTree (const juce::ValueTree& ccMappings);

    /** An integer as the slot trees and the state block read them: leading white space and
        a sign allowed, reading stops at the first non-digit, no digits give 0, values beyond
        the int range saturate. Numbers and booleans convert directly (doubles truncate;
        non-finite ones give 0). */
    int readInteger (const juce::var& value) noexcept;

    /** A flag as the framework's var reads one (a non-zero number, or text that reads as a
        non-zero integer or says "true"), with the text's integer read by readInteger, so
        that a long run of digits cannot overflow. */
    bool readBoolean (const juce::var& value) noexcept;

    constexpr int maxXmlDepth = 64; // equals UntrustedInput::maxXmlDepth

    /** True only for a regular file (not a pipe, device or folder), which is the only kind
        read from outside: anything else in its place could block a read or never end. */
    bool isRegularFile (const juce::File& file);

    namespace Ids
    {
        extern const juce::Identifier preset;          // "Preset"
        extern const juce::Identifier parameters;      // "Parameters"
        extern const juce::Identifier onsetSettings;   // "OnsetSettings"
        extern const juce::Identifier ccMappings;      // "CCMappings"
        extern const juce::Identifier ccPreset;        // "CCPreset"
        extern const juce::Identifier disableTooltips; // "disableTooltips"
        extern const juce::Identifier instancePresets; // "INSTANCE_PRESETS"
    }
}
