#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "processor/KavrolAudioProcessor.h"
#include "ui/EditorTestFixture.h"
#include "ui/panels/OptionsDialog.h"

namespace panel_test
{
// The message loop is run through the editor tests' own helpers (the same functions, so
// that a file seeing both sets of helpers finds one of each).
using editor_test::pump;
using editor_test::pumpUntil;

template <typename T>
void collect (juce::Component& root, std::vector<T*>& found)
{
    for (auto* child : root.getChildren())
    {
        if (auto* t = dynamic_cast<T*> (child))
            found.push_back (t);
        collect (*child, found);
    }
}

template <typename T>
std::vector<T*> findAll (juce::Component& root)
{
    std::vector<T*> found;
    collect (root, found);
    return found;
}

// The occurrence-th component of type T (in child order) whose text matches.
template <typename T>
T* findByText (juce::Component& root, const juce::String& text, int occurrence = 0)
{
    for (auto* c : findAll<T> (root))
    {
        juce::String t;
        if constexpr (std::is_base_of_v<juce::Label, T>)
            t = c->getText();
        else if constexpr (std::is_base_of_v<juce::Button, T>)
            t = c->getButtonText();
        else
            t = c->getName();

        if (t == text && occurrence-- == 0)
            return c;
    }
    return nullptr;
}

// A click as the user makes it: the button toggles (when it does) and its listeners,
// attachments first, then its own handler, run from the message loop.
inline void click (juce::Button& button)
{
    button.triggerClick();
    pump (30);
}

inline float rawParameter (KavrolAudioProcessor& p, const char* id)
{
    return p.valueTreeState.getRawParameterValue (id)->load();
}

inline void setParameterPlain (KavrolAudioProcessor& p, const char* id, float plain)
{
    auto* parameter = p.valueTreeState.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plain));
}

// A processor and its settings panel at the size the editor gives it, with the
// construction-time notifications already delivered and every callback recorded.
struct PanelFixture
{
    PanelFixture()
    {
        panel = std::make_unique<OptionsDialog> (processor.valueTreeState, processor.ccMappingManager);
        panel->setSize (820, 472);
        pump (50);
        connect();
    }

    void connect()
    {
        panel->onSettingsChanged = [this] { ++settingsChanged; };
        panel->onPresetSelected = [this] (int n) { presetsSelected.push_back (n); };
        panel->onInitializePreset = [this] (int n) { presetsInitialised.push_back (n); };
        panel->onCCPresetSelected = [this] (int n) { ccPresetsSelected.push_back (n); };
    }

    juce::Component& content() { return panel->getContentComponent(); }

    template <typename T>
    T& find (const juce::String& text, int occurrence = 0)
    {
        auto* c = findByText<T> (content(), text, occurrence);
        if (c == nullptr)
            ADD_FAILURE() << "no component \"" << text << "\"";
        return *c;
    }

    MappingRow& rowFor (int control)
    {
        for (auto& r : panel->getMappingRows())
            if (r->control == control)
                return *r;
        ADD_FAILURE() << "no row for control " << control;
        return *panel->getMappingRows().front();
    }

    KavrolAudioProcessor processor;
    std::unique_ptr<OptionsDialog> panel;
    int settingsChanged = 0;
    std::vector<int> presetsSelected, presetsInitialised, ccPresetsSelected;
};
} // namespace panel_test
