// A gap reported unrecoverable is passed only as far as delivery went. A
// subscriber that heard nothing of its publisher's data while its recovery
// failed stands at its last delivered number and asks the publisher again
// once it hears it; a passed gap never waits for a message that came
// already: a heartbeat announcing what is lacked asks for it.
#include "FendralCore/tests/mslrecovery/RecoveryTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace rectest;

// A publisher's confirmation of its topic (111 bytes), as it sends it at the
// end of its handshake, announcing its last number.
std::string confirmation(const std::string& sender, int32_t inst, uint64_t lastSeq, const std::string& topic = "QUOTES")
{
    std::string b(111, '\0');
    putLe(b, 0, PUBLISHER_TOPIC_CONFIRM, 4);
    std::memcpy(b.data() + 20, sender.data(), sender.size());
    putLe(b, 38, static_cast<uint32_t>(inst), 4);
    putLe(b, 46, PRIMARY_SITE, 4);
    putLe(b, 62, 111, 4);
    std::memcpy(b.data() + 66, topic.data(), topic.size());
    putLe(b, 83, lastSeq, 8);
    putLe(b, 107, 10, 4);
    return b;
}

// ---- a subscriber deaf while its peer's history is too short ----

struct DeafRow
{
    const char* name;
    bool handshake;   // the publisher's confirmation announces its last meanwhile
    int32 peerRefusal; // the peer's refusal of the tail: its code
    uint64 peerBegin, peerEnd;
};

void PrintTo(const DeafRow& r, std::ostream* os)
{
    *os << r.name;
}

class DeafSubscriberTest : public ::testing::TestWithParam<DeafRow>
{
};

// SUBB has 1..5 and hears nothing of PUBA's data (its socket left the
// group) while PUBA sends 6..55 and for longer than three topic time-outs
// after. Its peer SUBA (the test) holds 55 but only from 46 on: it refuses
// the tail. SUBB reports the gap once but passes nothing on what it only
// heard of; once it hears PUBA again (its next messages) it asks it from 5,
// and delivers every number once and in order.
TEST_P(DeafSubscriberTest, AfterTheReportItAsksThePublisherItHearsAgainFromItsLastDelivered)
{
    const DeafRow& row = GetParam();
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    RawPeer peer(t.net.fabric);
    size_t seen = 0;
    auto servePeer = [&] {
        const std::vector<RawPeer::Seen> all = peer.requests();
        for (; seen < all.size(); ++seen)
        {
            const RawPeer::Seen& q = all[seen];
            if (q.sender != "SUBB" || q.resendCount != 0)
                continue;
            if (q.cmd == TAIL_LOST_QUERY)
                peer.send(Rqs{.cmd = TAIL_LOST_QUERY2, .sender = "SUBA", .senderInst = 1, .rqsId = 900, .seq = 55});
            else if (q.cmd == TAIL_LOST_RECOVERY_RQS)
                peer.send(Answer{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "SUBA", .recipient = "SUBB",
                                 .rqsId = q.rqsId, .status = -1, .errorCode = row.peerRefusal,
                                 .begin = row.peerBegin, .end = row.peerEnd});
        }
    };
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() == 5; }, 1000));

    t.sData().leave();
    ASSERT_TRUE(t.net.send(*t.p, 50));
    if (row.handshake)
        peer.rc->send(confirmation("PUBA", 1, 55).data(), 111);
    const SubscriptionRecord& sub = *t.s->sub();
    ASSERT_TRUE(t.stepUntil(
        [&] {
            servePeer();
            return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0 && !sub.onRecovery;
        },
        5000))
        << "no report; last acpt seq# " << sub.lastAcptMsgSeq;
    EXPECT_EQ(sub.lastAcptMsgSeq, 5u) << "passed on a number only heard of";

    // PUBA is heard again first by its next messages, then by its
    // heartbeats.
    t.sData().join();
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil(
        [&] {
            servePeer();
            return t.s->seqs.size() >= 60;
        },
        3000))
        << t.s->seqs.size() << " delivered, last acpt seq# " << sub.lastAcptMsgSeq;
    t.stepFor(200);
    EXPECT_TRUE(t.s->deliveredInOrder(1, 60));
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Heard, DeafSubscriberTest,
    ::testing::Values(DeafRow{"Nothing", false, MSL_MSG_GAP_TOO_LARGE, 0, 0},
                      DeafRow{"ThePublishersLastFromAHandshake", true, MSL_MSG_GAP_TOO_LARGE, 0, 0},
                      DeafRow{"ThePeersLastFromItsRefusal", false, NO_SUCH_ENTRY, 6, 55}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- records held past a gap while the publisher is quiet ----

struct HeldRow
{
    const char* name;
    bool publisherBack; // PUBA runs again after the report
    std::vector<uint64> delivered;
};

void PrintTo(const HeldRow& r, std::ostream* os)
{
    *os << r.name;
}

class HeldPastGapTest : public ::testing::TestWithParam<HeldRow>
{
};

// SUBB has 1..5, loses 6 and holds 7..10; PUBA stops before it answers.
// SUBB reports 6 unrecoverable but does not pass it on what it holds: PUBA
// may only be out of reach. Heard again, PUBA is asked and 6 comes; quiet
// for three topic time-outs, it is gone, and SUBB goes on with 7..10.
TEST_P(HeldPastGapTest, WaitForThePublisherToBeHeardOrToStayQuiet)
{
    const HeldRow& row = GetParam();
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    ASSERT_NO_FATAL_FAILURE(t.sixLostPublisherStopped());
    const SubscriptionRecord& sub = *t.s->sub();
    ASSERT_TRUE(t.net.pumpUntil([&] { return sub.highestMsgSeqRcvd == 10; }));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; }, 5000))
        << "no report; last acpt seq# " << sub.lastAcptMsgSeq;
    t.net.step(t.clock, t.stamp, 10);
    EXPECT_EQ(t.s->seqs.size(), 5u) << "went on with what it holds while its publisher may hold the gap";

    if (row.publisherBack)
    {
        t.lose6 = false;
        t.p->paused = false;
    }
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() >= row.delivered.size(); }, 2000)) << t.s->seqs.size();
    t.stepFor(200);
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_EQ(t.s->seqs, row.delivered);
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}

INSTANTIATE_TEST_SUITE_P(Publisher, HeldPastGapTest,
                         ::testing::Values(HeldRow{"HeardAgain", true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                           HeldRow{"StaysQuiet", false, {1, 2, 3, 4, 5, 7, 8, 9, 10}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a query of the peers ends with its recovery ----

// SUBB lost 6 and holds 7..10; PUBA, stopped, answers nothing, so SUBB's
// last attempt asks its peers, and SUBA (the test) offers 30. Then PUBA
// runs again and resends 6: the recovery is over, and with it the query.
// SUBB asks nobody for a tail at the query's time-out.
TEST(RecoveryQueryTest, EndsWithTheRecoveryItWasMadeFor)
{
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    ASSERT_NO_FATAL_FAILURE(t.sixLostPublisherStopped());
    RawPeer peer(t.net.fabric);
    auto asked = [&](uint32_t cmd) {
        int n = 0;
        for (const RawPeer::Seen& q : peer.requests())
            n += q.sender == "SUBB" && q.cmd == cmd && q.resendCount == 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(t.stepUntil([&] { return asked(TAIL_LOST_QUERY) > 0; }, 3000));
    peer.send(Rqs{.cmd = TAIL_LOST_QUERY2, .sender = "SUBA", .senderInst = 1, .rqsId = 900, .seq = 30});
    t.lose6 = false;
    t.p->paused = false;
    ASSERT_TRUE(t.net.pumpUntil([&] { return t.s->seqs.size() == 10; })) << t.s->seqs.size();
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_EQ(t.s->sub()->tlQueryRqsId, 0u);
    t.stepFor(1000);
    EXPECT_EQ(asked(TAIL_LOST_RECOVERY_RQS), 0) << "a query of the finished recovery started a recovery of its own";
    EXPECT_TRUE(t.s->deliveredInOrder(1, 10));
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
}

// ---- a passed gap whose last message came already ----

// PUBA's window lets it run 1000 messages ahead of its slowest subscriber
// heard. SUBB has 1..5; everything SUBB acknowledges, and 6..4205 (sent
// and resent), is lost, so PUBA drops SUBB for its silence and sends on to
// 4206, which SUBB gets: too far past its last to hold. SUBB asks, the
// resends are lost, and it gives its recovery up. Then nothing is lost any
// more: PUBA's heartbeat announces 4206, SUBB asks for what it lacks,
// delivers it all, and PUBA's next message is taken at once, its window no
// longer held at 5.
TEST(PassedGapTest, AHeartbeatAnnouncingWhatIsLackedAsksForItAndFreesThePublishersWindow)
{
    NodeExtra window;
    window.beforeStart = [](Node& n) { n.topicRes()->regParam.outstandingMsgMax = 1000; };
    ClockedPair t(window);
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() == 5; }, 1000));

    bool lossy = true;
    t.net.fabric.setDropFilter([&](const char* bytes, int32 len) {
        uint32 cmd = 0;
        uint64 seq = 0;
        std::memcpy(&cmd, bytes, 4);
        if (len >= 46)
            std::memcpy(&seq, bytes + 38, 8);
        return lossy && ((cmd == TOPIC_MSG && seq >= 6 && seq <= 4205) || cmd == TOPIC_MSG_ACK ||
                         cmd == TOPIC_HEARTBEAT_ACK);
    });
    MsgTopicResource& res = *t.p->topicRes();
    const std::string payload(16, 'm');
    auto sendOne = [&] {
        uint64 seq = 0;
        const int32 rc = res.msgTopicPtr->sendMessage(payload.data(), 16, seq, 0, false, nullptr, 0, false);
        return rc == 0 ? 0 : FrameworkErrno::m_fwErrno;
    };
    // SUBB is dropped for its silence, and PUBA runs on.
    for (int i = 0; i < 4201; ++i)
    {
        int32 code = 0;
        for (int tries = 0; (code = sendOne()) == WOULD_BLOCK && tries < 300; ++tries)
            t.net.step(t.clock, t.stamp, 10);
        ASSERT_TRUE(code == 0 || code == MSL_NO_SUBSCRIBER) << "send " << i << " failed with " << code;
        if (i % 8 == 7)
            t.net.pump();
    }
    const SubscriptionRecord& sub = *t.s->sub();
    ASSERT_TRUE(t.net.pumpUntil([&] { return sub.highestMsgSeqRcvd == 4206; })) << sub.highestMsgSeqRcvd;
    ASSERT_TRUE(t.stepUntil([&] { return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; }, 5000))
        << "the recovery did not end; last acpt seq# " << sub.lastAcptMsgSeq;
    EXPECT_EQ(sub.lastAcptMsgSeq, 5u);

    lossy = false;
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() >= 4206; }, 3000))
        << t.s->seqs.size() << " delivered, last acpt seq# " << sub.lastAcptMsgSeq;
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_TRUE(t.s->deliveredInOrder(1, 4206));
    ASSERT_TRUE(t.stepUntil([&] { return t.p->pub()->numEffectiveSub.load() == 1; }, 1000));
    EXPECT_EQ(sendOne(), 0) << "PUBA's window still waits for SUBB";
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() >= 4207; }, 1000));
    EXPECT_TRUE(t.s->deliveredInOrder(1, 4207));
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}
} // namespace
