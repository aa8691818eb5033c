/*
 * Tests the JACK message filter in two ways. A table of library messages checks each one both with
 * the classifier and by forwarding it while stderr is captured, so the decision and what actually
 * gets written must agree. A live test installs the filter, loads the JACK library at run time and
 * opens a client against a server that is not running, then expects an empty stderr.
 */
#include <gtest/gtest.h>

#include "app/JackMessageFilter.h"

#include <jack/jack.h>

#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace
{
// One library message, whether the filter should drop it, and a name used to label the test
// instance.
struct NoticeCase
{
    const char* name;
    const char* message;
    bool dropped;
};

std::string noticeName (const testing::TestParamInfo<NoticeCase>& info)
{
    return info.param.name;
}

void PrintTo (const NoticeCase& c, std::ostream* os) { *os << c.name; }

class JackMessageFilterNotices : public testing::TestWithParam<NoticeCase> {};
} // namespace

// Exactly the notices of a server that is not there are dropped; any other message of
// the library, a refused or forbidden connection among them, still reaches the error stream.
TEST_P (JackMessageFilterNotices, DropsOnlyTheNoticesOfAnAbsentServer)
{
    const auto& c = GetParam();
    EXPECT_EQ (JackMessageFilter::isServerAbsentNotice (c.message), c.dropped);

    testing::internal::CaptureStderr();
    JackMessageFilter::forward (c.message);
    const auto written = testing::internal::GetCapturedStderr();
    // A kept message is written unchanged with a single newline after it, so even the empty
    // message expects "\n"; a dropped one writes nothing.
    EXPECT_EQ (written, c.dropped ? std::string() : std::string (c.message) + "\n");
}

INSTANTIATE_TEST_SUITE_P (
    Messages, JackMessageFilterNotices,
    testing::Values (
        NoticeCase { "NoSocket", "Cannot connect to server socket err = No such file or directory", true },
        NoticeCase { "NoRequestChannel", "Cannot connect to server request channel", true },
        NoticeCase { "NotRunning", "jack server is not running or cannot be started", true },
        NoticeCase { "SharedMemoryNotInitialised", "JackShmReadWritePtr::~JackShmReadWritePtr - Init not done for -1, skipping unlock", true },
        NoticeCase { "SharedMemory1NotInitialised", "JackShmReadWritePtr1::~JackShmReadWritePtr1 - Init not done for -1, skipping unlock", true },
        NoticeCase { "ConnectionRefused", "Cannot connect to server socket err = Connection refused", false },
        NoticeCase { "PermissionDenied", "Cannot connect to server socket err = Permission denied", false },
        NoticeCase { "OtherMessage", "Cannot lock down 82274202 byte memory area (Cannot allocate memory)", false },
        NoticeCase { "LongerLine", "jack server is not running or cannot be started (again)", false },
        NoticeCase { "Empty", "", false }),
    noticeName);

// Installed, the filter takes the library's own messages: a client that asks for a
// server that does not exist leaves nothing on the error stream.
TEST (JackMessageFilter, AClientWithoutAServerPrintsNothingOnceInstalled)
{
    // Installed before any client is opened, so the messages the library prints during the failed
    // open go through the filter.
    ASSERT_TRUE (JackMessageFilter::install());

    void* library = dlopen ("libjack.so.0", RTLD_LAZY);
    ASSERT_NE (library, nullptr);
    using ClientOpen = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
    auto* clientOpen = reinterpret_cast<ClientOpen> (dlsym (library, "jack_client_open"));
    ASSERT_NE (clientOpen, nullptr);

    // The process id makes the server name unique to this run, so no running server answers to it.
    const auto serverName = "kavrol-test-absent-" + std::to_string ((long) getpid());
    jack_status_t status {};

    testing::internal::CaptureStderr();
    // JackNoStartServer keeps the library from launching a server, and JackServerName makes it
    // read the variadic argument as the server name.
    auto* client = clientOpen ("kavrol-test", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                               serverName.c_str());
    const auto written = testing::internal::GetCapturedStderr();

    EXPECT_EQ (client, nullptr);
    // The JackFailure bit in the status confirms the open really failed rather than quietly
    // succeeding.
    EXPECT_NE (status & JackFailure, 0);
    EXPECT_EQ (written, "");
    dlclose (library);
}
