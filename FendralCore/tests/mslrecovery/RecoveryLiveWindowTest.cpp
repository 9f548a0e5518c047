// The publisher's window and the silence of its subscribers, on the test's
// clock: a live subscriber that lags, recovering, holds its publisher at the
// window (the application hears WOULD_BLOCK) and then gets everything once,
// in order; a publisher whose service has not read the acknowledgements
// waiting for it holds at the window too, and one stalled with its
// subscriber does not give it up on its return; a subscriber that stopped is
// still given up after three topic time-outs while the one that lags goes on
// holding.
#include "FendralCore/tests/mslrecovery/RecoveryTestSupport.h"

#include "FendralCore/messaging/TopicMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace
{
using namespace rectest;

constexpr int64 STEP_MS = 10;
constexpr int64 TOPIC_TIMEOUT_MS = 100;
constexpr int64 SILENT_MS = 3 * TOPIC_TIMEOUT_MS;
constexpr uint64 WINDOW = 100;
constexpr uint64 N = 300;
// The trouble lasts well past the silence a publisher gives up on.
constexpr int64 TROUBLE_MS = 800;
// Sent each step during the trouble (the window fills meanwhile, and a
// publisher that sends is not idle: it sends no heartbeat), and after it.
constexpr int SLOW = 2;
constexpr int FAST = 20;

struct WindowCase
{
    const char* name;
    // The live subscriber loses every tenth message, live and resent (the
    // numbers it would acknowledge at): it lags, in recovery, throughout.
    bool lossy;
    // A second subscriber stops (its service no longer runs).
    bool peerStops;
    // The publisher's service does not run: its application sends, the
    // acknowledgements wait in its socket.
    bool publisherDeaf;
    // Nor does the live subscriber's: the two stall together.
    bool liveStalls;
};

void PrintTo(const WindowCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecoveryLiveWindowTest : public ::testing::TestWithParam<WindowCase>
{
protected:
    void step() { net.step(clock, stamp, STEP_MS); }

    // Up to count messages as an application thread sends them; the
    // refusals are counted.
    void sendSome(int count)
    {
        for (int i = 0; i < count && sent < N; ++i)
        {
            uint64 seq = 0;
            const int32 rc = pubTopic->sendMessage("m", 1, seq, 0, false, nullptr, 0, false);
            const int32 code = rc == 0 ? 0 : FrameworkErrno::m_fwErrno;
            if (code == WOULD_BLOCK)
            {
                ++refused;
                return;
            }
            ASSERT_TRUE(code == 0 || code == MSL_NO_SUBSCRIBER) << code;
            ++sent;
        }
    }

    // How far the publisher ran past its window as it knows it, and past
    // what the live subscriber took.
    void noteReach()
    {
        const TopicRecord& rec = *pub->pub();
        const uint64 last = rec.lastMsgSeq.load();
        const uint64 acked = rec.windowAckedSeq.load();
        pastWindow = std::max(pastWindow, last > acked + WINDOW ? last - acked - WINDOW : 0);
        const uint64 taken = live->sub()->lastAcptMsgSeq;
        pastLive = std::max(pastLive, last > taken + WINDOW ? last - taken - WINDOW : 0);
    }

    msltest::ManualClock clock;
    int64 stamp = 1800000000;
    Net net{planConfig("TOPIC_IDLE_INTV INT32 " + std::to_string(TOPIC_TIMEOUT_MS) +
                           "\nRQS_TIMEOUT INT32 500\nOUTSTDG_MSG_MAX UINT32 " + std::to_string(WINDOW) + "\n"),
            &clock};
    Node* pub = nullptr;
    Node* live = nullptr;
    Node* peer = nullptr;
    MessagingTopic* pubTopic = nullptr;
    uint64 sent = 0;
    int refused = 0;
    uint64 pastWindow = 0;
    uint64 pastLive = 0;
    bool lossy = false;
};

TEST_P(RecoveryLiveWindowTest, ALiveSubscriberHoldsThePublisherAStoppedOneIsGivenUp)
{
    const WindowCase& c = GetParam();
    // Its application hears of its subscribers.
    pub = &net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH, 1000}}, "SUBSCRIB_STS_EVT UINT32 1\n");
    live = &net.add("SUBC", "10.0.1.2", {{"QUOTES", SUBSCRIBE, 1000}});
    if (c.peerStops)
        peer = &net.add("SUBB", "10.0.1.3", {{"QUOTES", SUBSCRIBE, 1000}});
    const int32 subscribers = c.peerStops ? 2 : 1;
    ASSERT_TRUE(net.stepUntil(
        clock, stamp,
        [&] {
            return pub->pub() != nullptr && pub->pub()->publishReady.load() &&
                   pub->pub()->numEffectiveSub.load() == subscribers;
        },
        3000, STEP_MS));
    pubTopic = pub->pub()->publisherTopicPtr;
    net.fabric.setDropFilter([this](const char* bytes, int32 len) {
        uint32 cmd = 0;
        uint64 seq = 0;
        std::memcpy(&cmd, bytes, sizeof cmd);
        if (len >= static_cast<int32>(TopicWire::HEADER_SIZE))
            std::memcpy(&seq, bytes + offsetof(TopicMsgHeader, seqNum), sizeof seq);
        return lossy && cmd == TOPIC_MSG && seq % 10 == 0;
    });

    // Ten messages, acknowledged by every subscriber and heard by the
    // publisher: then the trouble starts.
    sendSome(10);
    ASSERT_TRUE(net.stepUntil(
        clock, stamp, [&] { return pub->pub()->windowAckedSeq.load() == 10 && pub->pub()->lastAckedSeq.load() == 10; },
        1000, STEP_MS));
    lossy = c.lossy;
    if (c.peerStops)
        peer->terminated = true;
    pub->paused = c.publisherDeaf;
    live->paused = c.liveStalls;
    int64 givenUpAtMs = -1;
    for (int64 t = 0; t < TROUBLE_MS; t += STEP_MS)
    {
        sendSome(SLOW);
        step();
        noteReach();
        if (c.peerStops && givenUpAtMs < 0 && pub->pub()->numEffectiveSub.load() < subscribers)
            givenUpAtMs = t + STEP_MS;
    }
    EXPECT_GT(refused, 0) << "held at the window";
    EXPECT_EQ(pastWindow, 0u) << "sent past the window";
    EXPECT_EQ(pastLive, 0u) << "ran past the live subscriber";
    if (c.lossy)
    {
        EXPECT_TRUE(live->sub()->onRecovery) << "lagging, in recovery, throughout";
    }
    if (c.peerStops)
    {
        // Its last acknowledgement was heard as the trouble started, or a
        // step before.
        EXPECT_NE(givenUpAtMs, -1) << "never given up";
        EXPECT_GE(givenUpAtMs, SILENT_MS - 2 * STEP_MS) << "given up before three topic time-outs";
        EXPECT_LE(givenUpAtMs, SILENT_MS + 5 * STEP_MS) << "given up late";
    }

    lossy = false;
    pub->paused = false;
    // A subscriber stalled with its publisher comes back a little after it.
    if (c.liveStalls)
    {
        step();
        step();
    }
    live->paused = false;
    ASSERT_TRUE(net.stepUntil(
        clock, stamp,
        [&] {
            sendSome(FAST);
            noteReach();
            return sent == N && live->seqs.size() >= N;
        },
        20000, STEP_MS))
        << "sent " << sent << ", delivered " << live->seqs.size();
    EXPECT_EQ(pastLive, 0u) << "ran past the live subscriber";
    EXPECT_TRUE(live->deliveredInOrder(1, N)) << "delivered " << live->seqs.size();
    EXPECT_EQ(live->count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
    EXPECT_EQ(pub->pub()->numEffectiveSub.load(), 1);
    if (!c.peerStops)
    {
        EXPECT_EQ(pub->count(LAST_SUBSCRIBER_LEFT), 0) << "the live subscriber was given up";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryLiveWindowTest,
    ::testing::Values(WindowCase{"RecoveringSubscriberHoldsThePublisher", true, false, false, false},
                      WindowCase{"UnreadAcknowledgementsHoldThePublisher", false, false, true, false},
                      WindowCase{"StalledWithItsPublisherIsNotGivenUp", false, false, true, true},
                      WindowCase{"StoppedSubscriberIsGivenUpTheLaggingOneHolds", true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
