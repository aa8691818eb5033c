/*
 * Tests SlicePersistence from the outside: the content key made from a file's bytes, the
 * slice-data file kept per key in the slice folder, loading that file into a PersistedSliceData,
 * and debounced saving on the message thread. Each test gets a fresh fixture whose sandbox
 * supplies a root folder and the slice folder, so one test's files are not seen by the next. Files
 * written by hand, through a PropertiesFile or byte by byte, model what earlier saves left behind,
 * and the tests check how a load or a later save treats them. Timing tests pump the JUCE message
 * loop and bound their waits through WorkMeters instead of sleeping.
 */
#include <gtest/gtest.h>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "import/SlicePersistence.h"
#include "LogCapture.h"
#include "TempFolder.h"
#include "WorkMeters.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // Runs the message loop on the calling thread for the given time, so timers started by
    // scheduleSave can fire and call onSaveComplete inside the test.
    void pumpMessages_persist (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    // Builds a SampleState parameter tree with fixed contents, so a tree read back can be compared
    // with isEquivalentTo; numSlices is stored as a double.
    juce::ValueTree makeSampleState_persist (double bpm, int slices)
    {
        juce::ValueTree t ("SampleState");
        t.setProperty ("sourceBPM", bpm, nullptr);
        t.setProperty ("numSlices", (double) slices, nullptr);
        t.setProperty ("sliceMode", "even", nullptr);
        return t;
    }

    // Starts from the storage options SlicePersistence hands out and only renames the application,
    // so files the tests write or read by hand go through the same options as the class.
    juce::PropertiesFile::Options sliceFileOptions_persist()
    {
        auto o = SlicePersistence::createStorageOptions();
        o.applicationName = "KavrolSliceData";
        return o;
    }

    // The PropertiesFile loads the existing file first, so these pairs are merged into what the
    // file already holds. A failed save fails the test at once.
    void writeSliceFile_persist (const juce::String& key, const juce::StringPairArray& values)
    {
        juce::PropertiesFile props (SlicePersistence::getSliceFile (key), sliceFileOptions_persist());

        for (auto& k : values.getAllKeys())
            props.setValue (k, values[k]);

        ASSERT_TRUE (props.save());
    }

    // Gives an empty text when the file or the value is missing; positions come back in the stored
    // text form, such as "0.000000,0.500000,1.000000".
    juce::String readSliceValue_persist (const juce::String& key, const juce::String& name)
    {
        juce::PropertiesFile props (SlicePersistence::getSliceFile (key), sliceFileOptions_persist());
        return props.getValue (name);
    }

    // Equal element by element, a not-a-number matching only a not-a-number.
    bool samePositions_persist (const std::vector<float>& a, const std::vector<float>& b)
    {
        if (a.size() != b.size())
            return false;

        // Apart from not-a-number, values compare with !=, so 0 and -0 count as equal.
        for (size_t i = 0; i < a.size(); ++i)
            if (std::isnan (a[i]) ? ! std::isnan (b[i]) : a[i] != b[i])
                return false;

        return true;
    }

    // Two distinct fixed keys of 32 characters, the length of every key computeContentKey returns
    // in these tests, used directly without hashing any file.
    const juce::String keyA = "0123456789abcdef0123456789abcdef";
    const juce::String keyB = "fedcba9876543210fedcba9876543210";
}

class SlicePersistenceTest : public ::testing::Test
{
protected:
    // Each test object gets its own sandbox; root and sliceDir copy its two folders so tests can
    // name them directly.
    SliceFolderSandbox sandbox { "kavrol_persist_" };
    const juce::File root = sandbox.root;
    const juce::File sliceDir = sandbox.sliceDir;

    // Creates or overwrites a file under root with the given bytes and returns it; an empty buffer
    // goes through create, so the file still exists with zero length.
    juce::File writeFile (const juce::String& name, const void* data, size_t size)
    {
        auto f = root.getChildFile (name);

        if (size == 0)
            EXPECT_TRUE (f.create().wasOk());   // replaceWithData deletes the file for no data
        else
            EXPECT_TRUE (f.replaceWithData (data, size));

        return f;
    }
};

//==============================================================================
TEST_F (SlicePersistenceTest, ContentKeyIsTheMd5OfTheBytes)
{
    // Each case names the file, gives its bytes and the key computeContentKey must return, as
    // lowercase hex.
    struct Case { const char* name; std::string bytes; const char* expected; };
    const Case cases[] = {
        { "empty.wav", "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "abc.wav", "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "fox.wav", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6" },
    };

    // The zero-length case shows that an existing empty file still gets a key, unlike the missing
    // and unreadable files in the test below.
    for (auto& c : cases)
    {
        auto f = writeFile (c.name, c.bytes.data(), c.bytes.size());
        EXPECT_EQ (SlicePersistence::computeContentKey (f), juce::String (c.expected)) << c.name;
    }
}

TEST_F (SlicePersistenceTest, ContentKeyMatchesMd5sum)
{
    // A fixed seed keeps the bytes, and so any failure, the same from run to run.
    juce::Random rng (1234);

    // Around the 56-byte padding boundary, whole blocks, and a file of several read chunks.
    for (int size : { 1, 55, 56, 63, 64, 65, 300 * 1024 + 17 })
    {
        juce::MemoryBlock data ((size_t) size);

        for (size_t i = 0; i < data.getSize(); ++i)
            data[i] = (char) rng.nextInt (256);

        auto f = writeFile ("data" + juce::String (size) + ".bin", data.getData(), data.getSize());

        // The system md5sum tool gives the reference; its output is the hex digest, a space and
        // the path, so the text before the first space is kept and must be 32 characters.
        juce::ChildProcess md5sum;
        ASSERT_TRUE (md5sum.start (juce::StringArray { "md5sum", f.getFullPathName() }));
        auto expected = md5sum.readAllProcessOutput().upToFirstOccurrenceOf (" ", false, false).trim();
        ASSERT_EQ (expected.length(), 32);

        EXPECT_EQ (SlicePersistence::computeContentKey (f), expected) << size;
    }
}

TEST_F (SlicePersistenceTest, SameBytesUnderTwoNamesShareOneSliceFile)
{
    // sizeof counts the string's ending zero, so both files hold the same 20 bytes.
    const char bytes[] = "RIFF-some-loop-data";
    auto a = writeFile ("a.wav", bytes, sizeof (bytes));
    root.getChildFile ("other").createDirectory();
    auto b = root.getChildFile ("other").getChildFile ("renamed.aif");
    ASSERT_TRUE (b.replaceWithData (bytes, sizeof (bytes)));

    auto keyOfA = SlicePersistence::computeContentKey (a);
    ASSERT_EQ (keyOfA.length(), 32);
    EXPECT_EQ (SlicePersistence::computeContentKey (b), keyOfA);
    // The slice file is named after the key alone, as the key plus ".xml" in the slice folder,
    // which is why two paths with equal bytes meet in one file.
    EXPECT_EQ (SlicePersistence::getSliceFile (keyOfA), sliceDir.getChildFile (keyOfA + ".xml"));

    // Empty trees are passed, so only positions are written; saveNow writes at once instead of
    // waiting for the delay.
    SlicePersistence persistence;
    persistence.scheduleSave (keyOfA, { 0.0f, 0.5f, 1.0f }, {}, {});
    EXPECT_TRUE (persistence.saveNow());

    PersistedSliceData viaB;
    // The key is recomputed from b, so the lookup really goes through the second file's bytes.
    EXPECT_TRUE (SlicePersistence::loadSliceData (SlicePersistence::computeContentKey (b), viaB));
    EXPECT_EQ (viaB.slicePositions, (std::vector<float> { 0.0f, 0.5f, 1.0f }));

    // One changed byte: a new key, so the old data is no longer found.
    char changed[sizeof (bytes)];
    std::memcpy (changed, bytes, sizeof (bytes));
    changed[3] = 'X';
    ASSERT_TRUE (b.replaceWithData (changed, sizeof (changed)));
    const auto changedKey = SlicePersistence::computeContentKey (b);
    ASSERT_EQ (changedKey.length(), 32);
    EXPECT_NE (changedKey, keyOfA);

    PersistedSliceData afterChange;
    // No file exists under the new key, so the load fails and leaves the record's empty positions
    // as they were.
    EXPECT_FALSE (SlicePersistence::loadSliceData (changedKey, afterChange));
    EXPECT_TRUE (afterChange.slicePositions.empty());
}

TEST_F (SlicePersistenceTest, UnreadableOrMissingFilesGiveNoKey)
{
    // A socket exists and is no folder, but cannot be opened for reading (not even by root).
    auto socketFile = root.getChildFile ("s.sock");
    // Binding a UNIX socket to a path under root leaves a socket node there while the test runs.
    int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // strncpy is bounded one short of sun_path's size, and the zeroed addr keeps the last byte as
    // a terminator.
    std::strncpy (addr.sun_path, socketFile.getFullPathName().toRawUTF8(), sizeof (addr.sun_path) - 1);
    ASSERT_EQ (::bind (fd, (sockaddr*) &addr, sizeof (addr)), 0);

    struct Case { const char* what; juce::File file; };
    // Every case must give an empty key: no path, a folder, a missing file, a node that cannot be
    // opened, and a file that opens but fails on reading.
    const Case cases[] = {
        { "empty path", juce::File() },
        { "folder", root },
        { "missing file", root.getChildFile ("nope.wav") },
        { "socket (open fails)", socketFile },
        { "read error after opening", juce::File ("/proc/self/mem") },
    };

    for (auto& c : cases)
        EXPECT_TRUE (SlicePersistence::computeContentKey (c.file).isEmpty()) << c.what;

    ::close (fd);
    ::unlink (socketFile.getFullPathName().toRawUTF8());   // not removed by deleteRecursively
}

TEST_F (SlicePersistenceTest, HashingStopsWhenItsThreadIsAskedToExit)
{
    // A sparse 2 GB file: instant to make, seconds to hash in full.
    auto big = root.getChildFile ("huge.wav");
    // Positioning the stream 2 GiB in (2048 × 1024 × 1024 bytes) and writing one byte extends the
    // file to 2 GiB plus one without writing anything before it.
    const juce::int64 size = (juce::int64) 2048 * 1024 * 1024;
    {
        juce::FileOutputStream out (big);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition (size));
        out.writeByte (1);
    }

    // The stop is measured in bytes read after it, which a busy machine or a sanitizer
    // build does not change, rather than in the time it takes.
    const auto readBefore = WorkMeters::bytesReadByProcess();
    // A negative count means the platform gives no read counter, so the stop could not be
    // measured.
    ASSERT_GE (readBefore, 0) << "the system reports no read counts";

    juce::String key = "unset";

    // The thread writes its result through a reference to key, which starts as "unset", so an
    // empty key afterwards can only come from the hash returning.
    struct Hasher : juce::Thread
    {
        Hasher (juce::File f, juce::String& k) : juce::Thread ("hasher"), file (f), key (k) {}
        void run() override { key = SlicePersistence::computeContentKey (file); }
        juce::File file; juce::String& key;
    } hasher (big, key);

    ASSERT_TRUE (hasher.startThread());

    // Ask for the stop in the middle of the hash: once a few megabytes are read.
    ASSERT_TRUE (WorkMeters::pollUntil ([&] { return WorkMeters::bytesReadByProcess() - readBefore >= 4 * 1024 * 1024; }));
    // The exit flag is raised right after 4 MiB have been read, and the counter is sampled just
    // after, so every later read counts against the hash.
    hasher.signalThreadShouldExit();
    const auto readAtStop = WorkMeters::bytesReadByProcess();
    // The hang guard bounds the wait, so a hash that ignores the flag fails the test instead of
    // blocking for the whole file.
    ASSERT_TRUE (hasher.waitForThreadToExit (WorkMeters::hangGuardMs));
    const auto readAfterStop = WorkMeters::bytesReadByProcess() - readAtStop;

    // Only the piece in hand is finished; a hash that did not look would read the rest
    // of the two gigabytes.
    EXPECT_LT (readAtStop - readBefore, size / 2);
    // At most 2 MiB may be read after the stop, and the abandoned hash must report no key at all.
    EXPECT_LT (readAfterStop, (juce::int64) 2 * 1024 * 1024);
    EXPECT_TRUE (key.isEmpty());
}

//==============================================================================
TEST_F (SlicePersistenceTest, SaveThenLoadInAFreshObject)
{
    auto state = makeSampleState_persist (172.5, 3);
    juce::ValueTree onset ("OnsetSettings");
    onset.setProperty ("method", "Consensus", nullptr);

    {
        SlicePersistence persistence;
        // One third has no exact six-decimal text: the file stores "0.333333" and the load reads
        // back the float nearest that, which is why the check below uses 0.333333f and not 1.0f /
        // 3.0f.
        persistence.scheduleSave (keyA, { 0.0f, 0.25f, 1.0f / 3.0f, 1.0f }, state, onset);
        EXPECT_TRUE (persistence.isSavePending());
        EXPECT_TRUE (persistence.saveNow());
        EXPECT_FALSE (persistence.isSavePending());
        EXPECT_FALSE (persistence.saveNow());   // nothing pending any more
    }

    auto file = sliceDir.getChildFile (keyA + ".xml");
    ASSERT_TRUE (file.existsAsFile());
    auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    // The slice file is in the PropertiesFile XML form, with PROPERTIES as its root element.
    EXPECT_TRUE (xml->hasTagName ("PROPERTIES"));
    EXPECT_EQ (readSliceValue_persist (keyA, "slicePositions"), "0.000000,0.250000,0.333333,1.000000");

    // A new object loads the data, so nothing the saving object held in memory can answer.
    SlicePersistence fresh;
    PersistedSliceData data;
    ASSERT_TRUE (fresh.loadSliceData (keyA, data));
    ASSERT_EQ (data.slicePositions.size(), 4u);
    EXPECT_FLOAT_EQ (data.slicePositions[2], 0.333333f);
    EXPECT_TRUE (data.parameterState.isEquivalentTo (state));
    EXPECT_TRUE (data.customSettings.isEquivalentTo (onset));
}

TEST_F (SlicePersistenceTest, TreesAreWrittenOnlyWhenValidAndOtherKeysAreKept)
{
    sliceDir.createDirectory();
    // Seeds the file with a key the class never sets, to see whether a save keeps it.
    writeSliceFile_persist (keyA, [] { juce::StringPairArray v; v.set ("someOtherKey", "kept"); return v; }());

    auto first = makeSampleState_persist (140.0, 8);
    SlicePersistence persistence;
    persistence.scheduleSave (keyA, { 0.0f, 0.5f, 1.0f }, first, {});
    ASSERT_TRUE (persistence.saveNow());
    // An invalid customSettings tree is not written, so no value exists under that name at all.
    EXPECT_TRUE (readSliceValue_persist (keyA, "customSettings").isEmpty());

    // Invalid trees leave the earlier values alone; positions are always written.
    persistence.scheduleSave (keyA, {}, {}, {});
    ASSERT_TRUE (persistence.saveNow());

    EXPECT_EQ (readSliceValue_persist (keyA, "someOtherKey"), "kept");
    // Empty positions are written as an empty text, replacing the three earlier ones.
    EXPECT_EQ (readSliceValue_persist (keyA, "slicePositions"), "");

    PersistedSliceData data;
    data.slicePositions = { 0.1f, 0.9f };
    // The load still reports success from the valid parameter tree the first save left, though the
    // positions text gives nothing.
    EXPECT_TRUE (SlicePersistence::loadSliceData (keyA, data));
    EXPECT_TRUE (data.parameterState.isEquivalentTo (first));
    EXPECT_FALSE (data.customSettings.isValid());
    EXPECT_EQ (data.slicePositions, (std::vector<float> { 0.1f, 0.9f }));   // an empty text leaves them
}

TEST_F (SlicePersistenceTest, LookupOfHandWrittenFiles)
{
    const juce::String validTree = "<SampleState sourceBPM=\"120.0\"/>";
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const float infF = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* what;
        juce::String positions;
        juce::String parameterState;
        bool expectedResult;
        std::vector<float> expectedPositions;   // starting from { 0.7 }
        // Says whether parameterState must come back valid.
        bool expectTree;
    };

    // From these cases: a load succeeds when it takes at least two positions or a valid parameter
    // tree; a single position is ignored, and each piece between commas becomes a float as parsed,
    // with no sorting, clamping or removal of duplicates. For example "0.5," splits into "0.5" and
    // "", read as 0.5 and 0.
    const Case cases[] = {
        { "one position only", "0.5", {}, false, { 0.7f }, false },
        { "one position and a tree", "0.5", validTree, true, { 0.7f }, true },
        { "two positions", "0,1", {}, true, { 0.0f, 1.0f }, false },
        { "not-a-number and infinity kept as read", "0,nan,0.5,inf,-inf,1", {}, true, { 0.0f, nanF, 0.5f, infF, -infF, 1.0f }, false },
        { "too large for a float becomes infinite", "0,1e300,-1e300,1", {}, true, { 0.0f, infF, -infF, 1.0f }, false },
        { "two pieces, one of them not a number", "nan,0.5", {}, true, { nanF, 0.5f }, false },
        { "empty pieces read as zero", "0.5,", {}, true, { 0.5f, 0.0f }, false },
        { "out of range and duplicates kept", "-0.5,0.5,0.5,2", {}, true, { -0.5f, 0.5f, 0.5f, 2.0f }, false },
        { "tree that is not XML", "", "not <xml", false, { 0.7f }, false },
        { "unsorted positions come back as stored", "0.5,0,1", {}, true, { 0.5f, 0.0f, 1.0f }, false },
        { "tree with text before nested elements", "0,1",
          "<SampleState sourceBPM=\"120.0\">x<A><B/></A></SampleState>", true, { 0.0f, 1.0f }, true },
    };

    sliceDir.createDirectory();

    for (auto& c : cases)
    {
        // The file is deleted before each case, so the values of one case never carry into the
        // next through the merging write.
        auto file = SlicePersistence::getSliceFile (keyA);
        file.deleteFile();

        juce::StringPairArray values;
        // An empty value is not written at all, so such a case tests a missing key rather than an
        // empty one.
        if (c.positions.isNotEmpty()) values.set ("slicePositions", c.positions);
        if (c.parameterState.isNotEmpty()) values.set ("parameterState", c.parameterState);
        writeSliceFile_persist (keyA, values);

        PersistedSliceData data;
        // Starting from 0.7 shows whether the load replaced the positions or left them.
        data.slicePositions = { 0.7f };
        EXPECT_EQ (SlicePersistence::loadSliceData (keyA, data), c.expectedResult) << c.what;
        EXPECT_TRUE (samePositions_persist (data.slicePositions, c.expectedPositions)) << c.what;
        EXPECT_EQ (data.parameterState.isValid(), c.expectTree) << c.what;
    }

    PersistedSliceData nothing;
    // An empty key fails, as does keyB, whose file was never written.
    EXPECT_FALSE (SlicePersistence::loadSliceData ({}, nothing));
    EXPECT_FALSE (SlicePersistence::loadSliceData (keyB, nothing));   // no file
}

namespace
{
    // A slice-data file of many distinct junk keys around the known ones, in either of the
    // framework's forms: XML (one "VALUE" per key) or binary ("PROP", count, zero-ended
    // texts). Junk names are short so that even half a million fit under the size limit.
    struct JunkForm { const char* name; bool binary; int junkKeys; };

    // Makes "k" followed by the base-36 digits of i, least significant first, so every i gives a
    // different name: 0 gives "k", and 37 gives "k11" (37 % 36 is 1, then 37 / 36 is 1).
    std::string junkName_persist (int i)
    {
        std::string name = "k";
        for (; i > 0; i /= 36)
            name += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
        return name;
    }

    void writeJunkSliceFile_persist (const juce::String& key, const JunkForm& form,
                                     const std::vector<std::pair<std::string, std::string>>& known)
    {
        std::string bytes;

        if (form.binary)
        {
            // The count covers junk and known keys together, 500000 + 3 = 500003 in the binary
            // form, and is written as four bytes, lowest first.
            const auto count = (juce::uint32) (form.junkKeys + (int) known.size());
            bytes = "PROP";
            for (int i = 0; i < 4; ++i)
                bytes += (char) ((count >> (8 * i)) & 0xff);

            // Each key and each value is followed by a zero byte; junk values are empty.
            const auto add = [&bytes] (const std::string& k, const std::string& v)
            {
                bytes += k;
                bytes += '\0';
                bytes += v;
                bytes += '\0';
            };

            // Half the junk goes before the known keys and half after, so in the binary form they
            // sit behind 250000 junk entries.
            for (int i = 0; i < form.junkKeys / 2; ++i)
                add (junkName_persist (i), {});
            for (const auto& [k, v] : known)
                add (k, v);
            for (int i = form.junkKeys / 2; i < form.junkKeys; ++i)
                add (junkName_persist (i), {});
        }
        else
        {
            const auto add = [&bytes] (const std::string& k, const std::string& v)
            {
                bytes += "<VALUE name=\"" + k + "\"";
                // A value starting with "<" is placed as a child element, the others in a val
                // attribute; attribute values must hold no quotes, since nothing is escaped.
                bytes += v.rfind ("<", 0) == 0 ? ">" + v + "</VALUE>" : " val=\"" + v + "\"/>";
            };

            bytes = "<PROPERTIES>";
            for (int i = 0; i < form.junkKeys / 2; ++i)
                add (junkName_persist (i), "1");
            for (const auto& [k, v] : known)
                add (k, v);
            for (int i = form.junkKeys / 2; i < form.junkKeys; ++i)
                add (junkName_persist (i), "1");
            bytes += "</PROPERTIES>";
        }

        // Written as raw bytes, not through a PropertiesFile, so the file has exactly the layout
        // built above.
        ASSERT_TRUE (SlicePersistence::getSliceFile (key).replaceWithData (bytes.data(), bytes.size()));
    }

    // Junk names stay short: 500000 is below 36^4 = 1679616, so no name is longer than "k" plus
    // four digits.
    const JunkForm junkForms_persist[] = {
        { "XML form", false, 40000 },
        { "binary form", true, 500000 },
    };

    // Every junk file carries these; the tests expect them to load as the positions 0, 0.5 and 1
    // and two trees of types SampleState and OnsetSettings.
    const std::vector<std::pair<std::string, std::string>> knownValues_persist = {
        { "slicePositions", "0,0.5,1" },
        { "parameterState", "<SampleState sourceBPM=\"120\"/>" },
        { "customSettings", "<OnsetSettings method=\"2\"/>" },
    };

    // Runs `check` once per form, each time over a slice-data file for `key` newly written
    // in that form: the known values among many junk keys.
    template <typename Check>
    void forEachJunkSliceFile_persist (const juce::File& dir, const juce::String& key, Check&& check)
    {
        dir.createDirectory();

        for (const auto& form : junkForms_persist)
        {
            // Labels failures raised inside check with the form's name.
            SCOPED_TRACE (form.name);
            writeJunkSliceFile_persist (key, form, knownValues_persist);
            check (form);
        }
    }
}

TEST_F (SlicePersistenceTest, ManyJunkKeysStillLoadTheKnownOnes)
{
    // Both forms must give the three known values however many junk keys surround them.
    forEachJunkSliceFile_persist (sliceDir, keyA, [&] (const JunkForm&)
    {
        PersistedSliceData data;
        ASSERT_TRUE (SlicePersistence::loadSliceData (keyA, data));
        EXPECT_EQ (data.slicePositions, (std::vector<float> { 0.0f, 0.5f, 1.0f }));
        EXPECT_EQ (data.parameterState.getType().toString(), "SampleState");
        EXPECT_EQ (data.customSettings.getType().toString(), "OnsetSettings");
    });
}

// The load polls its stop between keys: once the stop is asked for, it returns without
// reading another key, and leaves the record as it was.
TEST_F (SlicePersistenceTest, ALoadStopsBetweenKeys)
{
    // The query answers true on its hundredth call, long before the known keys in the middle of
    // either file.
    constexpr int stopAtQuery = 100;

    forEachJunkSliceFile_persist (sliceDir, keyA, [&] (const JunkForm&)
    {
        int queries = 0;
        PersistedSliceData data;
        data.slicePositions = { 0.25f };
        // Exactly 100 queries are made, so none follows the stop; the record keeps 0.25 and gets
        // no tree.
        EXPECT_FALSE (SlicePersistence::loadSliceData (keyA, data, [&] { return ++queries >= stopAtQuery; }));
        EXPECT_EQ (queries, stopAtQuery);
        EXPECT_EQ (data.slicePositions, (std::vector<float> { 0.25f }));
        EXPECT_FALSE (data.parameterState.isValid());

        // Without a query of its own, the load asks the calling thread.
        struct Loader : juce::Thread
        {
            Loader() : juce::Thread ("slice-data loader") {}
            // The first load runs with the exit flag clear and must find the data; once the thread
            // flags itself, the same load must fail and leave its record empty.
            void run() override
            {
                found = SlicePersistence::loadSliceData (keyA, data);
                signalThreadShouldExit();
                foundAfterStop = SlicePersistence::loadSliceData (keyA, dataAfterStop);
            }
            PersistedSliceData data, dataAfterStop;
            // foundAfterStop starts true, so the check below passes only if the second load really
            // returned false.
            bool found = false, foundAfterStop = true;
        } loader;

        ASSERT_TRUE (loader.startThread());
        ASSERT_TRUE (loader.waitForThreadToExit (WorkMeters::hangGuardMs));
        EXPECT_TRUE (loader.found);
        EXPECT_EQ (loader.data.slicePositions.size(), 3u);
        EXPECT_FALSE (loader.foundAfterStop);
        EXPECT_TRUE (loader.dataAfterStop.slicePositions.empty());
    });
}

// A write keeps the file's values of the known keys it does not set, and of the first
// few other keys; the junk beyond them is not carried from write to write.
TEST_F (SlicePersistenceTest, AWriteOverManyJunkKeysKeepsTheKnownOnesAndFewOthers)
{
    forEachJunkSliceFile_persist (sliceDir, keyA, [&] (const JunkForm& form)
    {
        SlicePersistence persistence;
        // customSettings is left invalid, so the file's OnsetSettings value must survive the
        // write.
        persistence.scheduleSave (keyA, { 0.0f, 0.25f, 1.0f }, makeSampleState_persist (99.0, 2), {});
        ASSERT_TRUE (persistence.saveNow());

        PersistedSliceData data;
        ASSERT_TRUE (SlicePersistence::loadSliceData (keyA, data));
        EXPECT_EQ (data.slicePositions, (std::vector<float> { 0.0f, 0.25f, 1.0f }));
        EXPECT_EQ ((double) data.parameterState["sourceBPM"], 99.0);
        EXPECT_EQ (data.customSettings.getType().toString(), "OnsetSettings");

        const auto written = juce::parseXML (SlicePersistence::getSliceFile (keyA));
        ASSERT_NE (written, nullptr);
        // Both forms come back as XML: the three known keys plus between 1 and 64 of the others.
        EXPECT_GE (written->getNumChildElements(), 3 + 1);
        EXPECT_LE (written->getNumChildElements(), 3 + 64);
        // The first junk key survives with its old value, "1" in the XML form and empty in the
        // binary one, while the last junk key is dropped.
        EXPECT_EQ (readSliceValue_persist (keyA, junkName_persist (0)), form.binary ? "" : "1");
        EXPECT_NE (written->getChildByAttribute ("name", juce::String (junkName_persist (0))), nullptr);
        EXPECT_EQ (written->getChildByAttribute ("name", juce::String (junkName_persist (form.junkKeys - 1))), nullptr);
    });
}

TEST_F (SlicePersistenceTest, WritesReplaceTheFileInsteadOfRewritingItInPlace)
{
    SlicePersistence persistence;
    persistence.scheduleSave (keyA, { 0.0f, 1.0f }, {}, {});
    ASSERT_TRUE (persistence.saveNow());

    auto file = SlicePersistence::getSliceFile (keyA);
    auto before = file.loadFileAsString();
    auto link = root.getChildFile ("link.xml");
    // A hard link gives a second name to the file's current inode.
    ASSERT_EQ (::link (file.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    persistence.scheduleSave (keyA, { 0.0f, 0.5f, 1.0f }, makeSampleState_persist (100.0, 2), {});
    ASSERT_TRUE (persistence.saveNow());

    // The old inode still holds the complete old file: the new one was written
    // elsewhere and renamed over it, so a crash mid-write leaves one of the two.
    EXPECT_EQ (link.loadFileAsString(), before);
    EXPECT_NE (file.loadFileAsString(), before);
    // Only the slice file remains in the folder, so the write leaves no extra file behind.
    EXPECT_EQ (sliceDir.getNumberOfChildFiles (juce::File::findFiles), 1);
}

//==============================================================================
TEST_F (SlicePersistenceTest, TwoSchedulesWithinTheDelayGiveOneWriteOfTheSecond)
{
    SlicePersistence persistence;
    // With a 2000 ms delay the two possible write times, 1400 ms or 2000 ms after the second
    // schedule, lie far apart.
    persistence.setDebounceMs (2000);
    int writes = 0;
    double writtenAt = 0.0;
    // Runs on the message thread; counts writes and notes when the last one came.
    persistence.onSaveComplete = [&]
    {
        ++writes;
        writtenAt = juce::Time::getMillisecondCounterHiRes();
    };

    persistence.scheduleSave (keyA, { 0.0f, 0.5f, 1.0f }, {}, {});
    pumpMessages_persist (600);
    ASSERT_EQ (writes, 0);   // the second schedule comes well within the first one's delay
    const auto secondAt = juce::Time::getMillisecondCounterHiRes();
    persistence.scheduleSave (keyA, { 0.0f, 0.25f, 1.0f }, {}, {});

    ASSERT_TRUE (WorkMeters::pumpUntil ([&] { return writes > 0; }));
    // The extra 300 ms lets a second write, if one was queued, show up before writes is checked.
    pumpMessages_persist (300);

    // One write, of the second schedule, about a whole delay after it: the second
    // schedule restarted the wait, else the write would have come 1400 ms after it. A
    // busy machine only makes the write later; JUCE's timers can fire up to one tick of
    // their thread (100 ms) early, well inside the 300 ms allowed.
    EXPECT_EQ (writes, 1);
    EXPECT_GE (writtenAt - secondAt, 2000.0 - 300.0);
    EXPECT_FALSE (persistence.isSavePending());
    EXPECT_EQ (readSliceValue_persist (keyA, "slicePositions"), "0.000000,0.250000,1.000000");
}

TEST_F (SlicePersistenceTest, DebounceNeverBelowOneHundredMs)
{
    SlicePersistence persistence;
    // Default 500; anything below 100, negatives included, becomes 100, and larger values are
    // kept.
    EXPECT_EQ (persistence.getDebounceMs(), 500);
    persistence.setDebounceMs (10);
    EXPECT_EQ (persistence.getDebounceMs(), 100);
    persistence.setDebounceMs (-5);
    EXPECT_EQ (persistence.getDebounceMs(), 100);
    persistence.setDebounceMs (5000);
    EXPECT_EQ (persistence.getDebounceMs(), 5000);
}

TEST_F (SlicePersistenceTest, AStreamOfChangesCannotPostponeTheSaveForEver)
{
    SlicePersistence persistence;
    persistence.setDebounceMs (100);
    int writes = 0;
    persistence.onSaveComplete = [&] { ++writes; };

    // A change every 30 ms never leaves 100 ms of quiet; the save still comes within
    // four delays. The stream goes on until it does, for at most ten seconds: 25 times
    // the longest wait.
    const auto end = juce::Time::getMillisecondCounter() + 10000;
    int n = 0;

    while (writes == 0 && juce::Time::getMillisecondCounter() < end)
    {
        // The middle position cycles 0.1, 0.2, …, 0.9, then 0.0 on every tenth call, so each
        // schedule carries new positions.
        persistence.scheduleSave (keyA, { 0.0f, (float) (++n % 10) / 10.0f, 1.0f }, {}, {});
        pumpMessages_persist (30);
    }

    EXPECT_GE (writes, 1);
    EXPECT_TRUE (SlicePersistence::getSliceFile (keyA).existsAsFile());
}

TEST_F (SlicePersistenceTest, APendingSaveSurvivesAScheduleForAnotherKey)
{
    SlicePersistence persistence;
    persistence.setDebounceMs (100);

    persistence.scheduleSave (keyA, { 0.0f, 0.4f, 1.0f }, makeSampleState_persist (90.0, 2), {});
    // Scheduling a different key while A waits writes A's save at once and leaves B's pending
    // behind the delay.
    persistence.scheduleSave (keyB, { 0.0f, 0.6f, 1.0f }, {}, {});

    // A's save is written as soon as B's is scheduled.
    EXPECT_EQ (readSliceValue_persist (keyA, "slicePositions"), "0.000000,0.400000,1.000000");
    EXPECT_TRUE (persistence.isSavePending());

    // Pumping until nothing is pending lets B's timer write it.
    EXPECT_TRUE (WorkMeters::pumpUntil ([&] { return ! persistence.isSavePending(); }));

    EXPECT_EQ (readSliceValue_persist (keyB, "slicePositions"), "0.000000,0.600000,1.000000");

    PersistedSliceData a;
    ASSERT_TRUE (SlicePersistence::loadSliceData (keyA, a));
    // A's parameter tree went into that immediate write too, not only its positions.
    EXPECT_DOUBLE_EQ ((double) a.parameterState["sourceBPM"], 90.0);
}

TEST_F (SlicePersistenceTest, DestructionWritesThePendingSave)
{
    {
        SlicePersistence persistence;
        // A 5000 ms delay keeps the timer from firing before the scope ends, so only the
        // destructor can write.
        persistence.setDebounceMs (5000);
        persistence.scheduleSave (keyA, { 0.0f, 0.125f, 1.0f }, {}, {});
        persistence.scheduleSave ({}, { 0.0f, 1.0f }, {}, {});   // an empty key does nothing
    }

    EXPECT_EQ (readSliceValue_persist (keyA, "slicePositions"), "0.000000,0.125000,1.000000");
}

TEST_F (SlicePersistenceTest, UncreatableFolderLosesTheSaveWithoutACrash)
{
    // A plain file where a folder is needed makes the slice folder impossible to create.
    auto blocker = root.getChildFile ("plainfile");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    ScopedEnvVar badDir ("KAVROL_SLICE_DIR", blocker.getChildFile ("slices").getFullPathName());

    EXPECT_EQ (SlicePersistence::getSliceDirectory(), blocker.getChildFile ("slices"));

    {
        SlicePersistence persistence;
        int completions = 0;
        persistence.onSaveComplete = [&] { ++completions; };
        persistence.scheduleSave (keyA, { 0.0f, 1.0f }, makeSampleState_persist (120.0, 1), {});
        // The save fails, yet onSaveComplete is still called once, so a listener hears of failed
        // writes too.
        EXPECT_FALSE (persistence.saveNow());
        EXPECT_EQ (completions, 1);
        persistence.scheduleSave (keyA, { 0.0f, 1.0f }, {}, {});   // flushed (and lost) on destruction
    }

    PersistedSliceData data;
    EXPECT_FALSE (SlicePersistence::loadSliceData (keyA, data));
    // The blocking file is left untouched.
    EXPECT_TRUE (blocker.existsAsFile());
}

TEST_F (SlicePersistenceTest, FolderComesFromTheEnvironmentElseTheAppDataFolder)
{
    // Set: used and created with its parents.
    {
        auto nested = root.getChildFile ("a").getChildFile ("b").getChildFile ("c");
        ScopedEnvVar env ("KAVROL_SLICE_DIR", nested.getFullPathName());
        EXPECT_EQ (SlicePersistence::getSliceDirectory(), nested);
        EXPECT_TRUE (nested.isDirectory());
    }

    // Empty or unset: "KAVROL/slices" in the application-data folder.
    for (auto value : { std::optional<juce::String> (""), std::optional<juce::String>() })
    {
        ScopedEnvVar env ("KAVROL_SLICE_DIR", value);
        auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("KAVROL").getChildFile ("slices");
        // Requires the sandbox to have moved the application-data folder under root, so the folder
        // this check creates stays inside it.
        EXPECT_TRUE (expected.isAChildOf (root));
        EXPECT_EQ (SlicePersistence::getSliceDirectory(), expected);
        EXPECT_TRUE (expected.isDirectory());
    }
}

// When the application-data folder cannot hold the slice data (a file where the home
// folder or the slice folder should be), nothing is written anywhere else, least of all
// under the folder the program was started from; one log line says so, however many
// saves and lookups meet it.
TEST_F (SlicePersistenceTest, AnUnusableFolderIsSaidOnceAndTheWorkingFolderNeverUsed)
{
    // fileAt is relative to the temp folder: "home" blocks the home folder itself, the longer path
    // blocks only the last level.
    struct Row { const char* what; const char* fileAt; };
    const Row rows[] = {
        { "a file as the home folder", "home" },
        { "a file as the slice folder", "home/.config/KAVROL/slices" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TempFolder place ("kavrol_slicefolder_");
        const auto home = place.dir.getChildFile ("home");
        const auto blocker = place.dir.getChildFile (row.fileAt);
        ASSERT_TRUE (blocker.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (blocker.replaceWithText ("x"));

        ScopedEnvVar env ("KAVROL_SLICE_DIR", std::nullopt);
        // With the slice-folder variable cleared, the fallback follows HOME, which now points
        // inside the temp folder; the expected result is checked below.
        ScopedEnvVar homeVar ("HOME", home.getFullPathName());

        const auto previousCwd = juce::File::getCurrentWorkingDirectory();
        const auto cwd = place.dir.getChildFile ("started-here");
        ASSERT_TRUE (cwd.createDirectory().wasOk());
        // The working folder is switched so writes made relative to it would show up there; it is
        // restored once the object is gone.
        ASSERT_TRUE (cwd.setAsCurrentWorkingDirectory());

        LogCapture log;
        juce::File dir;
        {
            SlicePersistence persistence;
            // keyA comes twice, so the failing folder is met on a repeated key as well as a new
            // one: three saves and three loads in all.
            for (const auto& key : { keyA, keyB, keyA })
            {
                persistence.scheduleSave (key, { 0.0f, 0.5f, 1.0f }, makeSampleState_persist (120.0, 2), {});
                EXPECT_FALSE (persistence.saveNow());
                PersistedSliceData data;
                EXPECT_FALSE (SlicePersistence::loadSliceData (key, data));
            }
            // Read while HOME still points at the temp folder.
            dir = SlicePersistence::getSliceDirectory();
        }
        previousCwd.setAsCurrentWorkingDirectory();

        EXPECT_EQ (dir, home.getChildFile (".config/KAVROL/slices"));
        EXPECT_TRUE (cwd.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
        EXPECT_EQ (blocker.loadFileAsString(), "x");
        // The folder's path must appear in exactly one log line over all six failures; on a
        // mismatch every captured line is printed.
        EXPECT_EQ (log.count (dir.getFullPathName()), 1) << log.lines().joinIntoString ("\n");
    }
}
