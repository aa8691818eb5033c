// The stand-alone application: the framework's stand-alone window and plug-in holder,
// set up as the framework's own stand-alone application does, except that the settings
// file and the state stored in it are checked before the properties reader opens it,
// the app stops with a message when there is no display to open its window on, and
// libjack's notices of an absent JACK server are left out of its error stream. Built into
// the stand-alone target only (it supplies the application the framework's entry point
// creates).

// The framework's X11 window system (and the X headers it needs) for the display check.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "app/JackMessageFilter.h"
#include "app/StandaloneSettingsCheck.h"
#include "processor/KavrolAudioProcessor.h"
#include "processor/MidiInputQueue.h"

#include <cstdio>
#include <cstdlib>

namespace
{
// Why no window can be shown, or an empty text when the display answers. Without a
// display the framework's window creation crashes, so the app stops before it. An unset
// DISPLAY is refused rather than taken as the framework's default ":0", which over ssh
// would be somebody else's screen or none.
juce::String whyNoDisplay()
{
    const juce::String displayName (std::getenv ("DISPLAY"));

    if (displayName.trim().isEmpty())
        return "no display: DISPLAY is not set. Start it in a desktop session or over ssh "
               "with X forwarding (ssh -X).";

    auto* windowSystem = juce::XWindowSystem::getInstance();

    if (windowSystem == nullptr || ! windowSystem->isX11Available() || windowSystem->getDisplay() == nullptr)
        return "cannot open the display \"" + displayName + "\" (DISPLAY): no X server answers "
               "there, or it refuses this user.";

    return {};
}

class KavrolStandaloneApplication final : public juce::JUCEApplication,
                                          private juce::Timer
{
public:
    KavrolStandaloneApplication()
    {
        JackMessageFilter::install();

        const auto options = StandaloneSettingsCheck::wrapperOptions (getApplicationName());
        const auto outcome = StandaloneSettingsCheck::checkAndMoveAside (options.getDefaultFile(), [] (const juce::MemoryBlock& state)
        {
            return KavrolAudioProcessor::whyStateBlockRefused (state.getData(), (int) state.getSize());
        });

        if (outcome.refused)
            std::fprintf (stderr, "%s\n", outcome.message.toRawUTF8());

        // A refused file (or state) that could not be moved or copied aside stays unread:
        // the window then runs without stored settings and writes nothing over it.
        settingsReadable = ! outcome.refused || outcome.movedTo != juce::File();
        appProperties.setStorageParameters (options);
    }

    const juce::String getApplicationName() override    { return juce::CharPointer_UTF8 (JucePlugin_Name); }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override          { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        if (const auto why = whyNoDisplay(); why.isNotEmpty())
        {
            std::fprintf (stderr, "%s: %s\n", getApplicationName().toRawUTF8(), why.toRawUTF8());
            setApplicationReturnValue (1);
            quit(); // the event loop does not start
            return;
        }

        const auto background = juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
        mainWindow = std::make_unique<juce::StandaloneFilterWindow> (getApplicationName(), background,
                                                                     settingsReadable ? appProperties.getUserSettings() : nullptr,
                                                                     false);
        mainWindow->setVisible (true);
        takeOverMidiInput();
    }

    void shutdown() override
    {
        releaseMidiInput();
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        // Open dialogs are closed first; the quit is asked again once they are gone.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, []
            {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
        }
        else
        {
            quit();
        }
    }

private:
    // The MIDI inputs feed the processor through a queue of the app's own instead of the
    // framework's player, whose collector the audio thread would have to lock against the
    // MIDI input threads. Done once the window's holder has set its devices up.
    void takeOverMidiInput()
    {
        auto& devices = mainWindow->getDeviceManager();
        devices.removeMidiInputDeviceCallback ({}, &mainWindow->pluginHolder->player);
        devices.addMidiInputDeviceCallback ({}, &midiInput);
        attachMidiInput();
        startTimer (250); // a processor made anew (reset to its default state) is attached again
    }

    void attachMidiInput()
    {
        if (auto* processor = dynamic_cast<KavrolAudioProcessor*> (mainWindow->getAudioProcessor()))
            if (processor->getAttachedMidiInputQueue() != &midiInput)
                processor->attachMidiInputQueue (&midiInput);
    }

    void timerCallback() override
    {
        if (mainWindow != nullptr && mainWindow->pluginHolder != nullptr)
            attachMidiInput();
    }

    // The input's calls stop first (removing the callback waits for one under way), then the
    // processor lets go of the queue; the queue itself outlives the window, so a block still
    // draining it while the audio stops reads live memory.
    void releaseMidiInput()
    {
        stopTimer();
        if (mainWindow == nullptr || mainWindow->pluginHolder == nullptr)
            return;

        mainWindow->getDeviceManager().removeMidiInputDeviceCallback ({}, &midiInput);
        if (auto* processor = dynamic_cast<KavrolAudioProcessor*> (mainWindow->getAudioProcessor()))
            processor->attachMidiInputQueue (nullptr);
    }

    MidiInputQueue midiInput; // declared ahead of the window: destroyed after it
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    bool settingsReadable = true;
};
} // namespace

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new KavrolStandaloneApplication();
}
