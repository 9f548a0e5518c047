/*
 * Runs the channel factories on a module list and checks which channel each (module, group) lookup
 * finds, with its name and group, for each start-up shape. A test first registers what decides the
 * shape, such as a sub-feed list or named threads, or walks a configuration through a module
 * initializer. It then runs the factories and compares a table of expected lookups with the
 * channels found. It also counts the log lines the factories wrote into the fixture's sink.
 * channelOf and expectChannels read every channel as an OrluBase, so one table can cover channels
 * of any message type.
 */
#include "HostTestSupport.h"

#include "kelmora/bus/BackupLineChange.h"
#include "kelmora/bus/LineAdmin.h"
#include "kelmora/bus/LineHeartbeat.h"
#include "kelmora/bus/MhMode.h"
#include "kelmora/bus/MsgPubAdmin.h"
#include "kelmora/bus/MsgZunq.h"
#include "kelmora/bus/OrluChannelFactory.h"
#include "kelmora/bus/RefreshRequest.h"
#include "kelmora/bus/RetransComplete.h"
#include "kelmora/bus/RetransRequest.h"
#include "kelmora/bus/SeqNumGap.h"
#include "kelmora/bus/SystemEvent.h"
#include "kelmora/bus/TerminateAll.h"
#include "kelmora/linedata/LineData.h"
#include "kelmora/supervision/LineControl.h"
#include "kelmora/supervision/LineStatus.h"
#include "kelmora/thread/NamedThread.h"
#include "kelmora/thread/NamedThreads.h"
#include "kelmora/thread/SubFeeds.h"
#include "kelmora/thread/TarvokSessionFactory.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>

namespace
{

using SubFeedList = std::list<std::string>;

// Runs every channel factory on `list`, in the order of their priorities.
void createAllChannels(ModuleList& list)
{
    // Every factory gets a null configuration, so in these tests the channels depend only on
    // modules already registered on the list, such as SubFeeds or NamedThreads.
    InitModule<Orlu<TerminateAll>>().createModule(&list, nullptr);
    InitModule<Orlu<MsgPubAdmin>>().createModule(&list, nullptr);
    InitModule<Orlu<LineAdmin>>().createModule(&list, nullptr);
    InitModule<Orlu<LineControl>>().createModule(&list, nullptr);
    InitModule<Orlu<LineHeartbeat>>().createModule(&list, nullptr);
    InitModule<Orlu<LineStatus>>().createModule(&list, nullptr);
    InitModule<Orlu<RetransComplete>>().createModule(&list, nullptr);
    InitModule<Orlu<SystemEvent>>().createModule(&list, nullptr);
    InitModule<Orlu<LineData>>().createModule(&list, nullptr);
    InitModule<OrluLineDataBlock>().createModule(&list, nullptr);
    InitModule<Orlu<BackupLineChange>>().createModule(&list, nullptr);
    InitModule<Orlu<MhMode>>().createModule(&list, nullptr);
    InitModule<Orlu<RefreshRequest>>().createModule(&list, nullptr);
    InitModule<Orlu<RetransRequest>>().createModule(&list, nullptr);
    InitModule<Orlu<SeqNumGap>>().createModule(&list, nullptr);
    InitModule<OrluMsgZunq>().createModule(&list, nullptr);
}

// The channel behind (module, group), whatever its message type; null when none.
const OrluBase* channelOf(const ModuleList& list, const std::string& module, const std::string& group)
{
    // The lookup ignores the module's stored type, so one helper serves every Orlu<T>. The void
    // pointer is read as an OrluBase, which fits only modules that are channels.
    const ModuleBase* base = list.findBase(module, group);
    return base != nullptr ? static_cast<const OrluBase*>(base->getModuleVoid()) : nullptr;
}

// One row of a table: the channel's expected name and the group text it reports. That text
// defaults to "" because many channels, such as "LineAdmin", report an empty group.
struct Expect
{
    const char* module;
    const char* group;
    const char* channel; // null: no module in that group
    const char* groupText = "";
};

void expectChannels(const ModuleList& list, const std::vector<Expect>& table)
{
    for (const Expect& e : table)
    {
        const OrluBase* channel = channelOf(list, e.module, e.group);
        if (e.channel == nullptr)
        {
            // gtest builds the streamed message only when the check fails, that is when channel is
            // non-null, so getName() is only reached on a real channel.
            EXPECT_EQ(channel, nullptr) << e.module << " in " << e.group << " is " << channel->getName();
            continue;
        }
        // ASSERT_NE returns from expectChannels, so a missing channel skips the rest of its table.
        ASSERT_NE(channel, nullptr) << e.module << " in " << e.group;
        EXPECT_EQ(channel->getName(), e.channel) << e.module << " in " << e.group;
        // Name and group need not agree: "LineData.default" reports group "" while
        // "LineStatus.default" reports "default".
        EXPECT_EQ(channel->getGroup(), e.groupText) << e.module << " in " << e.group;
    }
}

// With no sub-feed list, every factory builds its channel in the default group. The names come in
// several shapes: plain ("TerminateAll"), dotted ("LineStatus.default") or joined
// ("BackupLineChangedefault").
TEST_F(HostFixture, WithoutSubFeedsEachShapeFallsBackToTheDefaultGroup)
{
    createAllChannels(mList);
    expectChannels(mList, {
        {"OrluTerminateAll", "default", "TerminateAll"},
        {"OrluMsgPubAdmin", "default", "MsgPubAdmin"},
        {"OrluLineAdmin", "default", "LineAdmin"},
        {"OrluLineControl", "default", "LineControl"},
        {"OrluLineHeartbeat", "default", "LineHeartbeat.default", "default"},
        {"OrluLineStatus", "default", "LineStatus.default", "default"},
        {"OrluRetransComplete", "default", "RetransComplete"},
        {"OrluSystemEvent", "default", "SystemEvent.default", "default"},
        {"OrluLineData", "default", "LineData.default", ""},
        {"OrluLineDataBlock", "default", "LineDataBlock"},
        {"OrluBackupLineChange", "default", "BackupLineChangedefault", "default"},
        {"OrluMhMode", "default", "MhMode.default", "default"},
        // Two channels under one name: every lookup gets the first.
        {"OrluRefreshRequest", "default", "RefreshRequest.default", "default"},
        {"OrluRetransRequest", "default", "RetransRequest.default", "default"},
        {"OrluSeqNumGap", "default", "SeqNumGap.default", "default"},
        {"OrluMsgZunq", "default", "MsgZunq"},
    });
    // The RefreshRequest factory logs two creations, one without a group and one for default,
    // which matches the two channels under one name in the table.
    EXPECT_EQ(mSink.count("InitModule<OrluRefreshRequest>: creating OrluRefreshRequest instance"), 1);
    EXPECT_EQ(mSink.count("InitModule<OrluRefreshRequest>(default): creating OrluRefreshRequest instance"), 1);
    // The texts are matched exactly as the factories write them, so changing a factory's wording
    // fails these counts.
    EXPECT_EQ(mSink.count("InitModule<Tclass>: creating OrluTerminateAllinstance"), 1);
    EXPECT_EQ(mSink.count("InitModule<OrluLineAdmin>: creating OrluLineAdmin instance"), 1);
}

TEST_F(HostFixture, WithSubFeedsChannelsArePerGroupAndOnlySomeShapesKeepAGeneralOne)
{
    SubFeedList subFeeds{"A", "B"};
    // A sub-feed list in the default group switches the factories to one channel per sub-feed
    // group.
    registerModule<SubFeedList>(&mList, "SubFeeds", &subFeeds, mList.defaultGroup());
    createAllChannels(mList);
    // Some shapes drop the default-group channel (LineAdmin, LineStatus, LineData), some keep one
    // beside the per-group ones (LineControl, RefreshRequest), and some stay only in the default
    // group (TerminateAll, MsgZunq).
    expectChannels(mList, {
        {"OrluTerminateAll", "default", "TerminateAll"},
        {"OrluTerminateAll", "A", nullptr},
        {"OrluLineAdmin", "A", "LineAdmin.A"},
        {"OrluLineAdmin", "B", "LineAdmin.B"},
        {"OrluLineAdmin", "default", nullptr},
        {"OrluLineControl", "default", "LineControl"},
        {"OrluLineControl", "A", "LineControl.A"},
        {"OrluLineControl", "B", "LineControl.B"},
        {"OrluLineStatus", "A", "LineStatus.A", "A"},
        {"OrluLineStatus", "default", nullptr},
        {"OrluRetransComplete", "B", "RetransComplete.B"},
        {"OrluRetransComplete", "default", nullptr},
        {"OrluLineData", "A", "LineData.A", ""},
        {"OrluLineData", "default", nullptr},
        {"OrluLineDataBlock", "A", "LineDataBlock.A"},
        {"OrluLineDataBlock", "default", nullptr},
        {"OrluBackupLineChange", "A", "BackupLineChangeA", "A"},
        {"OrluRefreshRequest", "B", "RefreshRequest.B", "B"},
        {"OrluRefreshRequest", "default", "RefreshRequest"},
        {"OrluSeqNumGap", "B", "SeqNumGap.B", "B"},
        {"OrluMsgZunq", "default", "MsgZunq"},
        {"OrluMsgZunq", "A", nullptr},
    });
    // The general default-group instance and the per-group ones are told apart in the log:
    // per-group lines carry the group in parentheses.
    EXPECT_EQ(mSink.count("InitModule<OrluLineControl>: creating general OrluLineControl instance"), 1);
    EXPECT_EQ(mSink.count("InitModule<OrluLineStatus>(B): creating OrluLineStatus instance"), 1);

    // The channel modules are typed: a lookup with the channel's type gets it.
    EXPECT_NE(findModule<Orlu<LineData>>(&mList, "OrluLineDataBlock", "B"), nullptr);
    EXPECT_NE(findModule<Orlu<MsgZunq>>(&mList, "OrluMsgZunq", "default"), nullptr);
}

// An empty sub-feed list gives the same default-group channels as no list at all.
TEST_F(HostFixture, AnEmptySubFeedListIsNoSubFeedList)
{
    SubFeedList none;
    registerModule<SubFeedList>(&mList, "SubFeeds", &none, mList.defaultGroup());
    InitModule<Orlu<LineAdmin>>().createModule(&mList, nullptr);
    InitModule<Orlu<LineStatus>>().createModule(&mList, nullptr);
    expectChannels(mList, {
        {"OrluLineAdmin", "default", "LineAdmin"},
        {"OrluLineStatus", "default", "LineStatus.default", "default"},
    });
}

TEST_F(HostFixture, AThreadThatSendsFeedMessagesGetsAMsgZunqChannelOfItsOwn)
{
    // Threads as the named-thread factory registers them: names, then each in its group.
    NamedThreads names;
    names.push_back("SEND");
    names.push_back("QUIET");
    // GONE is listed but has no NamedThread module, so the table expects no channel for it.
    names.push_back("GONE"); // listed, no thread module
    NamedThread send("SEND"), quiet("QUIET");
    // Only SEND sets IsMsgSending, so only SEND should get a thread channel; QUIET's refusal is
    // logged with the parameter's value.
    send.setIsMsgSending(true);
    registerModule<NamedThreads>(&mList, "NamedThreads", &names, mList.defaultGroup());
    registerModule<NamedThread>(&mList, "NamedThread", &send, "SEND");
    registerModule<NamedThread>(&mList, "NamedThread", &quiet, "QUIET");
    InitModule<OrluMsgZunq>().createModule(&mList, nullptr);
    expectChannels(mList, {
        {"OrluMsgZunq", "default", "MsgZunq"},
        {"OrluMsgZunq", "SEND", "MsgZunq"},
        {"OrluMsgZunq", "QUIET", nullptr},
        {"OrluMsgZunq", "GONE", nullptr},
    });
    // Both channels are named "MsgZunq", so only comparing the objects shows that SEND has a
    // channel of its own.
    EXPECT_NE(channelOf(mList, "OrluMsgZunq", "SEND"), channelOf(mList, "OrluMsgZunq", "default"));
    EXPECT_EQ(mSink.count("InitModule<OrluMsgZunq>: creating Orlu object"), 1);
    EXPECT_EQ(mSink.count("InitModule<OrluMsgZunq>(SEND): creating Orlu object"), 1);
    EXPECT_EQ(mSink.count("InitModule<OrluMsgZunq>(QUIET): NOT creating a OrluMsgZunq as \"IsMsgSending\" "
                          "parameter is \"false\""),
              1);
}

// A message-handling thread is a line data group of its own without
// sub-feeds, and refused beside them: the threads, sessions, sub-feeds and
// line data channels as a start-up walk creates them from the configuration.
TEST_F(HostFixture, MessageHandlingThreadsAreLineDataGroupsAndNotAllowedBesideSubFeeds)
{
    // One named thread MH that handles messages; the second case appends a sub-feed list to the
    // same text.
    const std::string threads = "<NamedThreads><Value>MH</Value></NamedThreads>"
                                "<MH><Enabled>true</Enabled><IsMsgHandling>true</IsMsgHandling></MH>";
    struct Case
    {
        const char* what;
        std::string xml;
        const char* error; // null: start-up goes on
    };
    const Case cases[] = {
        {"no sub-feeds", threads, nullptr},
        {"sub-feeds", threads + "<SubFeeds><Value>A</Value></SubFeeds>",
         "InitModule<OrluLineData>: Message threads and Subfeeds should not co-exist"},
    };
    // The threads are not the framework's to know here.
    const ThreadRegistrationCalls saved = getThreadRegistrationCalls();
    // The registration calls are stubbed to return 0, so the session factory can walk the threads
    // without registering them with the framework. The saved calls are restored after the loop.
    setThreadRegistrationCalls({[](const ThreadParam*) { return 0; },
                                [](const char*, int (*)(MessageType, EventMsg*, DataMsg*)) { return 0; }});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh initializer and list, so the first case's modules cannot affect
        // the second. The priorities run NamedThreads first and line data last.
        ModuleInitializer initializer;
        InitModule<NamedThreads> namedThreads("NamedThreads", 79, &initializer);
        InitModule<TarvokSessionQelmo> sessions("TarvokSessionQelmo", 110, &initializer);
        InitModule<SubFeeds> subFeeds("SubFeeds", 119, &initializer);
        InitModule<Orlu<LineData>> lineData("OrluLineData", 251, &initializer);
        ModuleList& list = keptModuleList();
        // The fresh list holds the fixture's log, so the factories' lines reach the sink that the
        // count below reads.
        registerModule<Log>(&list, "Log", &mLog, list.defaultGroup());
        TempDir dir;
        auto config = makeConfig({"rtsd"}, c.xml, &dir);
        if (c.error == nullptr)
        {
            initializer.initialize(&list, config.get());
            // Without sub-feeds, the message-handling thread becomes a line data group "MH" beside
            // default, which the factory logs as a dummy subfeed.
            expectChannels(list, {
                {"OrluLineData", "default", "LineData.default"},
                {"OrluLineData", "MH", "LineData.MH"},
            });
            EXPECT_EQ(mSink.count("InitModule<OrluLineData>: NamedThread MH is message handling: adding dummy "
                                  "subfeed"),
                      1);
            continue;
        }
        try
        {
            // With sub-feeds the line data factory should throw std::invalid_argument with the
            // exact text. A start-up that returns normally fails the case.
            initializer.initialize(&list, config.get());
            ADD_FAILURE() << "start-up went on";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), c.error);
        }
        // After the throw, neither sub-feed A nor thread MH has a line data channel.
        expectChannels(list, {{"OrluLineData", "A", nullptr}, {"OrluLineData", "MH", nullptr}});
    }
    setThreadRegistrationCalls(saved);
}

} // namespace
