#include "processor/KavrolAudioProcessor.h"
#include "io/AudioFileDecoder.h"
#include "io/ByteRelay.h"
#include "import/SlicePersistence.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{
// Reads a whole file into a fresh buffer through the hardened decoder. Only files with
// an extension of a registered audio format are opened. On any failure (no decoder,
// implausible header, allocation failure, read error, stop request of the calling
// thread) the outputs are left untouched and false is returned. The bytes read go on
// through the relay when one is given.
bool readWholeAudioFile (juce::AudioFormatManager& formatManager, const juce::File& file,
                         juce::AudioBuffer<float>& buffer, double& sampleRate, ByteRelay* relay = nullptr)
{
    if (! file.existsAsFile() || formatManager.findFormatForFileExtension (file.getFileExtension()) == nullptr)
        return false;

    AudioFileDecoder::Limits limits;
    limits.maxFramesPerChannel = KavrolAudioProcessor::maxDecodedFramesPerChannel;
    limits.maxTotalSamples = KavrolAudioProcessor::maxDecodedTotalSamples;
    return AudioFileDecoder::decodeFile (file, limits, buffer, sampleRate, relay);
}

double guessBpm (const juce::File& file, int lengthInSamples, double sampleRate)
{
    double bpm = KavrolAudioProcessor::parseBpmFromFileName (file.getFileName());
    if (bpm <= 0.0 && sampleRate > 0.0)
        bpm = KavrolAudioProcessor::estimateBpmFromDuration ((double) lengthInSamples / sampleRate);
    return bpm;
}

bool isAsciiDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }
bool isNameSeparator (juce::juce_wchar c) noexcept { return c == '_' || c == '-' || c == ' '; }

// Value of a run of decimal digits; anything beyond the 32-bit range saturates.
juce::int64 digitRunValue (const juce::String& s, int begin, int end) noexcept
{
    juce::int64 value = 0;
    for (int k = begin; k < end; ++k)
    {
        value = value * 10 + (s[k] - '0');
        if (value > std::numeric_limits<juce::int32>::max())
            return (juce::int64) std::numeric_limits<juce::int32>::max() + 1;
    }
    return value;
}

bool isTempoInNameRange (juce::int64 v) noexcept { return v >= 100 && v <= 200; }

// What the hashing helper of decodeAndHashAudioFile shares with the decoding thread.
// Both hold a share, so a helper left behind never writes into freed memory.
struct HashJob
{
    HashJob (const juce::File& f, juce::Thread* callerThread, const KavrolAudioProcessor::ContentHashing& hashing)
        : file (f),
          hash (hashing.hash),
          stalledSlicesBeforeGivingUp (juce::jmax (1, hashing.stallLimitMs / sliceMs)),
          caller (callerThread)
    {
    }

    // The wait gives up after this many slices in a row without a chunk read.
    static constexpr int sliceMs = 50;
    static constexpr int stalledSlicesWhenAbandoned = 10;

    const juce::File file;
    // The helper's hash (computeContentKey unless replaced), kept by the job so that a
    // helper left behind still has it.
    const std::function<juce::String (const juce::File&, const std::function<bool()>&, ByteRelay&)> hash;
    const int stalledSlicesBeforeGivingUp;
    // The decoder's reads of the file, passed on to be hashed, so it is read once.
    ByteRelay relay;
    std::atomic<bool> abandon { false };
    std::atomic<juce::int64> progress { 0 };
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;       // guarded by mutex
    // The decoding thread, whose stop request also stops the hash; cleared (under mutex)
    // before that thread stops waiting, so a helper left behind never reaches it.
    juce::Thread* caller;    // guarded by mutex
    juce::String key;        // guarded by mutex
};
} // namespace

bool KavrolAudioProcessor::decodeAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer,
                                            double& sampleRate, double& bpm)
{
    return decodeAudioFile (file, buffer, sampleRate, bpm, nullptr);
}

bool KavrolAudioProcessor::decodeAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer,
                                            double& sampleRate, double& bpm, ByteRelay* relay)
{
    juce::AudioBuffer<float> decoded;
    double rate = 0.0;
    if (! readWholeAudioFile (formatManager, file, decoded, rate, relay))
        return false;

    bpm = guessBpm (file, decoded.getNumSamples(), rate);
    sampleRate = rate;
    buffer = std::move (decoded);
    return true;
}

bool KavrolAudioProcessor::decodeAndHashAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer,
                                                   double& sampleRate, double& bpm, juce::String& contentKey)
{
    // The bytes are hashed on a helper thread while this one decodes, so the hash costs
    // hardly any time beside the decode. The file is read once: the decoder passes the
    // bytes it reads on to the helper, which reads only what the decode did not. The
    // helper stops early when the decode fails or the calling thread is asked to stop.
    // Waiting for it is bounded: a helper whose read makes no progress for a while (a
    // stuck device) is left behind without its key, holding its own share of the state
    // it writes.
    auto* caller = juce::Thread::getCurrentThread();
    const auto job = std::make_shared<HashJob> (file, caller, contentHashing);
    std::thread hashing;

    try
    {
        hashing = std::thread ([job]
        {
            const std::function<bool()> shouldStop = [&job]
            {
                job->progress.fetch_add (1, std::memory_order_relaxed);
                if (job->abandon.load (std::memory_order_relaxed))
                    return true;

                // A stop asked of the decoding thread stops the hash at once too, not
                // only once the decode has returned.
                const std::lock_guard<std::mutex> lock (job->mutex);
                return job->caller != nullptr && job->caller->threadShouldExit();
            };
            const auto key = job->hash != nullptr ? job->hash (job->file, shouldStop, job->relay)
                                                  : SlicePersistence::computeContentKey (job->file, shouldStop, job->relay);
            // A decoder still passing bytes on stops doing so.
            job->relay.leave();

            const std::lock_guard<std::mutex> lock (job->mutex);
            job->key = key;
            job->done = true;
            job->finished.notify_all();
        });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: hash after the decode instead.
    }

    const bool hashedBeside = hashing.joinable();
    bool decoded = false;
    juce::String key;

    {
        // Waited for (or left behind) on every way out, an exception included.
        struct Waiter
        {
            std::thread& t;
            HashJob& job;
            juce::Thread* caller;
            const bool& decoded;
            juce::String& key;

            ~Waiter()
            {
                if (! t.joinable())
                    return;

                const auto callerStops = [this] { return caller != nullptr && caller->threadShouldExit(); };
                std::unique_lock<std::mutex> lock (job.mutex);
                auto lastProgress = job.progress.load (std::memory_order_relaxed);
                int stalledSlices = 0;

                for (;;)
                {
                    if (! decoded || callerStops())
                        job.abandon = true;

                    // An abandoned helper returns at its next chunk: it gets less time.
                    const int limit = job.abandon ? juce::jmin (HashJob::stalledSlicesWhenAbandoned, job.stalledSlicesBeforeGivingUp)
                                                  : job.stalledSlicesBeforeGivingUp;
                    if (job.done || stalledSlices >= limit)
                        break;

                    job.finished.wait_for (lock, std::chrono::milliseconds (HashJob::sliceMs));

                    const auto now = job.progress.load (std::memory_order_relaxed);
                    stalledSlices = now == lastProgress ? stalledSlices + 1 : 0;
                    lastProgress = now;
                }

                job.caller = nullptr;

                if (job.done)
                {
                    key = job.key;
                    lock.unlock();
                    t.join();
                }
                else
                {
                    job.abandon = true;
                    lock.unlock();
                    t.detach();
                }
            }
        } waiter { hashing, *job, caller, decoded, key };

        decoded = decodeAudioFile (file, buffer, sampleRate, bpm, hashedBeside ? &job->relay : nullptr);
        // The hash takes what was relayed and reads the rest of the file itself.
        job->relay.finish();
    }

    if (decoded && ! hashedBeside)
        key = SlicePersistence::computeContentKey (file);

    if (decoded)
        contentKey = key;
    return decoded;
}

bool KavrolAudioProcessor::loadAudioFileIntoEngine (const juce::File& file, bool applyTempoGuess)
{
    juce::AudioBuffer<float> decoded;
    double rate = 0.0, bpm = 0.0;
    juce::String contentKey;
    if (! decodeAndHashAudioFile (file, decoded, rate, bpm, contentKey))
        return false;

    installDecodedSample (file, std::move (decoded), rate, applyTempoGuess ? bpm : 0.0, contentKey);
    return true;
}

void KavrolAudioProcessor::installDecodedSample (const juce::File& file, juce::AudioBuffer<float>&& buffer,
                                                 double sampleRate, double bpm, const juce::String& contentKey)
{
    sliceEngine.loadSample (std::move (buffer), sampleRate);

    if (bpm > 0.0)
        if (auto* p = valueTreeState.getParameter (ParameterIds::sourceBPM))
            p->setValueNotifyingHost (p->convertTo0to1 ((float) bpm));

    installEvenSlices (sliceEngine.getNumSlices());
    setKnobMode (currentKnobMode, true);
    setLoadedFile (file.getFullPathName(), contentKey);
}

void KavrolAudioProcessor::syncNumSlicesParameterToEngine()
{
    auto* p = valueTreeState.getParameter (ParameterIds::numSlices);
    if (p == nullptr)
        return;

    const ScopedEvenResliceSuppression suppression (*this);
    int count = 0;
    {
        const juce::ScopedLock sl (sliceCopyLock);
        sliceCopyValid = false;
        getSliceBoundaries (&count);
    }
    const float target = p->convertTo0to1 ((float) count);
    if (std::abs (p->getValue() - target) > 0.000001f)
        p->setValueNotifyingHost (target);
}

void KavrolAudioProcessor::setLoadedFile (const juce::String& path, const juce::String& contentKey)
{
    loadedContentKey = contentKey;

    if (path == loadedFilePath)
        return;

    loadedFilePath = path;
    valueTreeState.state.setProperty ("loadedFile", path, nullptr);
    updateHostDisplay();
}

double KavrolAudioProcessor::parseBpmFromFileName (const juce::String& name)
{
    const auto s = name.toLowerCase();
    const int len = s.length();
    int from = 0;

    for (;;)
    {
        const int i = s.indexOf (from, "bpm");
        if (i < 0)
            return 0.0;

        // Digits after "bpm" take precedence.
        int p = i + 3;
        while (p < len && isNameSeparator (s[p]))
            ++p;
        int e = p;
        while (e < len && isAsciiDigit (s[e]))
            ++e;
        if (e > p)
        {
            const auto v = digitRunValue (s, p, e);
            if (isTempoInNameRange (v))
                return (double) v;
        }

        if (i > 0)
        {
            int q = i - 1;
            while (q >= 0 && isNameSeparator (s[q]))
                --q;
            int b = q;
            while (b >= 0 && isAsciiDigit (s[b]))
                --b;
            if (q > b)
            {
                const auto v = digitRunValue (s, b + 1, q + 1);
                if (isTempoInNameRange (v))
                    return (double) v;
            }
        }

        from = i + 1;
    }
}

double KavrolAudioProcessor::estimateBpmFromDuration (double seconds)
{
    if (! (seconds > 0.0) || ! std::isfinite (seconds))
        return 0.0;

    double best = 0.0, bestScore = -1.0;
    for (int beats : { 2, 4, 8, 16, 32, 64 })
    {
        const double t = std::round (beats * 60.0 / seconds);
        if (t < 100.0 || t > 200.0)
            continue;

        double score = (t >= 130.0 && t <= 150.0) ? 3.0 : (t >= 120.0 && t <= 180.0) ? 2.0 : 1.0;
        if (beats >= 4 && beats <= 32)
            score += 0.5;

        if (score > bestScore)
        {
            bestScore = score;
            best = t;
        }
    }
    return best;
}

FilePreloadThread::DecodeFunction KavrolAudioProcessor::makeFileDecoder()
{
    return [this] (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, double& bpm,
                   juce::String& contentKey)
    {
        return decodeAndHashAudioFile (file, buffer, sampleRate, bpm, contentKey);
    };
}
