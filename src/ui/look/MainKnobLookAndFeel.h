#pragma once

#include "ui/look/FilmStripLookAndFeel.h"

// Placeholder until the big-knob and button look lands.
class MainKnobLookAndFeel : public FilmStripLookAndFeel
{
};
