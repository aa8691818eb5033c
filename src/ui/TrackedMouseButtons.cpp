#include "ui/TrackedMouseButtons.h"

namespace
{
// The framework keeps the query in a protected member of the window class; a class of that
// family may set it.
struct RealtimeModifierQuery : juce::ComponentPeer
{
    static void answerFromTrackedState()
    {
        getNativeRealtimeModifiers = [] { return juce::ModifierKeys::currentModifiers; };
    }
};
}

TrackedMouseButtons::TrackedMouseButtons (juce::Component& ownerToWatch)
    : owner (ownerToWatch)
{
    owner.addComponentListener (this);
    juce::Desktop::getInstance().addGlobalMouseListener (this);
    answerFromTrackedState();
}

TrackedMouseButtons::~TrackedMouseButtons()
{
    juce::Desktop::getInstance().removeGlobalMouseListener (this);
    owner.removeComponentListener (this);
}

void TrackedMouseButtons::answerFromTrackedState()
{
   #if JUCE_LINUX || JUCE_BSD
    RealtimeModifierQuery::answerFromTrackedState();
   #endif
}

void TrackedMouseButtons::mouseDown (const juce::MouseEvent&)
{
    answerFromTrackedState();
}

void TrackedMouseButtons::componentParentHierarchyChanged (juce::Component&)
{
    answerFromTrackedState();
}
