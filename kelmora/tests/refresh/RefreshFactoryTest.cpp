// The refresh client factory over configuration files, with the modules it
// needs built by hand and the framework's network calls scripted: which
// refresh lines each sub-feed gets and with what, which channels share a
// record, a refresh at start, and the configurations it refuses.
#include "../host_admin/AdminTestSupport.h"
#include "../host_runnable/RunnableTestSupport.h"
#include "../msg_handler/plugins/RecordingMessageHandler.h"
#include "RefreshTestSupport.h"

#include "kelmora/filter/LineFilter.h"
#include "kelmora/linedata/LineDataFactoryDravek.h"
#include "kelmora/linehandler/LineHandlerMulticast.h"
#include "kelmora/linehandler/NetworkApi.h"
#include "kelmora/recovery/LineHandlerZunqRefresh.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>

namespace
{

// Multicast receivers registered: "<feed name> <interface> <group>:<port>".
std::vector<std::string> gRegistered;

// Scripted framework network calls: struct parameter setup still goes to ::initStructParam, the
// fifth entry records each multicast receiver in gRegistered and succeeds, the first event entry
// and the argument-free entry return 0, and every other entry returns -1, so no test opens a
// socket or a connection.
const NetworkApi cScripted{
    [](StructParamType t, void* p, int n) { return ::initStructParam(t, p, n); },
    [](const TcpConnParam*) { return -1; },
    [](const TcpConnParam*) { return -1; },
    [](const UdpConnParam*) { return -1; },
    [](const UdpConnParam* p) {
        gRegistered.push_back(std::string(p->connNameTxt) + " " + p->interfaceTxt + " " + p->destAddrTxt + ":" +
                              std::to_string(p->port));
        // 0 tells the caller the receiver is registered.
        return 0;
    },
    [](const UdpConnParam*) { return -1; },
    [](const IpcParam*) { return -1; },
    [](const char*, FwEventID, AppEventParam*) { return 0; },
    [](const char*, const char*, int, char (*)[17], bool) { return -1; },
    [](const char*, const char*, int, char (*)[17], bool) { return -1; },
    [](const char*, const char*, int) { return -1; },
    [] { return 0; },
    [](const char*, FwEventID, AppEventParam*) { return -1; },
};

// The request bus, noting who subscribes: the client is found through it, as
// it is not entered in the module list.
struct RequestBus : Orlu<RefreshRequest>
{
    RequestBus() : Orlu<RefreshRequest>("RefreshRequest", "") {}
    // Notes each subscriber before handing it to the base, so publishing on the bus still reaches
    // it.
    void subscribe(OrluSubscriber<RefreshRequest>* subscriber) override
    {
        subscribers.push_back(subscriber);
        Orlu<RefreshRequest>::subscribe(subscriber);
    }
    // In subscription order; client() takes the last one.
    std::vector<OrluSubscriber<RefreshRequest>*> subscribers;
};

// One sub-feed for start() to build modules for.
struct SubFeed
{
    std::string name;
    std::string thread; // the named thread its session belongs to
};

class RefreshFactory : public admintest::AdminFixture
{
protected:
    void SetUp() override
    {
        AdminFixture::SetUp();
        // Installed after the base set-up, so every module a test builds registers its lines
        // through cScripted.
        NetworkApi::install(&cScripted);
    }
    void TearDown() override
    {
        // Taken out before the base tears down, the reverse of SetUp.
        NetworkApi::install(nullptr);
        AdminFixture::TearDown();
    }

    // The modules the factory looks up, for `subFeeds`, then the factory over
    // `xml`. The error text when it refused, else "".
    std::string start(const std::vector<SubFeed>& subFeeds, const std::string& xml, std::vector<std::string> args = {})
    {
        // Cleared for each start, so lines() and the empty-registration check in NoClient see only
        // this start's receivers.
        gRegistered.clear();
        // Lines of an earlier start in this process let their names go.
        Log quiet;
        // Names are built the way the lines name themselves, "<sub-feed>:r<n>" in a 17-byte
        // buffer, so a longer name is cut to 16 characters: "SUBFEED012345:r10" becomes
        // "SUBFEED012345:r1".
        for (const SubFeed& s : subFeeds)
            for (int i = 1; i <= 4; ++i)
            {
                char name[17] = {};
                std::snprintf(name, sizeof name, "%s:r%d", s.name.c_str(), i);
                Runnable::removeNetworkHandleMap(name, quiet);
            }
        // Modules go into the kept list, either in the default group or in the group named after
        // their sub-feed.
        mList = &keptModuleList();
        registerModule<Log>(mList, "Log", &mLog, mList->defaultGroup());
        registerModule<Orlu<TerminateAll>>(mList, "OrluTerminateAll", &mTerminate, mList->defaultGroup());
        registerModule<Orlu<MsgPubAdmin>>(mList, "OrluMsgPubAdmin", &mPubAdmin, mList->defaultGroup());
        // Kept with the list: the client it refers to lives on too.
        mRequests = new RequestBus;
        // Registered under the bus type, so a lookup of OrluRefreshRequest finds the RequestBus,
        // and its override still catches the client's subscription.
        registerModule<Orlu<RefreshRequest>>(mList, "OrluRefreshRequest", mRequests, mList->defaultGroup());
        // The sub-feed names, in the order given, under the module name SubFeeds.
        auto* names = new std::list<std::string>;
        registerModule<std::list<std::string>>(mList, "SubFeeds", names, mList->defaultGroup());
        for (const SubFeed& s : subFeeds)
        {
            names->push_back(s.name);
            // Sub-feeds that name the same thread share one Thread and its session;
            // RefusedConfigurations gives A and B different threads to get the one-session-thread
            // error.
            auto& thread = mThreads[s.thread];
            if (!thread)
                thread = std::make_unique<hostrun::Thread<>>(mHost, s.thread.c_str());
            // Each sub-feed gets its own record factory, message handler and filter; the filter is
            // built over its thread's session and that factory.
            auto* factory = new LineDataFactoryDravek(s.name, mLog);
            auto* handler = new RecordingMessageHandler(s.name, mLog);
            auto* filter = new LineFilter(s.name, thread->session, mLog, factory, false);
            registerModule<LineDataFactoryDravek>(mList, "LineDataFactoryDravek", factory, s.name);
            registerModule<TarvokSession>(mList, "TarvokSession", &thread->session, s.name);
            registerModule<MessageHandler>(mList, "MessageHandler", handler, s.name);
            registerModule<LineFilter>(mList, "LineFilter", filter, s.name);
            // Kept so tests can compare what the client returns for a channel with the modules of
            // a given sub-feed.
            mHandlers[s.name] = handler;
            mFilters[s.name] = filter;
        }
        try
        {
            // Declining to build a client is not an exception, so that case also returns "" here.
            InitModule<LineHandlerZunqRefresh>().createModule(mList, &config(xml, std::move(args)));
        }
        catch (const InitModuleError& e)
        {
            // A refused configuration comes back as the exception's text, which
            // RefusedConfigurations compares whole.
            return e.what();
        }
        return "";
    }

    // The client the last start built, if any.
    LineHandlerZunqRefresh* client() const
    {
        // Null when this start's bus got no subscriber or its last one is not a refresh client;
        // each start makes a new bus, so a client from an earlier start is never returned.
        return mRequests->subscribers.empty()
                   ? nullptr
                   : dynamic_cast<LineHandlerZunqRefresh*>(mRequests->subscribers.back());
    }

    // "<name> <registration>" of each line of `channel`, in order.
    std::vector<std::string> lines(std::uint32_t channel) const
    {
        std::vector<std::string> out;
        // Needs a client: call only after a start that built one.
        for (LineHandlerMulticast* line : client()->getLines(channel))
        {
            std::string registration = "unregistered";
            // Matched by feed name followed by a space; when several registrations match, the last
            // one wins, and a line with none shows "unregistered".
            for (const std::string& r : gRegistered)
                if (r.rfind(line->getFeedName() + " ", 0) == 0)
                    registration = r;
            out.push_back(line->getName() + " " + registration);
        }
        return out;
    }

    // The host that every thread in mThreads is made with.
    hostrun::Host mHost;
    ModuleList* mList = nullptr;
    Orlu<TerminateAll> mTerminate{"TerminateAll", ""};
    Orlu<MsgPubAdmin> mPubAdmin{"MsgPubAdmin", ""};
    RequestBus* mRequests = nullptr;
    // One thread per thread name, lasting across every start of one test.
    std::map<std::string, std::unique_ptr<hostrun::Thread<>>> mThreads;
    std::map<std::string, RecordingMessageHandler*> mHandlers;
    std::map<std::string, LineFilter*> mFilters;
};

// The flag without which no client is built (NoClient's first case).
const std::string cEnabled = "<LineHandlerZunqRefreshEnabled>true</LineHandlerZunqRefreshEnabled>";

// Wraps body in an element named after the sub-feed: subFeed("A", "x") is "<A>x</A>".
std::string subFeed(const std::string& name, const std::string& body)
{
    return "<" + name + ">" + body + "</" + name + ">";
}

TEST_F(RefreshFactory, LinesOfEachLiveSubFeed)
{
    // With the extra "x" added below, the port is 100 characters, one more than the 99 a field may
    // hold.
    const std::string field99(99, 'x');
    ASSERT_EQ(start({{"A", "T1"}, {"B", "T1"}, {"C", "T1"}, {"D", "T1"}},
                    cEnabled +
                        "<DefaultMulticastInterface1>127.0.0.1</DefaultMulticastInterface1>"
                        "<DefaultMulticastInterface2>127.0.0.2</DefaultMulticastInterface2>" +
                        subFeed("A", "<FeedRole>LIVE</FeedRole><LiveChannelId>7</LiveChannelId>"
                                     "<RefreshListen>default2/239.1.1.1/5001,/239.1.1.2/5002/unused/more</RefreshListen>"
                                     "<RefreshListen>default1/239.1.1.3/5003</RefreshListen>") +
                        subFeed("B", "<FeedRole>standby</FeedRole><LiveChannelId>8</LiveChannelId>"
                                     "<RefreshListen>/239.2.1.1/5001</RefreshListen>") +
                        // Bad specifications are skipped and take no number.
                        subFeed("C", "<LiveChannelId>9</LiveChannelId>"
                                     "<RefreshListen>eth0/239.3.1.1,127.0.0.9/239.3.1.2/5002," +
                                         std::string(101, 'i') + "/239.3.1.3/5003,/239.3.1.4/" + field99 +
                                         "x</RefreshListen>") +
                        // A live sub-feed without refresh lines has no channel.
                        subFeed("D", "<LiveChannelId>10</LiveChannelId>")),
              "");
    ASSERT_NE(client(), nullptr);
    // Only the buses it subscribed to refer to the client.
    EXPECT_EQ(findModule<LineHandlerZunqRefresh>(mList, "LineHandlerZunqRefresh", mList->defaultGroup()), nullptr);
    EXPECT_EQ(lines(7), (std::vector<std::string>{"239.1.1.1:5001 A:r1 127.0.0.2 239.1.1.1:5001",
                                                  "239.1.1.2:5002 A:r2 127.0.0.1 239.1.1.2:5002",
                                                  "239.1.1.3:5003 A:r3 127.0.0.1 239.1.1.3:5003"}));
    // B is a standby sub-feed, so channel 8 gets no lines.
    EXPECT_TRUE(lines(8).empty());
    EXPECT_EQ(lines(9), (std::vector<std::string>{"239.3.1.2:5002 C:r1 127.0.0.9 239.3.1.2:5002"}));
    EXPECT_TRUE(lines(10).empty());
    // The three skipped specifications of C.
    EXPECT_EQ(mSink.count("Bad parameter: "), 3);
    EXPECT_EQ(mSink.count("Bad parameter: eth0/239.3.1.1"), 1);
    // A's first line, with its interface taken from default2.
    EXPECT_EQ(mSink.count(" line parameter: 127.0.0.2, 239.1.1.1, 5001"), 1);
    // A's handler and filter serve channel 7; D's channel 10, which has no lines, gets no filter.
    EXPECT_EQ(client()->getMessageHandler(7), mHandlers["A"]);
    EXPECT_EQ(client()->getLineFilter(7), mFilters["A"]);
    EXPECT_EQ(client()->getLineFilter(10), nullptr);
    // Lines are joined only when a refresh asks for them.
    for (LineHandlerMulticast* line : client()->getLines(7))
        EXPECT_EQ(line->getConnectStatus(), LineHandlerMulticast::MC_DISCONNECT);
}

// A single DefaultMulticastInterface serves both default2 and an empty interface, overriding
// DefaultMulticastInterface2.
TEST_F(RefreshFactory, OneDefaultInterfaceReplacesBothAndSubFeedsOfAChannelShareItsRecord)
{
    ASSERT_EQ(start({{"A", "T1"}, {"B", "T1"}},
                    cEnabled +
                        "<DefaultMulticastInterface>127.0.0.5</DefaultMulticastInterface>"
                        "<DefaultMulticastInterface2>127.0.0.2</DefaultMulticastInterface2>" +
                        subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>default2/239.1.1.1/5001"
                                     "</RefreshListen>") +
                        subFeed("B", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.2/5002"
                                     "</RefreshListen>")),
              "");
    // The lines of both sub-feeds land on channel 7, each numbered from r1 under its own name.
    EXPECT_EQ(lines(7), (std::vector<std::string>{"239.1.1.1:5001 A:r1 127.0.0.5 239.1.1.1:5001",
                                                  "239.1.1.2:5002 B:r1 127.0.0.5 239.1.1.2:5002"}));
    // The later sub-feed's handler and filter serve the channel.
    EXPECT_EQ(client()->getMessageHandler(7), mHandlers["B"]);
    EXPECT_EQ(client()->getLineFilter(7), mFilters["B"]);
}

TEST_F(RefreshFactory, NoClient)
{
    // One start that must build no client; line is a log text expected exactly once more after the
    // start, or null.
    struct Case
    {
        const char* what;
        std::string xml;
        std::vector<std::string> args;
        const char* line;
    };
    const std::string listen = subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.1/5001"
                                            "</RefreshListen>");
    const std::vector<Case> cases = {
        {"not enabled", listen, {}, nullptr},
        {"an input file", cEnabled + "<InputFile>/var/feed/day.rec</InputFile>" + listen, {},
         "InitModule<LineHandlerZunqRefresh>: NOT initializing any LineHandlerZunqRefresh objects: we encountered a "
         "--input-file parameter (/var/feed/day.rec)"},
        {"an input given on the command line", cEnabled + listen, {"--input", "day.rec"},
         "we encountered a --input-file parameter (day.rec)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // mSink keeps the log of earlier cases, so the line is counted before the start and
        // compared after it.
        const int before = c.line != nullptr ? mSink.count(c.line) : 0;
        // Building no client is not a refusal: start returns "".
        ASSERT_EQ(start({{"A", "T1"}}, c.xml, c.args), "");
        EXPECT_EQ(client(), nullptr);
        // Without a client, no refresh line is registered either.
        EXPECT_TRUE(gRegistered.empty());
        if (c.line != nullptr)
        {
            EXPECT_EQ(mSink.count(c.line), before + 1);
        }
    }
    // "--input none" reads no file: the client is built.
    ASSERT_EQ(start({{"A", "T1"}}, cEnabled + "<InputFile>/var/feed/day.rec</InputFile>" + listen, {"--input", "none"}),
              "");
    ASSERT_NE(client(), nullptr);
    // The single RefreshListen line of A.
    EXPECT_EQ(client()->getLines(7).size(), 1u);
}

TEST_F(RefreshFactory, RefusedConfigurations)
{
    struct Case
    {
        const char* what;
        std::vector<SubFeed> subFeeds;
        std::string xml;
        // The whole text start must return.
        std::string error;
    };
    const std::string a = subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.1/5001"
                                       "</RefreshListen>");
    const std::string b = subFeed("B", "<LiveChannelId>8</LiveChannelId><RefreshListen>/239.1.1.2/5002"
                                       "</RefreshListen>");
    std::string tenLines;
    for (int i = 1; i <= 10; ++i)
        tenLines += (i > 1 ? "," : "") + std::string("/239.1.1.") + std::to_string(i) + "/50" + (i < 10 ? "0" : "") +
                    std::to_string(i);
    // The two-thread case names B in its error, the sub-feed that came second and found A already
    // on T1.
    const std::vector<Case> cases = {
        {"an empty refresh cache", {{"A", "T1"}}, cEnabled + "<RefreshDataCacheSize>0</RefreshDataCacheSize>" + a,
         "InitModule<LineHandlerZunqRefresh>: RefreshDataCacheSize must be at least 1, not 0"},
        {"refresh channels on two threads", {{"A", "T1"}, {"B", "T2"}}, cEnabled + a + b,
         "InitModule<LineHandlerZunqRefresh>(B): refresh channels must share one session thread: sub-feed A runs on "
         "[T1], B on [T2]"},
        {"no channel id", {{"A", "T1"}}, cEnabled + subFeed("A", "<RefreshListen>/239.1.1.1/5001</RefreshListen>"),
         "InitModule<LineHandlerZunqRefresh>: No LiveChannelId defined forA - Mandatory Parameter"},
        {"a default interface longer than a field", {{"A", "T1"}},
         cEnabled + "<DefaultMulticastInterface2>" + std::string(101, 'i') + "</DefaultMulticastInterface2>" + a,
         "InitModule<LineHandlerZunqRefresh>: DefaultMulticastInterface2 is longer than 99 characters"},
        {"a refresh line the line handler refuses", {{"A", "T1"}},
         cEnabled + subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.1/nosuchservice"
                                 "</RefreshListen>"),
         "InitModule<LineHandlerZunqRefresh>(A): refresh line /239.1.1.1/nosuchservice: Invalid multicast service "
         "parameter: \"nosuchservice\""},
        {"a time-out of 0", {{"A", "T1"}}, cEnabled + "<RefreshTimeout>0</RefreshTimeout>" + a,
         "InitModule<LineHandlerZunqRefresh>: RefreshTimeout must be 1 to 86400 seconds, not 0"},
        {"a refresh that may keep no packet", {{"A", "T1"}}, cEnabled + "<RefreshMaxPackets>0</RefreshMaxPackets>" + a,
         "InitModule<LineHandlerZunqRefresh>: RefreshMaxPackets must be at least 1, not 0"},
        // Feed names are cut to 16 characters: the tenth line's would be the first's.
        {"feed names that are one once cut", {{"SUBFEED012345", "T1"}},
         cEnabled + subFeed("SUBFEED012345", "<LiveChannelId>7</LiveChannelId><RefreshListen>" + tenLines +
                                                 "</RefreshListen>"),
         "InitModule<LineHandlerZunqRefresh>(SUBFEED012345): refresh line /239.1.1.10/5010: Failed to register "
         "multicast receiver [SUBFEED012345:r10], error = 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // An empty expected text would mean the client was built; every case here expects a
        // refusal.
        EXPECT_EQ(start(c.subFeeds, c.xml), c.error);
    }
}

TEST_F(RefreshFactory, ARefreshAtStartHoldsRealtimeDataUntilTheFirstRefreshEnds)
{
    // RefreshOnStart sends a refresh request for channel 7 during the start itself.
    ASSERT_EQ(start({{"A", "T1"}}, cEnabled + "<RefreshOnStart>true</RefreshOnStart>" +
                                       subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.1/5001"
                                                    "</RefreshListen>")),
              "");
    // Active and spooling: realtime data is held while the first refresh runs.
    EXPECT_TRUE(client()->isActive(7));
    EXPECT_TRUE(client()->isSpooling(7));
    EXPECT_EQ(mSink.count("InitModule<LineHandlerZunqRefresh>(A) Sending refresh request at SOD for channel [7]"), 1);
    // Asked to join; it joins once the framework has the line ready.
    EXPECT_EQ(client()->getLines(7).front()->getConnectStatus(), LineHandlerMulticast::MC_DELAY_CONNECT);
    // Requests on the bus reach the client.
    OrluPublisher<RefreshRequest> filter("filter");
    // The bus is the only way to reach the client, which is not in the module list.
    filter.setDestination(mRequests);
    RefreshRequest cancel;
    cancel.mChannelId = 7;
    cancel.mCancel = true;
    // A cancel for channel 7 ends the refresh begun at start.
    filter.publish(cancel);
    EXPECT_FALSE(client()->isActive(7));
}

TEST_F(RefreshFactory, ARefreshKeepsAtMostRefreshMaxPackets)
{
    using namespace refreshtest;
    // The refresh begins at start, with a limit of two packets.
    ASSERT_EQ(start({{"A", "T1"}}, cEnabled + "<RefreshOnStart>true</RefreshOnStart>"
                                              "<RefreshMaxPackets>2</RefreshMaxPackets>" +
                                       subFeed("A", "<LiveChannelId>7</LiveChannelId><RefreshListen>/239.1.1.1/5001"
                                                    "</RefreshListen>")),
              "");
    // A separate record factory, set to channel 7, makes the records fed to the line.
    LineDataFactoryDravek records("records", mLog);
    records.setChannelId(7);
    LineHandlerMulticast* line = client()->getLines(7).front();
    // Four packets with sequence numbers 1 to 4: the refresh is still active before each publish
    // and has ended after the fourth, the one marked "over".
    for (const std::string& bytes : {packet(1, {complete(50)}), packet(2, {data("kept")}), packet(3, {data("kept")}),
                                     packet(4, {data("over")})})
    {
        ASSERT_TRUE(client()->isActive(7));
        LineData* record = records.create();
        record->setData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        // Published by the line itself, through its LineData publisher base.
        line->OrluPublisher<LineData>::publish(*record);
        // Each record goes back to its factory once it has been published.
        records.destroy(record);
    }
    EXPECT_FALSE(client()->isActive(7));
    // Logged once over the four packets.
    EXPECT_EQ(mSink.count("Channel [7] refresh keeps 2 packets, the most RefreshMaxPackets allows"), 1);
}

} // namespace
