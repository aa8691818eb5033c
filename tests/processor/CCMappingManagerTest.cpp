#include <gtest/gtest.h>

#include <limits>
#include "processor/CCMappingManager.h"
#include "WorkMeters.h"

#include <future>
#include <thread>

namespace
{
juce::ValueTree makeMappingRow (const juce::Identifier& type, int control, int cc)
{
    juce::ValueTree row (type);
    row.setProperty ("control", control, nullptr);
    row.setProperty ("cc", cc, nullptr);
    return row;
}

struct CallbackCounter
{
    int calls = 0;
    std::function<void()> callback() { return [this] { ++calls; }; }
};

// The controls of a CC as the audio thread sees them.
std::vector<int> audioControls (const CCMappingManager& manager, int cc)
{
    CCMappingManager::ControlList list;
    manager.getControlsForCC (cc, list);
    return { list.begin(), list.end() };
}

// The audio thread's view of every CC number matches the table, in table order.
void expectAudioViewMatchesTable (const CCMappingManager& manager)
{
    for (int cc = 0; cc < CCMappingManager::numCCNumbers; ++cc)
        EXPECT_EQ (audioControls (manager, cc), manager.getControlsForCC (cc)) << "CC " << cc;
}
} // namespace

TEST (CCMappingManagerTest, ControlNamesAndIds)
{
    struct Row { int index; const char* name; const char* id; };
    const Row rows[] = {
        { 0, "TARVO knob", "" },
        { 1, "BREAK knob", "breakAmount" },
        { 3, "AUTO button", "" },
        { 8, "STUTTER!", "stutterEnabled" },
        { 15, "XFADE dial", "crossfade" },
        { 19, "STUTTER VOL START (dB)", "stutterVolStart" },
        { 25, "TIMESTRETCH BRAINDANCE (%)", "timestretchBraindance" },
        { 30, "NUM SLICES", "numSlices" },
        { 31, "TUNNEL!", "tunnelEnabled" },
        { 32, "FILE NAVIGATOR", "" },
        { 33, "TARVO REROLL", "" },
        { 34, "Unknown", "" },
        { -1, "Unknown", "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.index);
        EXPECT_EQ (CCMappingManager::getControlName (row.index), juce::String (row.name));
        EXPECT_EQ (CCMappingManager::getControlParameterId (row.index), juce::String (row.id));
        EXPECT_STREQ (CCMappingManager::getControlParameterIdLiteral (row.index), row.id);
    }
}

TEST (CCMappingManagerTest, MapOperationsAndCallbacks)
{
    CCMappingManager manager;
    CallbackCounter counter;
    manager.setMappingChangeCallback (counter.callback());

    EXPECT_EQ (manager.getCCForControl (15), -1);

    manager.setMapping (15, 21);
    manager.setMapping (1, 21);
    manager.setMapping (26, 7);
    EXPECT_EQ (counter.calls, 3);
    EXPECT_EQ (manager.getCCForControl (15), 21);
    EXPECT_EQ (manager.getControlsForCC (21), (std::vector<int> { 1, 15 }));

    expectAudioViewMatchesTable (manager);

    manager.setMapping (15, 22); // replaces the control's previous CC
    EXPECT_EQ (manager.getControlsForCC (21), (std::vector<int> { 1 }));
    EXPECT_EQ (manager.getControlsForCC (22), (std::vector<int> { 15 }));
    expectAudioViewMatchesTable (manager);

    manager.removeMapping (1);
    EXPECT_EQ (manager.getCCForControl (1), -1);
    EXPECT_TRUE (manager.getControlsForCC (21).empty());
    expectAudioViewMatchesTable (manager);

    manager.clearMappings();
    EXPECT_EQ (manager.getCCForControl (26), -1);
    EXPECT_EQ (counter.calls, 6);
    expectAudioViewMatchesTable (manager);

    // Controls this table does not have are never stored.
    manager.setMapping (34, 5);
    manager.setMapping (-1, 5);
    EXPECT_TRUE (manager.getControlsForCC (5).empty());
    EXPECT_EQ (manager.getCCForControl (34), -1);
}

TEST (CCMappingManagerTest, LearnArmsMovesAndStops)
{
    CCMappingManager manager;
    CallbackCounter counter;
    manager.setMappingChangeCallback (counter.callback());

    EXPECT_FALSE (manager.learnFromIncomingCC (10)); // not armed: nothing bound
    EXPECT_EQ (counter.calls, 0);

    EXPECT_FALSE (manager.startLearning (3));
    EXPECT_TRUE (manager.startLearning (15)); // arming again only moves the target
    EXPECT_TRUE (manager.isLearning());
    EXPECT_EQ (manager.getLearnTarget(), 15);

    EXPECT_TRUE (manager.learnFromIncomingCC (21));
    EXPECT_FALSE (manager.isLearning());
    EXPECT_EQ (counter.calls, 0); // never called back on the audio thread
    EXPECT_EQ (manager.getCCForControl (15), 21);
    EXPECT_EQ (manager.getCCForControl (3), -1);

    // Reported on the message thread: binding, then learn lowered.
    EXPECT_EQ (manager.reportLearnedCCs(), 1);
    EXPECT_EQ (counter.calls, 2);
    EXPECT_EQ (manager.reportLearnedCCs(), 0);
    EXPECT_EQ (counter.calls, 2);

    manager.startLearning (4);
    EXPECT_TRUE (manager.stopLearning());
    EXPECT_FALSE (manager.isLearning());
    EXPECT_EQ (counter.calls, 3);
    EXPECT_FALSE (manager.stopLearning());
    EXPECT_EQ (manager.getCCForControl (4), -1);
}

// Stopping learn calls back without holding the mapping lock: another thread can read
// the mapping from inside that callback.
TEST (CCMappingManagerTest, StopLearningCallsBackOutsideTheLock)
{
    CCMappingManager manager;
    manager.setMapping (7, 70);
    std::future<int> reader;
    bool readWhileInCallback = false;

    manager.setMappingChangeCallback ([&]
    {
        reader = std::async (std::launch::async, [&manager] { return manager.getCCForControl (7); });
        // A hang guard: the read takes microseconds unless the lock is held here.
        readWhileInCallback = reader.wait_for (std::chrono::milliseconds (WorkMeters::hangGuardMs)) == std::future_status::ready;
    });

    manager.startLearning (7);
    EXPECT_TRUE (manager.stopLearning());
    EXPECT_TRUE (readWhileInCallback);
    ASSERT_TRUE (reader.valid());
    EXPECT_EQ (reader.get(), 70);
    manager.setMappingChangeCallback ({});
}

TEST (CCMappingManagerTest, TreeRoundTrip)
{
    CCMappingManager source;
    source.setMapping (0, 1);
    source.setMapping (15, 21);
    source.setMapping (31, 21);
    source.setMapping (33, 127);

    const auto tree = source.createMappingsTree();
    EXPECT_TRUE (tree.hasType ("CCMappings"));
    ASSERT_EQ (tree.getNumChildren(), 4);
    EXPECT_TRUE (tree.getChild (0).hasType ("Mapping"));

    // Through XML text, as the state block and preset files carry it.
    const auto reread = juce::ValueTree::fromXml (tree.toXmlString());

    CCMappingManager target;
    target.setMapping (5, 99); // replaced as a whole
    target.loadMappingsFromTree (reread);

    for (int k = 0; k < CCMappingManager::numControls; ++k)
        EXPECT_EQ (target.getCCForControl (k), source.getCCForControl (k)) << k;
}

TEST (CCMappingManagerTest, LoadingAcceptsAndRejectsRows)
{
    struct Case
    {
        const char* what;
        juce::ValueTree tree;
        std::vector<std::pair<int, int>> expected; // control, cc
        int callbacks;
    };

    juce::ValueTree mixed ("CCMappings");
    mixed.appendChild (makeMappingRow ("Mapping", 2, 10), nullptr);
    mixed.appendChild (makeMappingRow ("Mapping", -1, 11), nullptr);   // out of range: ignored
    mixed.appendChild (makeMappingRow ("Mapping", 34, 12), nullptr);   // out of range: ignored
    mixed.appendChild (makeMappingRow ("Mapping", 1000, 13), nullptr); // out of range: ignored
    mixed.appendChild (makeMappingRow ("Other", 6, 14), nullptr);      // any child type is read
    mixed.appendChild (makeMappingRow ("Mapping", 2, 15), nullptr);    // a later row wins

    juce::ValueTree noCC ("CCMappings");
    juce::ValueTree onlyControl ("Mapping");
    onlyControl.setProperty ("control", 3, nullptr);
    noCC.appendChild (onlyControl, nullptr);

    juce::ValueTree preset ("Preset");
    preset.appendChild (makeMappingRow ("Mapping", 1, 1), nullptr);

    Case cases[] = {
        { "mixed rows", mixed, { { 2, 15 }, { 6, 14 } }, 1 },
        { "rows without cc", noCC, {}, 1 },
        { "tree of another type", preset, { { 20, 20 } }, 0 }, // a wrong tree changes nothing
        { "invalid tree", juce::ValueTree(), { { 20, 20 } }, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CCMappingManager manager;
        manager.setMapping (20, 20);
        CallbackCounter counter;
        manager.setMappingChangeCallback (counter.callback());

        manager.loadMappingsFromTree (c.tree);

        EXPECT_EQ (counter.calls, c.callbacks);
        int mappedCount = 0;
        for (int k = 0; k < CCMappingManager::numControls; ++k)
            if (manager.getCCForControl (k) != -1)
                ++mappedCount;
        EXPECT_EQ (mappedCount, (int) c.expected.size());
        for (auto [control, cc] : c.expected)
            EXPECT_EQ (manager.getCCForControl (control), cc);
    }
}

TEST (CCMappingManagerTest, LegacyStyleTextRowsOutsideRangeAreIgnored)
{
    // Rows as the compact state text yields them: huge and negative control numbers.
    juce::ValueTree tree ("CCMappings");
    tree.appendChild (makeMappingRow ("Mapping", 2147483647, 1), nullptr);
    tree.appendChild (makeMappingRow ("Mapping", -2147483647, 2), nullptr);
    tree.appendChild (makeMappingRow ("Mapping", 33, 3), nullptr);

    CCMappingManager manager;
    manager.loadMappingsFromTree (tree);
    EXPECT_EQ (manager.getControlsForCC (1).size(), 0u);
    EXPECT_EQ (manager.getControlsForCC (2).size(), 0u);
    EXPECT_EQ (manager.getControlsForCC (3), (std::vector<int> { 33 }));
    EXPECT_EQ (manager.createMappingsTree().getNumChildren(), 1);
}

// Rows read from a file hold text: digit runs beyond the int range saturate rather than
// wrap round to a small number (2^32 + 2 must not become control 2).
TEST (CCMappingManagerTest, TextRowsBeyondTheIntRangeSaturate)
{
    juce::ValueTree tree ("CCMappings");
    const auto textRow = [&tree] (const char* control, const char* cc)
    {
        juce::ValueTree row ("Mapping");
        row.setProperty ("control", control, nullptr);
        row.setProperty ("cc", cc, nullptr);
        tree.appendChild (row, nullptr);
    };
    textRow ("4294967298", "7");
    textRow ("5", "4294967306");
    textRow (" 6", "12");

    CCMappingManager manager;
    manager.loadMappingsFromTree (tree);
    EXPECT_EQ (manager.getCCForControl (2), -1);
    EXPECT_EQ (manager.getCCForControl (5), std::numeric_limits<int>::max());
    EXPECT_EQ (manager.getCCForControl (6), 12);
}

// Learns on the audio thread while the message thread replaces the callback and reports:
// every learn is reported twice, only ever on the reporting thread, whichever callback
// is in place.
TEST (CCMappingManagerTest, LearnsAreReportedOnTheMessageThreadOnly)
{
    CCMappingManager manager;
    std::atomic<int> calls { 0 }, callsElsewhere { 0 };
    std::atomic<bool> done { false };
    const auto messageThread = std::this_thread::get_id();
    const auto count = [&]
    {
        ++calls;
        if (std::this_thread::get_id() != messageThread)
            ++callsElsewhere;
    };
    manager.setMappingChangeCallback (count);

    // Arming comes from the message thread in the application; here the audio thread arms
    // itself, so every one of its CCs learns.
    std::thread audio ([&]
    {
        for (int i = 0; i < 2000; ++i)
        {
            manager.startLearning (i % CCMappingManager::numControls);
            manager.learnFromIncomingCC (i % 128);
        }
        done = true;
    });

    int reported = 0;
    while (! done.load())
    {
        auto payload = std::make_shared<int> (reported);
        manager.setMappingChangeCallback ([count, payload] { if (*payload >= 0) count(); });
        reported += manager.reportLearnedCCs();
    }
    audio.join();
    reported += manager.reportLearnedCCs();
    manager.setMappingChangeCallback ({});

    EXPECT_EQ (reported, 2000);
    EXPECT_EQ (calls.load(), 2 * 2000);
    EXPECT_EQ (callsElsewhere.load(), 0);
    EXPECT_FALSE (manager.isLearning());
    // The last learn (control 1999 % 34 = 27, CC 1999 % 128 = 79) is in the table.
    EXPECT_EQ (manager.getCCForControl (27), 79);
    expectAudioViewMatchesTable (manager);
}

// Between a learn and the moment the table takes it in, the audio thread's look-ups
// already follow the new binding: the control leaves its old CC and joins the learned
// one in table order. Taking it in changes nothing the audio thread sees.
TEST (CCMappingManagerTest, AudioLookUpsFollowALearnAtOnce)
{
    struct Case
    {
        const char* what;
        int target, learnedCC;
        std::vector<int> onOldCC, onLearnedCC; // controls on CC 5 and on the learned CC
    };
    // Before each learn: controls 1 and 15 on CC 5, controls 2 and 26 on CC 21.
    const Case cases[] = {
        { "control moves to another CC", 15, 21, { 1 }, { 2, 15, 26 } },
        { "unmapped control joins", 20, 21, { 1, 15 }, { 2, 20, 26 } },
        { "same CC again", 1, 5, { 1, 15 }, { 1, 15 } },
        { "CC nobody used", 26, 99, { 1, 15 }, { 26 } },
        { "target outside the table binds nothing", 40, 21, { 1, 15 }, { 2, 26 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CCMappingManager manager;
        manager.setMapping (1, 5);
        manager.setMapping (15, 5);
        manager.setMapping (2, 21);
        manager.setMapping (26, 21);
        CallbackCounter counter;
        manager.setMappingChangeCallback (counter.callback());

        manager.startLearning (c.target);
        ASSERT_TRUE (manager.learnFromIncomingCC (c.learnedCC));
        EXPECT_FALSE (manager.isLearning());
        EXPECT_EQ (counter.calls, 0);

        // Nothing has taken the learn in yet.
        EXPECT_EQ (audioControls (manager, 5), c.onOldCC);
        EXPECT_EQ (audioControls (manager, c.learnedCC), c.onLearnedCC);

        EXPECT_EQ (manager.reportLearnedCCs(), 1);
        EXPECT_EQ (counter.calls, 2);
        EXPECT_EQ (audioControls (manager, 5), c.onOldCC);
        EXPECT_EQ (audioControls (manager, c.learnedCC), c.onLearnedCC);
        EXPECT_EQ (manager.getControlsForCC (c.learnedCC), c.onLearnedCC);
        expectAudioViewMatchesTable (manager);
    }
}

// A learn is taken into the table by whatever reaches the table first, in the order of
// events: an edit made after the learn wins over it, a tree saved after it holds it.
TEST (CCMappingManagerTest, LaterEditsSeeTheLearnFirst)
{
    struct Edit { const char* what; std::function<void (CCMappingManager&)> run; int expectedCC; };
    const Edit edits[] = {
        { "setMapping", [] (CCMappingManager& m) { m.setMapping (15, 30); }, 30 },
        { "removeMapping of another control", [] (CCMappingManager& m) { m.removeMapping (3); }, 21 },
        { "removeMapping", [] (CCMappingManager& m) { m.removeMapping (15); }, -1 },
        { "clearMappings", [] (CCMappingManager& m) { m.clearMappings(); }, -1 },
        { "loadMappingsFromTree of its own tree", [] (CCMappingManager& m)
          {
              const auto tree = m.createMappingsTree();
              CCMappingManager other;
              other.loadMappingsFromTree (tree);
              m.clearMappings();
              m.loadMappingsFromTree (other.createMappingsTree());
          }, 21 },
        { "startLearning of another control", [] (CCMappingManager& m) { m.startLearning (4); m.stopLearning(); }, 21 },
    };

    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.what);
        CCMappingManager manager;
        manager.startLearning (15);
        ASSERT_TRUE (manager.learnFromIncomingCC (21));

        edit.run (manager);
        EXPECT_EQ (manager.getCCForControl (15), edit.expectedCC);
        expectAudioViewMatchesTable (manager);
        EXPECT_EQ (manager.reportLearnedCCs(), 1);
    }
}

// Edits call the change callback (which posts a message, and may allocate) only after
// unlocking: a read of the table made from another thread while the callback runs gets
// through at once.
TEST (CCMappingManagerTest, EditsCallTheCallbackWithoutHoldingTheLock)
{
    juce::ValueTree tree ("CCMappings");
    tree.appendChild (makeMappingRow ("Mapping", 4, 40), nullptr);

    struct Edit { const char* what; std::function<void (CCMappingManager&)> run; int calls; };
    const Edit edits[] = {
        { "setMapping", [] (CCMappingManager& m) { m.setMapping (2, 20); }, 1 },
        { "removeMapping", [] (CCMappingManager& m) { m.removeMapping (2); }, 1 },
        { "clearMappings", [] (CCMappingManager& m) { m.clearMappings(); }, 1 },
        { "loadMappingsFromTree", [&] (CCMappingManager& m) { m.loadMappingsFromTree (tree); }, 1 },
        { "stopLearning", [] (CCMappingManager& m) { m.startLearning (3); m.stopLearning(); }, 1 },
        { "reportLearnedCCs", [] (CCMappingManager& m)
          {
              m.startLearning (3);
              m.learnFromIncomingCC (30);
              m.reportLearnedCCs();
          }, 2 },
    };

    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.what);
        CCMappingManager manager;
        int calls = 0;
        int readsThrough = 0;
        std::vector<std::unique_ptr<std::atomic<bool>>> done;
        std::vector<std::thread> readers;
        manager.setMappingChangeCallback ([&]
        {
            ++calls;
            auto& finished = *done.emplace_back (std::make_unique<std::atomic<bool>> (false));
            readers.emplace_back ([&manager, &finished] { manager.getCCForControl (2); finished = true; });
            // A bounded poll with a wide margin; while the lock is held it never ends early.
            for (int i = 0; i < 10000 && ! finished.load(); ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            readsThrough += finished.load() ? 1 : 0;
        });

        edit.run (manager);
        for (auto& reader : readers)
            reader.join(); // joined here: on a lock held through the callback they can only end now
        EXPECT_EQ (calls, edit.calls);
        EXPECT_EQ (readsThrough, edit.calls);
    }
}
