// Draws the knob and button artwork that the build embeds into the program:
//   knob_default.png, knob_bipolar.png  96 x 2976: 31 frames of 96 x 96, minimum at the top
//   EurorackButton_Black.png             24 x 48: normal state above, pressed state below
//   001.png ... 128.png                  300 x 300: one big-knob position each, 001 at minimum
//
// Every frame carries its number in its top-left pixel, an opaque colour with red 0x1d and
// green 0x20 (the window's background) and blue = the number: the frame index 0..30 in the
// two strips, the file number 1..128 in the big-knob images. Tests read it to see which
// frame was drawn.
//
// Usage: kavrol_artgen <output folder>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdio>

namespace
{
    const juce::Colour background (0xff1d2025);
    const juce::Colour disc (0xff2a2e35);
    const juce::Colour discEdge (0xff111317);
    const juce::Colour track (0xff33363a);
    // valueArc colours the travelled part of the track; pointer is also used for the bipolar
    // centre dot and the button's dot.
    const juce::Colour valueArc (0xffa9a27a);
    const juce::Colour pointer (0xfffdf4b2);

    constexpr float sweep = juce::MathConstants<float>::pi * 1.5f; // 270 degrees
    // With a 270 degree sweep, proportion 0 points to about half past seven and 1 to half past
    // four, which leaves the bottom quarter empty.
    constexpr float startAngle = -sweep * 0.5f;                    // 0 is straight up

    // This overwrites one pixel, so it must run after the frame is drawn. number is cut to a byte,
    // which is enough for 0..128.
    void markFrame (juce::Image& image, int frameTop, int number)
    {
        image.setPixelAt (0, frameTop, juce::Colour (static_cast<juce::uint8> (0x1d), static_cast<juce::uint8> (0x20),
                                                     static_cast<juce::uint8> (number), static_cast<juce::uint8> (0xff)));
    }

    // One knob position: a dark disc with a light pointer; proportion 0..1 sweeps 270 degrees.
    // A bipolar knob marks its centre and draws its value arc from the centre outwards.
    void drawKnob (juce::Graphics& g, juce::Rectangle<float> area, float proportion, bool bipolar)
    {
        // Only the width is read and every size scales with it, so the same code draws the 96 px
        // strip frames and the 300 px big knob.
        const float size = area.getWidth();
        const auto centre = area.getCentre();
        const float outer = size * 0.5f;
        const float arcRadius = outer * 0.88f;
        // The 1.5 px floor applies only to small areas: a 96 px frame gets 4.8 and a 300 px knob
        // gets 15.
        const float arcThickness = juce::jmax (1.5f, size * 0.05f);
        const float discRadius = outer * 0.70f;
        // For example, proportion 0.5 gives an angle of 0, pointing straight up.
        const float angle = startAngle + sweep * proportion;

        auto arc = [&] (float from, float to, juce::Colour colour)
        {
            juce::Path p;
            p.addCentredArc (centre.x, centre.y, arcRadius, arcRadius, 0.0f, from, to, true);
            g.setColour (colour);
            g.strokePath (p, juce::PathStrokeType (arcThickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        };

        arc (startAngle, startAngle + sweep, track);

        // A unipolar arc starts at the minimum and a bipolar one at the top. Bipolar at proportion
        // 0.25 gives angle -135 + 67.5 = -67.5 degrees, so the arc spans -67.5 to 0.
        const float arcFrom = bipolar ? 0.0f : startAngle;
        // This skips a zero-length arc, as in unipolar frame 0 or bipolar frame 15 (proportion
        // 0.5, angle 0). jmin and jmax make the arc always run from the smaller angle to the
        // larger.
        if (std::abs (angle - arcFrom) > 0.001f)
            arc (juce::jmin (arcFrom, angle), juce::jmax (arcFrom, angle), valueArc);

        if (bipolar)
        {
            const float tick = juce::jmax (1.0f, size * 0.025f);
            g.setColour (pointer.withAlpha (0.8f));
            g.fillEllipse (centre.x - tick, centre.y - outer + tick * 0.5f, tick * 2.0f, tick * 2.0f);
        }

        // The disc is painted after the arcs and the tick and the needle last, so the needle lies
        // on top of everything. The gradient runs lighter at the top to darker at the bottom.
        g.setGradientFill (juce::ColourGradient (disc.brighter (0.15f), centre.x, centre.y - discRadius,
                                                 disc.darker (0.3f), centre.x, centre.y + discRadius, false));
        g.fillEllipse (centre.x - discRadius, centre.y - discRadius, discRadius * 2.0f, discRadius * 2.0f);
        g.setColour (discEdge);
        g.drawEllipse (centre.x - discRadius, centre.y - discRadius, discRadius * 2.0f, discRadius * 2.0f,
                       juce::jmax (1.0f, size * 0.015f));

        const float pointerWidth = juce::jmax (2.0f, size * 0.06f);
        juce::Path needle;
        // The needle is built around the origin pointing up, from 0.92 to 0.37 of the disc radius.
        // It is rotated about the origin and then moved to the centre, so it pivots on the knob's
        // centre.
        needle.addRoundedRectangle (-pointerWidth * 0.5f, -discRadius * 0.92f, pointerWidth, discRadius * 0.55f,
                                    pointerWidth * 0.5f);
        g.setColour (pointer);
        g.fillPath (needle, juce::AffineTransform::rotation (angle).translated (centre));
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        // FileOutputStream appends to an existing file, so any old image is deleted first.
        file.deleteFile();
        juce::FileOutputStream out (file);

        if (! out.openedOk())
            return false;

        juce::PNGImageFormat png;
        // The comma operator flushes before the status is checked, so a write error that shows
        // only on flush still counts as failure.
        return png.writeImageToStream (image, out) && (out.flush(), out.getStatus().wasOk());
    }

    juce::Image makeStrip (bool bipolar)
    {
        constexpr int frame = 96;
        constexpr int frames = 31;
        // Frame i occupies rows i * 96 to i * 96 + 95 of a transparent strip.
        juce::Image strip (juce::Image::ARGB, frame, frame * frames, true);
        juce::Graphics g (strip);

        for (int i = 0; i < frames; ++i)
        {
            drawKnob (g, juce::Rectangle<int> (0, i * frame, frame, frame).toFloat(),
                      static_cast<float> (i) / static_cast<float> (frames - 1), bipolar);
            markFrame (strip, i * frame, i);
        }

        return strip;
    }

    juce::Image makeBigKnob (int number)
    {
        constexpr int size = 300;
        juce::Image image (juce::Image::ARGB, size, size, true);
        {
            juce::Graphics g (image);
            drawKnob (g, { 0.0f, 0.0f, static_cast<float> (size), static_cast<float> (size) },
                      static_cast<float> (number - 1) / 127.0f, false);
        }
        markFrame (image, 0, number);
        return image;
    }

    juce::Image makeButton()
    {
        juce::Image image (juce::Image::ARGB, 24, 48, true);
        juce::Graphics g (image);

        for (int state = 0; state < 2; ++state)
        {
            const bool pressed = state == 1;
            // State 0 fills the top 24 rows and state 1 the bottom 24; a 1 px inset leaves a 22 x
            // 22 body in each.
            const auto body = juce::Rectangle<float> (1.0f, 1.0f + 24.0f * static_cast<float> (state), 22.0f, 22.0f);
            // Pressed reverses the gradient, dark at the top, so the button looks sunk.
            g.setGradientFill (juce::ColourGradient (pressed ? disc.darker (0.4f) : disc.brighter (0.2f), body.getX(), body.getY(),
                                                     pressed ? disc.brighter (0.1f) : disc.darker (0.4f), body.getX(), body.getBottom(),
                                                     false));
            g.fillRoundedRectangle (body, 4.0f);
            g.setColour (discEdge);
            g.drawRoundedRectangle (body, 4.0f, 1.0f);

            // When pressed, the 8 px dot drops half a pixel and becomes fully opaque instead of
            // 0.55.
            const auto dot = body.withSizeKeepingCentre (8.0f, 8.0f).translated (0.0f, pressed ? 0.5f : 0.0f);
            g.setColour (pressed ? pointer : pointer.withAlpha (0.55f));
            g.fillEllipse (dot);
        }

        return image;
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: kavrol_artgen <output folder>\n");
        return 2;
    }

    // A relative argument is resolved against the working directory.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (juce::CharPointer_UTF8 (argv[1]))));

    // An existing folder counts as success, so a rerun overwrites the images.
    if (! folder.createDirectory())
    {
        std::fprintf (stderr, "kavrol_artgen: cannot create %s\n", argv[1]);
        return 1;
    }

    // && stops at the first failed write, and the loop below also stops once ok is false.
    bool ok = writePng (makeStrip (false), folder.getChildFile ("knob_default.png"))
           && writePng (makeStrip (true), folder.getChildFile ("knob_bipolar.png"))
           && writePng (makeButton(), folder.getChildFile ("EurorackButton_Black.png"));

    for (int n = 1; ok && n <= 128; ++n)
        ok = writePng (makeBigKnob (n), folder.getChildFile (juce::String::formatted ("%03d.png", n)));

    if (! ok)
    {
        std::fprintf (stderr, "kavrol_artgen: cannot write the images into %s\n", argv[1]);
        return 1;
    }

    // Exit codes are 2 for bad usage, 1 for a file error and 0 when all 131 images were written.
    return 0;
}
