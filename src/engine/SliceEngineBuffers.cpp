#include "engine/SliceEngine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

// Sample buffers (load, install while playing, pitch-preserved switch) and slice positions.
//
// A loaded sample is moved in (the loading thread made it), or copied on the calling
// (message) thread before the engine is taken; while it is held buffers are only swapped
// (the operation may run on the audio thread), and the buffers they replace are released
// after it is given back, so the audio thread never makes a big copy or free. A replaced buffer that voices still read is moved (not
// copied) into retiredBuffers; the audio thread only marks such entries unused, and
// releaseUnusedRetiredBuffers frees them on the message thread.
//
// The engine holds one copy of the sample: currentBuffer. originalBuffer is filled only
// while a pitch-preserved render plays, to keep the unstretched audio it was made from.

namespace
{
    size_t bytesOf (const juce::AudioBuffer<float>& b) noexcept
    {
        return (size_t) b.getNumChannels() * (size_t) b.getNumSamples() * sizeof (float);
    }

    // Views of sample memory lent to readers on other threads (a re-stretch reads the
    // sample it works on without a copy). While any lives, no replaced buffer is freed
    // before it has gone: the freeing thread waits for that, never the caller. Kept for
    // the whole process, as a freeing thread may outlive the engine that started it.
    struct LentViews
    {
        std::mutex mutex;
        std::condition_variable allGone;
        int count = 0;
        int releasesWaiting = 0;   // freeing threads waiting for the views to go

        static LentViews& get()
        {
            static LentViews views;
            return views;
        }

        bool any()
        {
            const std::lock_guard<std::mutex> l (mutex);
            return count > 0;
        }

        void waitUntilNone()
        {
            std::unique_lock<std::mutex> l (mutex);
            ++releasesWaiting;
            allGone.wait (l, [this] { return count == 0; });
            --releasesWaiting;
        }
    };

    struct LentView
    {
        LentView (const juce::AudioBuffer<float>& buffer, std::shared_ptr<const void> o)
            : view (const_cast<float* const*> (buffer.getArrayOfReadPointers()), buffer.getNumChannels(),
                    buffer.getNumSamples()),
              owner (std::move (o))
        {
            auto& views = LentViews::get();
            const std::lock_guard<std::mutex> l (views.mutex);
            ++views.count;
        }

        ~LentView()
        {
            auto& views = LentViews::get();
            const std::lock_guard<std::mutex> l (views.mutex);
            if (--views.count == 0)
                views.allGone.notify_all();
        }

        juce::AudioBuffer<float> view;   // refers to the lent memory, owns none
        std::shared_ptr<const void> owner;

        JUCE_DECLARE_NON_COPYABLE (LentView)
    };

    // Frees replaced buffers of some size on a short-lived thread of their own, so the
    // message thread does not wait while the system takes back hundreds of megabytes.
    // Declared after the buffers it names and before the engine is taken, its destructor runs
    // once it is given back; smaller buffers (and all, when no thread can be had) are
    // freed by the caller's scope as before.
    struct ReleaseElsewhere
    {
        juce::AudioBuffer<float>* first = nullptr;
        juce::AudioBuffer<float>* second = nullptr;
        std::vector<RetiredBuffer>* retired = nullptr;

        static constexpr size_t worthAThread = (size_t) 8 << 20;

        ~ReleaseElsewhere()
        {
            size_t bytes = (first != nullptr ? bytesOf (*first) : 0) + (second != nullptr ? bytesOf (*second) : 0);
            if (retired != nullptr)
                for (const auto& r : *retired)
                    bytes += bytesOf (r.buffer);
            if (bytes == 0)
                return;

            // Memory a lent view may still read waits for the views to go.
            const bool lent = LentViews::get().any();
            if (bytes < worthAThread && ! lent)
                return;

            struct Held
            {
                juce::AudioBuffer<float> first, second;
                std::vector<RetiredBuffer> retired;
            };
            try
            {
                auto held = std::make_unique<Held>();
                if (first != nullptr) std::swap (held->first, *first);
                if (second != nullptr) std::swap (held->second, *second);
                if (retired != nullptr) std::swap (held->retired, *retired);
                std::thread ([h = std::move (held), lent]
                {
                    if (lent)
                        LentViews::get().waitUntilNone();
                }).detach();
            }
            catch (...)
            {
                // No thread: whatever was taken is freed here, once no lent view can
                // read it any more (the views go when their readers end).
                if (lent)
                    LentViews::get().waitUntilNone();
            }
        }
    };


    std::vector<float> withoutNonFinite (const std::vector<float>& positions)
    {
        std::vector<float> result;
        result.reserve (positions.size());
        for (auto p : positions)
            if (std::isfinite (p))
                result.push_back (p);
        return result;
    }
}

//==============================================================================
void SliceEngine::releaseUnusedRetiredBuffers()
{
    // Only message-thread operations resize the list, so its capacity can be read here
    // without holding the engine, and both lists below are sized before it is taken.
    const size_t capacity = std::max<size_t> (8, retiredBuffers.capacity());
    std::vector<RetiredBuffer> keep, dead;
    const bool any = exclusive ([&]
    {
        bool unused = false;
        for (const auto& r : retiredBuffers)
            unused = unused || ! r.inUse;
        return unused;
    });
    if (! any)
        return;

    keep.reserve (capacity);
    dead.reserve (capacity);
    const ReleaseElsewhere handOff { nullptr, nullptr, &dead };
    exclusive ([&]
    {
        if (retiredBuffers.size() > keep.capacity())
            return;   // grown meanwhile: left for the next call
        for (auto& r : retiredBuffers)
        {
            if (r.inUse)
                keep.push_back (std::move (r));
            else
                dead.push_back (std::move (r));
        }
        retiredBuffers.swap (keep);
        // 'keep' now holds only moved-from (empty) entries
    });
    // 'dead' and the old storage in 'keep' are freed here, after the engine is given back
}

std::vector<RetiredBuffer> SliceEngine::makeRetiredRoom() const
{
    std::vector<RetiredBuffer> room;
    if (retiredBuffers.size() >= retiredBuffers.capacity())
        room.reserve (std::max<size_t> (8, retiredBuffers.capacity() * 2));
    return room;
}

void SliceEngine::takeRetiredRoom (std::vector<RetiredBuffer>& room) noexcept
{
    if (room.capacity() <= retiredBuffers.capacity() || room.capacity() < retiredBuffers.size() + 1)
        return;
    room.clear();
    for (auto& r : retiredBuffers)
        room.push_back (std::move (r));
    retiredBuffers.swap (room);
}

int SliceEngine::retireCurrentBuffer (bool repointVoices)
{
    const int id = nextRetiredId++;

    if (currentBuffer.getNumSamples() > 0 && currentBuffer.getNumChannels() > 0)
    {
        RetiredBuffer r;
        r.buffer = std::move (currentBuffer);
        r.sampleRate = bufferSampleRate;
        r.id = id;
        r.inUse = true;
        retiredBuffers.push_back (std::move (r));
    }
    currentBuffer = juce::AudioBuffer<float>();

    if (repointVoices)
    {
        if (mainVoice.bufferId == 0)
            mainVoice.bufferId = id;
        for (auto& f : fadingVoices)
            if (f.bufferId == 0)
                f.bufferId = id;
    }
    return id;
}

//==============================================================================
void SliceEngine::loadSample (juce::AudioBuffer<float>&& buffer, double sampleRate)
{
    juce::AudioBuffer<float> fresh (std::move (buffer)), noOriginal;
    std::vector<RetiredBuffer> oldRetired;
    oldRetired.reserve (8);
    const ReleaseElsewhere handOff { &fresh, &noOriginal, &oldRetired };
    oldRetired.reserve (std::max<size_t> (8, retiredBuffers.capacity()));
    exclusive ([&]
    {
        std::swap (currentBuffer, fresh);
        std::swap (originalBuffer, noOriginal);
        bufferSampleRate = sampleRate;
        pitchPreserved = false;
        resetPlayback (oldRetired);
    });
    // the replaced buffers are freed here, after the engine is given back
}

void SliceEngine::loadSample (const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    loadSample (juce::AudioBuffer<float> (buffer), sampleRate);
}

void SliceEngine::installSampleBuffer (const juce::AudioBuffer<float>& buffer, const std::vector<float>& positions,
                                       double sampleRate, int sliceIndex, float positionInSlice)
{
    installSampleBuffer (juce::AudioBuffer<float> (buffer), positions, sampleRate, sliceIndex, positionInSlice);
}

void SliceEngine::installSampleBuffer (juce::AudioBuffer<float>&& buffer, const std::vector<float>& positions,
                                       double sampleRate, int sliceIndex, float positionInSlice)
{
    releaseUnusedRetiredBuffers();

    juce::AudioBuffer<float> fresh (std::move (buffer)), noOriginal;
    // Swapped in whole (reserved for later even slicing), so the audio thread never
    // allocates for it; the replaced positions come back in it.
    auto cleanPositions = withoutNonFinite (positions);
    cleanPositions.reserve (std::max<size_t> (cleanPositions.size(), slicePositionReserve));
    auto room = makeRetiredRoom();
    std::vector<RetiredBuffer> released;
    released.reserve (std::max<size_t> (8, retiredBuffers.capacity() + 1));

    // Declared after the buffers above, so they (holding what was replaced) are freed
    // after the engine is given back.
    const ReleaseElsewhere handOff { &fresh, &noOriginal, &released };
    exclusive ([&]
    {
        takeRetiredRoom (room);

        // Retire the playing buffer under a fresh id; the voices reading it are re-pointed below.
        const double oldRate = bufferSampleRate;
        const int oldLength = currentBuffer.getNumSamples();
        const int id = retireCurrentBuffer (false);

        // Install the new buffer; it is unstretched until the caller says otherwise, unless a
        // stretched copy is playing (the caller then sets the original itself).
        std::swap (currentBuffer, fresh);
        if (! pitchPreserved)
            std::swap (originalBuffer, noOriginal);
        if (sampleRate > 0.0 && std::isfinite (sampleRate))
            bufferSampleRate = sampleRate;
        pitchPreserved = false;

        // Take the given slice positions when there are at least two of them.
        if (cleanPositions.size() >= 2)
        {
            slicePositions.swap (cleanPositions);
            numSlices = (int) slicePositions.size() - 1;
            ++sliceGeneration;
        }

        // An empty buffer leaves nothing to play.
        const int N = currentBuffer.getNumSamples();
        if (N <= 0)
        {
            resetPlayback (released);
            return;
        }

        // Where playback resumes: the same relative position inside the clamped slice.
        const int k = juce::jlimit (0, std::max (0, numSlices - 1), sliceIndex);
        const float s = k < (int) slicePositions.size() ? slicePositions[(size_t) k] : 0.0f;
        const float e = k + 1 < (int) slicePositions.size() ? slicePositions[(size_t) k + 1] : 1.0f;
        const float width = std::max (e - s, 0.000001f);
        const float f = std::isfinite (positionInSlice) ? juce::jlimit (0.0f, 1.0f, positionInSlice) : 0.0f;
        const double newPosition = ((double) (f * width) + (double) s) * (double) N;

        const float mainSpeed = mainVoice.speed;
        const float mainGain = mainVoice.gain;
        const float mainPan = mainVoice.pan;

        // Voices on the old buffer now read the retired copy, at a speed corrected for its rate.
        if (oldLength > 0)
        {
            auto repoint = [&] (SliceVoice& v)
            {
                if (v.bufferId != 0)
                    return;
                v.bufferId = id;
                if (! v.freeRunning && ! v.reverse && oldRate > 0.0)
                    v.speed = (float) ((double) v.speed * oldRate / bufferSampleRate);
            };
            repoint (mainVoice);
            for (auto& fv : fadingVoices)
                repoint (fv);
        }

        // The old main voice fades out while the new one fades in.
        addFadingCopy (mainVoice);

        // The main voice starts on the new buffer.
        fadeInMainVoiceOnCurrentBuffer (newPosition, s, e, mainSpeed, mainGain, mainPan);

        // Playback state for the new slice, the stretch heads started afresh.
        currentSlice = k;
        currentSliceStart = s;
        currentSliceEnd = e;
        playing = true;
        grainCounter = 0;
        activeHead = 0;
        headSwitchCounter = 0;
        headSwitching = false;
        for (auto& h : readHeads)
            h = StretchReadHead{};
        grainPanFlip = false;
    });
}

void SliceEngine::setOriginalBuffer (juce::AudioBuffer<float>&& buffer)
{
    juce::AudioBuffer<float> fresh (std::move (buffer));
    const ReleaseElsewhere handOff { &fresh, nullptr, nullptr };
    exclusive ([&] { std::swap (originalBuffer, fresh); });
    // the replaced original is freed off this thread once the engine is given back
}

void SliceEngine::setOriginalBuffer (const juce::AudioBuffer<float>& buffer)
{
    setOriginalBuffer (juce::AudioBuffer<float> (buffer));
}

void SliceEngine::switchToBuffer (juce::AudioBuffer<float>&& source)
{
    // engine held; on return 'source' holds whatever has to be freed by the caller
    if (source.getNumSamples() <= 0 || source.getNumChannels() <= 0)
        return;

    if (currentBuffer.getNumSamples() <= 0 || ! playing)
    {
        std::swap (currentBuffer, source);
        return;
    }

    const int oldLength = currentBuffer.getNumSamples();
    const double oldPosition = mainVoice.position;
    retireCurrentBuffer (true);
    std::swap (currentBuffer, source);
    const int newLength = currentBuffer.getNumSamples();

    addFadingCopy (mainVoice);

    // The voice and the read heads keep their place as a fraction of the sample.
    const auto rescale = [oldLength, newLength] (double p)
    {
        p = std::isfinite (p) ? p / (double) oldLength * (double) newLength : 0.0;
        return juce::jlimit (0.0, (double) (newLength - 1), p);
    };
    fadeInMainVoiceOnCurrentBuffer (rescale (oldPosition), currentSliceStart, currentSliceEnd,
                                    voiceSpeed, voiceGain, mainVoice.pan);
    for (auto& h : readHeads)
        h.position = rescale (h.position);

    grainCounter = 0;
}

void SliceEngine::restoreOriginalBuffer()
{
    releaseUnusedRetiredBuffers();

    // Without an original, currentBuffer is unstretched already. The original is moved
    // back, not copied: the engine holds one copy of the sample again.
    if (originalBuffer.getNumSamples() <= 0 || originalBuffer.getNumChannels() <= 0)
        return;

    juce::AudioBuffer<float> source;
    auto room = makeRetiredRoom();
    const ReleaseElsewhere handOff { &source, nullptr, nullptr };
    exclusive ([&]
    {
        takeRetiredRoom (room);
        std::swap (source, originalBuffer);
        switchToBuffer (std::move (source));
    });
    // whatever 'source' and 'room' now hold is freed once the engine is given back
}

void SliceEngine::installPitchPreservedBuffer (const juce::AudioBuffer<float>& stretched)
{
    installPitchPreservedBuffer (juce::AudioBuffer<float> (stretched));
}

void SliceEngine::installPitchPreservedBuffer (juce::AudioBuffer<float>&& stretched)
{
    installPitchPreservedBuffer (std::move (stretched), juce::AudioBuffer<float>());
}

void SliceEngine::installPitchPreservedBuffer (juce::AudioBuffer<float>&& stretched,
                                               juce::AudioBuffer<float>&& unstretchedCopy)
{
    releaseUnusedRetiredBuffers();

    juce::AudioBuffer<float> source (std::move (stretched)), unstretched (std::move (unstretchedCopy));
    const ReleaseElsewhere handOff { &source, &unstretched, nullptr };

    if (source.getNumSamples() <= 0 || source.getNumChannels() <= 0)
        return;

    // The unstretched audio stays as the original: a second copy, because fading voices
    // may go on reading the playing buffer once it is retired. The re-stretching thread
    // made one; without it the copy is made here (before the engine is taken; only message-thread
    // operations replace currentBuffer). One already kept needs none.
    if (originalBuffer.getNumSamples() > 0)
    {
        // 'unstretched' is not needed: freed with the rest
    }
    else if (unstretched.getNumChannels() != currentBuffer.getNumChannels()
             || unstretched.getNumSamples() != currentBuffer.getNumSamples())
    {
        unstretched.makeCopyOf (currentBuffer);
    }

    auto room = makeRetiredRoom();
    exclusive ([&]
    {
        takeRetiredRoom (room);
        if (originalBuffer.getNumSamples() <= 0)
            std::swap (originalBuffer, unstretched);
        switchToBuffer (std::move (source));
    });
    // whatever 'source', 'unstretched' and 'room' now hold is freed once the engine is given back
}

std::shared_ptr<const juce::AudioBuffer<float>> SliceEngine::lendBuffer (const juce::AudioBuffer<float>& buffer,
                                                                        std::shared_ptr<const void> owner)
{
    if (buffer.getNumSamples() <= 0 || buffer.getNumChannels() <= 0)
        return {};

    const auto lent = std::make_shared<LentView> (buffer, std::move (owner));
    return std::shared_ptr<const juce::AudioBuffer<float>> (lent, &lent->view);
}

std::shared_ptr<const juce::AudioBuffer<float>> SliceEngine::lendUnstretchedBuffer() const
{
    return lendBuffer (getUnstretchedBuffer(), nullptr);
}

int SliceEngine::getReleasesWaitingForLentViews()
{
    auto& views = LentViews::get();
    const std::lock_guard<std::mutex> l (views.mutex);
    return views.releasesWaiting;
}

void SliceEngine::releaseRetiredBuffers (std::vector<RetiredBuffer>& released)
{
    const ReleaseElsewhere handOff { nullptr, nullptr, &released };
}

void SliceEngine::setPitchPreserved (bool shouldBePreserved)
{
    exclusive ([&]
    {
        pitchPreserved = shouldBePreserved;
    });
}

//==============================================================================
std::vector<float> SliceEngine::getSlicePositions()
{
    if (isHeldByCallingThread())
        return slicePositions;

    // Sized here and filled while the engine is held, so the copy never allocates there.
    std::vector<float> copy;
    for (size_t room = slicePositionReserve;; room *= 2)
    {
        copy.reserve (room);
        const bool fits = exclusive ([&]
        {
            if (slicePositions.size() > copy.capacity())
                return false;
            copy.assign (slicePositions.begin(), slicePositions.end());
            return true;
        });
        if (fits)
            return copy;
    }
}

float SliceEngine::getSlicePosition (int i) const
{
    if (i < 0 || i >= (int) slicePositions.size())
        return 0.0f;
    return slicePositions[(size_t) i];
}

void SliceEngine::setSlicePositions (const std::vector<float>& positions)
{
    releaseUnusedRetiredBuffers();

    // A "nan" read from a file never reaches the sort.
    auto list = withoutNonFinite (positions);
    if (list.size() < 2)
        return;

    for (auto& p : list)
        p = juce::jlimit (0.0f, 1.0f, p);
    std::sort (list.begin(), list.end());
    list.erase (std::unique (list.begin(), list.end()), list.end());

    if (list.front() > 0.0f)
        list.insert (list.begin(), 0.0f);
    if (list.back() < 1.0f)
        list.push_back (1.0f);

    // Swapped in whole, with room for later even slicing; the replaced positions come
    // back in 'list' and are freed here.
    list.reserve (std::max<size_t> (list.size(), slicePositionReserve));
    exclusive ([&]
    {

    const int N = currentBuffer.getNumSamples();
    if (N > 0 && bufferSampleRate > 0.0 && list.size() >= 2)
    {
        // Thinned in place: the values kept are moved to the front (never past the one read).
        const double gap = 0.05 * bufferSampleRate / (double) N;
        size_t kept = 1;
        for (size_t i = 1; i + 1 < list.size(); ++i)
            if ((double) list[i] - (double) list[kept - 1] >= gap)
                list[kept++] = list[i];

        const float last = list.back();
        if ((double) last - (double) list[kept - 1] >= gap || kept < 2)
            list[kept++] = last;   // a sample shorter than 50 ms still keeps one slice
        else
            list[kept - 1] = last;

        list.resize (kept);
    }

    slicePositions.swap (list);
    ++sliceGeneration;
    const int count = (int) slicePositions.size();
    numSlices = count - 1;
    if (currentSlice >= count - 1)
        currentSlice = count - 2;

    refreshVoiceBounds();
    });
}

void SliceEngine::setEvenSlices (int n)
{
    n = std::max (1, n);
    const auto fill = [n] (std::vector<float>& positions)
    {
        positions.resize ((size_t) n + 1);
        for (int i = 0; i <= n; ++i)
            positions[(size_t) i] = juce::jlimit (0.0f, 1.0f, (float) i / (float) n);
    };

    // Filled in place within the reserved capacity. A grid beyond it is made by the
    // calling thread and swapped in whole (the replaced positions are freed there); the
    // audio thread never needs one, as no slice count it sets exceeds the reserve.
    const bool filled = exclusive ([&]
    {
        if ((size_t) n + 1 > slicePositions.capacity() && ! isAudioThreadHolding())
            return false;
        numSlices = n;
        ++sliceGeneration;
        fill (slicePositions);
        refreshVoiceBounds();
        return true;
    });
    if (filled)
        return;

    std::vector<float> grid;
    grid.reserve (std::max<size_t> ((size_t) n + 1, slicePositionReserve));
    fill (grid);
    exclusive ([&]
    {
        numSlices = n;
        ++sliceGeneration;
        slicePositions.swap (grid);
        refreshVoiceBounds();
    });
}

void SliceEngine::setNumSlices (int n)
{
    exclusive ([&]
    {
        n = std::max (1, n);
        if (n != numSlices)
            setEvenSlices (n);
    });
}

void SliceEngine::setSlicePosition (int i, float value)
{
    exclusive ([&]
    {
        if (i < 0 || i >= (int) slicePositions.size() || ! std::isfinite (value))
            return;
        slicePositions[(size_t) i] = juce::jlimit (0.0f, 1.0f, value);
        ++sliceGeneration;
        refreshVoiceBounds();
    });
}

void SliceEngine::refreshVoiceBounds()
{
    if (currentSlice < 0 || currentSlice + 1 >= (int) slicePositions.size())
        return;

    const float s = slicePositions[(size_t) currentSlice];
    const float e = slicePositions[(size_t) currentSlice + 1];
    const float oldStart = currentSliceStart;
    const float oldEnd = currentSliceEnd;
    currentSliceStart = s;
    currentSliceEnd = e;

    const int N = currentBuffer.getNumSamples();
    if (N <= 0)
        return;

    int lo = 0, hi = N, oldLo = 0, oldHi = N;
    computeRegion (N, s, e, lo, hi);
    computeRegion (N, oldStart, oldEnd, oldLo, oldHi);

    auto clampPosition = [this] (double& position, bool isReverse, int l, int h)
    {
        if (! std::isfinite (position))
            position = isReverse ? (double) (h - 1) : (double) l;
        else if (playbackMode == PingPong)
            position = isReverse ? std::min (position, (double) (h - 1)) : std::max (position, (double) l);
        else
            position = juce::jlimit ((double) l, (double) (h - 1), position);
    };

    // Each voice is clamped on its own buffer (a fading voice may still read a retired one).
    auto clampVoice = [&] (SliceVoice& v)
    {
        const auto* buffer = getVoiceBuffer (v);
        const int vn = buffer != nullptr ? buffer->getNumSamples() : 0;
        if (vn <= 0)
            return;
        if (v.freeRunning)
        {
            v.position = std::isfinite (v.position) ? juce::jlimit (0.0, (double) (vn - 1), v.position) : 0.0;
            return;
        }
        v.sliceStart = s;
        v.sliceEnd = e;
        int vl = lo, vh = hi;
        if (vn != N)
            computeRegion (vn, s, e, vl, vh);
        clampPosition (v.position, v.reverse, vl, vh);
    };

    // Fading voices are clamped first: a copy made just below for a restart keeps the
    // position the audio was at, so it fades out without a jump.
    for (auto& f : fadingVoices)
        clampVoice (f);

    if (playing)
    {
        const double p0 = mainVoice.position;
        clampVoice (mainVoice);

        if (playbackMode == Loop && ! mainVoice.freeRunning && fadingVoices.empty()
            && std::isfinite (p0) && (p0 < (double) lo || p0 >= (double) hi))
        {
            SliceVoice old = mainVoice;
            old.position = p0;
            addFadingCopy (old);
            mainVoice.position = mainVoice.reverse ? (double) (hi - 1) : (double) lo;
            mainVoice.state = FadeIn;
            mainVoice.fadeCounter = 0;
        }
        else if (playbackMode == PingPong && fadingVoices.empty() && std::isfinite (p0))
        {
            const bool forwardHit = ! mainVoice.reverse && p0 < (double) oldHi && p0 >= (double) hi;
            const bool backwardHit = mainVoice.reverse && p0 > (double) oldLo && p0 <= (double) lo;
            if (forwardHit || backwardHit)
            {
                addFadingCopy (mainVoice);
                mainVoice.reverse = forwardHit;
                mainVoice.position = forwardHit ? (double) (hi - 1) : (double) lo;
                mainVoice.state = FadeIn;
                mainVoice.fadeCounter = 0;
            }
        }
    }

    for (auto& h : readHeads)
    {
        if (! h.active)
            continue;
        h.sliceStart = s;
        h.sliceEnd = e;
        clampPosition (h.position, h.reverse, lo, hi);
    }
}

void SliceEngine::fadeInMainVoiceOnCurrentBuffer (double position, float sliceStart, float sliceEnd,
                                                  float speed, float gain, float pan)
{
    startMainVoice (position, sliceStart, sliceEnd, timestretchEnabled, speed, gain, -1);
    setVoicePan (mainVoice, pan);
    mainVoice.bufferId = 0;
}

int SliceEngine::getSlicePositionCapacity()
{
    return exclusive ([&]
    {
        const int N = currentBuffer.getNumSamples();

        if (N <= 0 || bufferSampleRate <= 0.0)
            return std::numeric_limits<int>::max();

        // One more than the gaps that fit, and one more for rounding at the edges.
        const double gaps = std::floor ((double) N / (0.05 * bufferSampleRate));
        return (int) std::min (gaps + 2.0, (double) std::numeric_limits<int>::max());
    });
}
