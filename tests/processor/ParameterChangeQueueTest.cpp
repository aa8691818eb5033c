#include <gtest/gtest.h>
#include "processor/KavrolAudioProcessor.h"
#include "processor/ParameterChangeQueue.h"
#include "WorkMeters.h"

#include <thread>

namespace
{
// Records what the host would see of one parameter, from construction until stop().
struct HostEventRecorder : juce::AudioProcessorParameter::Listener
{
    explicit HostEventRecorder (juce::AudioProcessorParameter* p) : parameter (p) { parameter->addListener (this); }
    ~HostEventRecorder() override { stop(); }

    void stop()
    {
        if (parameter != nullptr)
            parameter->removeListener (this);
        parameter = nullptr;
    }

    juce::AudioProcessorParameter* parameter;
    juce::StringArray events;
    void parameterValueChanged (int, float v) override { events.add ("set " + juce::String (v, 3)); }
    void parameterGestureChanged (int, bool starting) override { events.add (starting ? "begin" : "end"); }
};

struct QueueFixture : ::testing::Test
{
    KavrolAudioProcessor processor;
    ParameterChangeQueue queue;

    QueueFixture() { processor.stopTimer(); } // the test drains by hand

    juce::RangedAudioParameter* param (const char* id) { return processor.valueTreeState.getParameter (id); }

    // Pushes from a thread other than the message thread (as the audio thread does).
    template <typename Fn>
    void onOtherThread (Fn&& fn)
    {
        std::thread t (std::forward<Fn> (fn));
        t.join();
    }
};
} // namespace

TEST_F (QueueFixture, ThirtyOneOfThirtyTwoThenDrop)
{
    auto* rate = param ("rate");
    onOtherThread ([&]
    {
        for (int i = 0; i < 32; ++i)
            queue.push (rate, (float) i / 100.0f, false);
    });
    EXPECT_EQ (queue.getNumPending(), 31);

    HostEventRecorder rec (rate);
    queue.drain();
    rec.stop();

    ASSERT_EQ (rec.events.size(), 31);
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ (rec.events[i], "set " + juce::String ((float) i / 100.0f, 3)); // in push order; the 32nd is lost
    EXPECT_NEAR (rate->getValue(), 0.30f, 2.0e-3f); // the parameter snaps to its 0.01 step

    // After one drain the ring takes 31 again.
    onOtherThread ([&] { for (int i = 0; i < 31; ++i) queue.push (rate, (float) (i + 1) / 100.0f, false); });
    EXPECT_EQ (queue.getNumPending(), 31);
    queue.drain();
    EXPECT_EQ (queue.getNumPending(), 0);
}

TEST_F (QueueFixture, MessageThreadPushesHaveTheirOwnRingAndKeepGlobalOrder)
{
    auto* vol = param ("outputVolume");
    HostEventRecorder rec (vol);

    onOtherThread ([&] { queue.push (vol, 0.1f, false); });
    queue.push (vol, 0.2f, false); // message thread
    onOtherThread ([&] { queue.push (vol, 0.3f, false); });
    queue.push (vol, 0.4f, false);
    queue.drain();
    rec.stop();

    EXPECT_EQ (rec.events, juce::StringArray ({ "set 0.100", "set 0.200", "set 0.300", "set 0.400" }));
    EXPECT_NEAR (vol->getValue(), 0.4f, 2.0e-3f); // the later change of one parameter wins
}

TEST_F (QueueFixture, GestureWrappingReachesTheHost)
{
    auto* steps = param ("sequencerNumSteps");
    auto* rate = param ("rate");
    HostEventRecorder stepsRec (steps), rateRec (rate);

    queue.push (steps, steps->convertTo0to1 (16.0f), true);
    queue.push (rate, 0.25f, false);
    queue.drain();
    stepsRec.stop();
    rateRec.stop();

    ASSERT_EQ (stepsRec.events.size(), 3);
    EXPECT_EQ (stepsRec.events[0], "begin");
    EXPECT_TRUE (stepsRec.events[1].startsWith ("set"));
    EXPECT_EQ (stepsRec.events[2], "end");
    EXPECT_EQ (rateRec.events, juce::StringArray ({ "set 0.250" }));
    EXPECT_FLOAT_EQ (processor.getRawParameter ("sequencerNumSteps"), 16.0f);
}

TEST_F (QueueFixture, NullParameterTakesNoSlot)
{
    queue.push (nullptr, 0.5f, true);
    EXPECT_EQ (queue.getNumPending(), 0);
    processor.pushParameterChange ("noSuchParameter", 1.0f, false);
    EXPECT_EQ (processor.parameterChangeQueue.getNumPending(), 0);
}

TEST_F (QueueFixture, TwoThreadsPushingAtOnceLoseNothingAndCorruptNothing)
{
    auto* a = param ("rate");
    auto* b = param ("crossfade");
    HostEventRecorder recA (a), recB (b);

    // Each thread pushes 15 values in increasing order: 30 fit into the 31 usable slots.
    std::atomic<bool> go { false };
    auto producer = [&] (juce::RangedAudioParameter* p)
    {
        while (! go.load()) {}
        for (int i = 1; i <= 15; ++i)
            queue.push (p, (float) i / 100.0f, (i % 2) == 0);
    };
    std::thread t1 (producer, a), t2 (producer, b);
    go = true;
    t1.join();
    t2.join();

    EXPECT_EQ (queue.getNumPending(), 30);
    queue.drain();
    recA.stop();
    recB.stop();

    for (auto* rec : { &recA, &recB })
    {
        juce::StringArray sets;
        int begins = 0, ends = 0;
        for (auto& e : rec->events)
        {
            if (e.startsWith ("set")) sets.add (e);
            begins += e == "begin";
            ends += e == "end";
        }
        ASSERT_EQ (sets.size(), 15);
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ (sets[i], "set " + juce::String ((float) (i + 1) / 100.0f, 3));
        EXPECT_EQ (begins, 7);
        EXPECT_EQ (ends, 7);
    }
}

TEST_F (QueueFixture, ProcessorTimerDrainsAndDestructionDropsPending)
{
    // The processor's own timer applies queued changes on the message thread.
    processor.startTimer (33);
    processor.pushParameterChange ("rate", 2.0f, false);
    WorkMeters::pumpUntil ([this] { return std::abs (processor.getRawParameter ("rate") - 2.0f) <= 1.0e-4f; });
    EXPECT_NEAR (processor.getRawParameter ("rate"), 2.0f, 1.0e-4f);

    // Destroying a processor with changes still waiting is harmless: they are dropped.
    auto other = std::make_unique<KavrolAudioProcessor>();
    other->pushParameterChange ("rate", 3.0f, true);
    other.reset();
}

TEST_F (QueueFixture, MessageThreadAndOtherThreadsEachHaveThirtyOneSlots)
{
    // Pushes on the message thread are recognised as such (their own ring), so the
    // audio thread's 31 slots stay free for it.
    auto* amount = param ("breakAmount"); // linear, whole steps: 0.1 and 0.2 are exact
    // Values alternate: a repeat of the newest pending value would not take a slot.
    for (int i = 0; i < 40; ++i)
        queue.push (amount, i % 2 == 0 ? 0.1f : 0.3f, false);
    EXPECT_EQ (queue.getNumPending(), 31);

    onOtherThread ([&] { for (int i = 0; i < 40; ++i) queue.push (amount, i % 2 == 0 ? 0.2f : 0.4f, false); });
    EXPECT_EQ (queue.getNumPending(), 62);

    queue.drain();
    EXPECT_EQ (queue.getNumPending(), 0);
    EXPECT_NEAR (amount->getValue(), 0.2f, 1.0e-6f); // the other thread pushed last
}

TEST_F (QueueFixture, ChangesPushedDuringADrainWaitForTheNextOne)
{
    auto* rate = param ("rate");
    auto* fade = param ("crossfade");

    // A listener that reacts to a drained change by queueing another one, as the
    // knob-mode listener does when it rewrites the step count.
    struct Chain : juce::AudioProcessorParameter::Listener
    {
        ParameterChangeQueue& q; juce::RangedAudioParameter* next; int calls = 0;
        Chain (ParameterChangeQueue& queueRef, juce::RangedAudioParameter* p) : q (queueRef), next (p) {}
        void parameterValueChanged (int, float) override { ++calls; q.push (next, 0.75f, false); }
        void parameterGestureChanged (int, bool) override {}
    } chain (queue, fade);

    rate->addListener (&chain);
    queue.push (rate, 0.5f, false);
    queue.drain();
    rate->removeListener (&chain);

    EXPECT_EQ (chain.calls, 1);
    EXPECT_EQ (queue.getNumPending(), 1); // the change made during the drain waits
    EXPECT_GT (std::abs (fade->getValue() - 0.75f), 1.0e-3f);
    queue.drain();
    EXPECT_EQ (queue.getNumPending(), 0);
    EXPECT_NEAR (fade->getValue(), 0.75f, 2.0e-3f);
}

TEST_F (QueueFixture, ARepeatOfTheNewestWaitingValueTakesNoSlot)
{
    auto* rate = param ("rate");
    auto* fade = param ("crossfade");
    HostEventRecorder rec (rate);
    onOtherThread ([&]
    {
        for (int i = 0; i < 100; ++i)
            queue.push (rate, 0.25f, true); // a caller repeating its change at every block
        queue.push (fade, 0.5f, false);
        queue.push (rate, 0.25f, true);    // still the newest waiting value for "rate"
        queue.push (rate, 0.75f, false);
        queue.push (rate, 0.25f, false);   // differs from the newest waiting one: kept
    });
    EXPECT_EQ (queue.getNumPending(), 4);
    queue.drain();
    rec.stop();
    EXPECT_EQ (rec.events.joinIntoString (" "), "begin set 0.250 end set 0.750 set 0.250");
    EXPECT_NEAR (rate->getValue(), 0.25f, 2.0e-3f);

    // Once drained, the same value is a new change again.
    onOtherThread ([&] { queue.push (rate, 0.25f, false); });
    EXPECT_EQ (queue.getNumPending(), 1);
    queue.drain();
}
