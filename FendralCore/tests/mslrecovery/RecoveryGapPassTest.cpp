// A gap reported unrecoverable is passed only as far as delivery went. A
// subscriber that heard nothing of its publisher's data while its recovery
// failed stands at its last delivered number and asks the publisher again
// once it hears it; a passed gap never waits for a message that came
// already: a heartbeat announcing what is lacked asks for it. A pass covers
// only what was lacked at the report, and a publisher that refused with
// nothing to offer is not asked again until it announces more.
#include "FendralCore/tests/mslrecovery/RecoveryTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
using namespace rectest;

// The fields of a topic datagram the tests choose losses by.
struct Datagram
{
    uint32 cmd = 0;
    uint64 seq = 0;
    bool resent = false;
    std::string sender;
    int32 status = 0; // of a recovery answer
};

Datagram fieldsOf(const char* bytes, int32 len)
{
    Datagram d;
    if (len < 4)
        return d;
    std::memcpy(&d.cmd, bytes, 4);
    if (len == 107)
    {
        d.sender.assign(bytes + 20, strnlen(bytes + 20, 9));
        std::memcpy(&d.status, bytes + 83, 4);
    }
    else if (len >= 72)
    {
        d.sender.assign(bytes + 4, strnlen(bytes + 4, 9));
        std::memcpy(&d.seq, bytes + 38, 8);
        d.resent = bytes[71] != 0;
    }
    return d;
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
    int64 handshakeAtMs; // after the report, PUBA's confirmation alone comes (-1: never)
    int64 backAtMs;      // after the report, PUBA runs again (-1: never)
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
// may only be out of reach. Heard again within three topic time-outs of
// the report, or of its last sign (its confirmation alone, which asks
// nothing of it), PUBA is asked and 6 comes; quiet for three topic
// time-outs, it is gone, and SUBB goes on with 7..10.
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

    int64 at = 10;
    if (row.handshakeAtMs >= 0)
    {
        t.stepFor(row.handshakeAtMs - at);
        at = row.handshakeAtMs;
        RawPeer wire(t.net.fabric);
        wire.rc->send(confirmation("PUBA", 1, 10).data(), 111);
    }
    if (row.backAtMs >= 0)
    {
        t.stepFor(row.backAtMs - at);
        ASSERT_EQ(t.s->seqs.size(), 5u) << "went on while its publisher, heard " << (at == 10 ? 0 : at)
                                        << " ms after the report, may hold the gap";
        t.lose6 = false;
        t.p->paused = false;
    }
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() >= row.delivered.size(); }, 2000)) << t.s->seqs.size();
    t.stepFor(200);
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_EQ(t.s->seqs, row.delivered);
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Publisher, HeldPastGapTest,
    ::testing::Values(HeldRow{"HeardAgain", -1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      HeldRow{"HeardAgainAfterTwoTopicTimeOuts", -1, 400, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      HeldRow{"HeardByItsConfirmationAlone", 400, 800, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      HeldRow{"StaysQuiet", -1, -1, {1, 2, 3, 4, 5, 7, 8, 9, 10}}),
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

// SUBB lost 6 and holds 7..10; PUBA stops at once. SUBB's requests go
// unanswered, it asks its peers and nobody answers. PUBA was heard a moment
// before the query, never since: at the query's end it is not asked again,
// and the gap is reported.
TEST(RecoveryQueryTest, APublisherQuietSinceTheQueryIsNotAskedAgainAtItsEnd)
{
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    ASSERT_NO_FATAL_FAILURE(t.sixLostPublisherStopped());
    RawPeer peer(t.net.fabric);
    size_t queryAt = 0;
    ASSERT_TRUE(t.stepUntil(
        [&] {
            const auto all = peer.requests();
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].sender == "SUBB" && all[i].cmd == TAIL_LOST_QUERY && queryAt == 0)
                    queryAt = i + 1;
            return queryAt != 0;
        },
        3000));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; }, 3000));
    int askedAfter = 0;
    const auto all = peer.requests();
    for (size_t i = queryAt; i < all.size(); ++i)
        askedAfter += all[i].sender == "SUBB" && all[i].cmd == DATA_RECOVERY_RQS && all[i].resendCount == 0 ? 1 : 0;
    EXPECT_EQ(askedAfter, 0) << "the publisher, quiet since the query went out, was asked again";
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

// ---- a pass ends at what was lacked at the report ----

enum class PastTheBound
{
    LIVE,               // PUBA's live 12
    RESENT_FOR_ANOTHER, // PUBA's resend of 12, asked by another subscriber
    PEER_TAIL,          // a peer's tail record 12
};

struct PassRow
{
    const char* name;
    bool refused; // the pass follows PUBA's refusal with nothing to offer, not a recovery given up
    PastTheBound first;
};

void PrintTo(const PassRow& r, std::ostream* os)
{
    *os << r.name;
}

class PassBoundTest : public ::testing::TestWithParam<PassRow>
{
};

// SUBB has 1..5; 6..10 are lost, sent and resent, so that SUBB hears of them
// only by PUBA's heartbeats. SUBB reports them unrecoverable (its recovery
// given up while PUBA was heard, or PUBA refusing with nothing to offer),
// with nothing held: the next message that comes passes them. With no
// heartbeat between, PUBA sends 11 and 12, and 11 (live) is lost: the first
// to come is 12. SUBB passes 6..10 only: 11, sent after the report, is asked
// for and delivered before 12.
TEST_P(PassBoundTest, AMessageSentAfterTheReportAndLostIsAskedFor)
{
    const PassRow& row = GetParam();
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() == 5; }, 1000));

    bool refusing = row.refused;
    bool late = false; // 11 and 12 are on their way
    t.net.fabric.setDropFilter([&](const char* bytes, int32 len) {
        const Datagram d = fieldsOf(bytes, len);
        if (d.cmd == TOPIC_MSG && d.seq >= 6 && d.seq <= 10)
            return true;
        // PUBA's own answers give way to the test's refusals.
        if (refusing && d.cmd == DATA_RECOVERY_RSP && d.status == 0)
            return true;
        return late && d.cmd == TOPIC_MSG && !d.resent &&
               (d.seq == 11 || (d.seq == 12 && row.first != PastTheBound::LIVE));
    });
    RawPeer wire(t.net.fabric);
    size_t seen = 0;
    auto refuse = [&] {
        const auto all = wire.requests();
        for (; seen < all.size(); ++seen)
            if (refusing && all[seen].sender == "SUBB" && all[seen].cmd == DATA_RECOVERY_RQS)
                wire.send(Answer{.sender = "PUBA", .recipient = "SUBB", .rqsId = all[seen].rqsId, .status = -1,
                                 .errorCode = NO_SUCH_ENTRY, .begin = 0, .end = 0});
    };
    ASSERT_TRUE(t.net.send(*t.p, 5));
    const SubscriptionRecord& sub = *t.s->sub();
    ASSERT_TRUE(t.stepUntil(
        [&] {
            refuse();
            return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0 && !sub.onRecovery && sub.passUpTo != 0;
        },
        5000))
        << "no pass; last acpt seq# " << sub.lastAcptMsgSeq;
    ASSERT_EQ(t.s->seqs.size(), 5u);

    refusing = false;
    late = true;
    ASSERT_TRUE(t.net.send(*t.p, 2));
    if (row.first == PastTheBound::RESENT_FOR_ANOTHER)
        wire.send(Rqs{.cmd = DATA_RECOVERY_RQS, .sender = "SUBX", .rqsId = 700, .seq = 11, .reason = 1});
    else if (row.first == PastTheBound::PEER_TAIL)
    {
        std::string tail = topicData("PUBA", 12, true, "mmmmmmmmmmmmmmmm");
        putLe(tail, 0, TAIL_LOST_RECOVERY_DATA_MSG, 4);
        wire.sendData(tail);
    }
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() >= 7; }, 3000)) << t.s->seqs.size();
    t.stepFor(200);
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_EQ(t.s->seqs, (std::vector<uint64>{1, 2, 3, 4, 5, 11, 12}));
    EXPECT_EQ(t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pass, PassBoundTest,
    ::testing::Values(PassRow{"GivenUpThenLive", false, PastTheBound::LIVE},
                      PassRow{"GivenUpThenAResendForAnotherSubscriber", false, PastTheBound::RESENT_FOR_ANOTHER},
                      PassRow{"GivenUpThenAPeersTailRecord", false, PastTheBound::PEER_TAIL},
                      PassRow{"RefusedThenLive", true, PastTheBound::LIVE}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a refusal is not asked again at every heartbeat ----

// SUBB has 1..5 and 6..10 are lost; PUBA's answers are replaced by
// refusals with nothing to offer (an empty history): SUBB asks, and asks
// once more as its last attempt, then reports the gap. PUBA then idles for
// ten heartbeats announcing 10: SUBB asks no more. When PUBA announces 12
// (11 and 12 lost), SUBB asks again, once round.
TEST(RefusalTest, AnIdlePublisherIsAskedAgainOnlyForWhatItAnnouncesPastTheRefusal)
{
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil([&] { return t.s->seqs.size() == 5; }, 1000));
    t.net.fabric.setDropFilter([](const char* bytes, int32 len) {
        const Datagram d = fieldsOf(bytes, len);
        return (d.cmd == TOPIC_MSG && d.seq >= 6) || (d.cmd == DATA_RECOVERY_RSP && d.status == 0);
    });
    RawPeer wire(t.net.fabric);
    size_t seen = 0;
    int asked = 0;
    auto refuse = [&] {
        const auto all = wire.requests();
        for (; seen < all.size(); ++seen)
            if (all[seen].sender == "SUBB" && all[seen].cmd == DATA_RECOVERY_RQS && all[seen].resendCount == 0)
            {
                ++asked;
                wire.send(Answer{.sender = "PUBA", .recipient = "SUBB", .rqsId = all[seen].rqsId, .status = -1,
                                 .errorCode = NO_SUCH_ENTRY, .begin = 0, .end = 0});
            }
    };
    ASSERT_TRUE(t.net.send(*t.p, 5));
    ASSERT_TRUE(t.stepUntil(
        [&] {
            refuse();
            return t.s->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0;
        },
        3000));
    t.stepFor(20);
    refuse();
    const int round = asked;
    ASSERT_GT(round, 0);
    const int beatsBefore = wire.heartbeats()["QUOTES"];
    for (int i = 0; i < 200; ++i)
    {
        t.net.step(t.clock, t.stamp, 10);
        refuse();
    }
    ASSERT_GE(wire.heartbeats()["QUOTES"] - beatsBefore, 9) << "PUBA did not idle with heartbeats";
    EXPECT_EQ(asked, round) << "asked again by heartbeats announcing only what was refused";

    ASSERT_TRUE(t.net.send(*t.p, 2));
    ASSERT_TRUE(t.stepUntil(
        [&] {
            refuse();
            return asked > round;
        },
        1000))
        << "the heartbeat announcing 12 did not ask";
    for (int i = 0; i < 200; ++i)
    {
        t.net.step(t.clock, t.stamp, 10);
        refuse();
    }
    t.net.fabric.setDropFilter(nullptr);
    EXPECT_EQ(asked, 2 * round);
    EXPECT_EQ(t.s->seqs.size(), 5u);
}
} // namespace
