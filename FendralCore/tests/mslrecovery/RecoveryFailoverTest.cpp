// A replicated application's failover where records were lost at random:
// a history with a hole (a number its subscription passed as unrecoverable)
// is served by number, a standby left behind takes only the new active's
// records from where the new active holds them, and a recovery from a peer
// that stops short ends at its time-out so that the standby can switch.
#include "FendralCore/tests/mslrecovery/ReplicaTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace
{
using namespace rectest;

// ---- a history with a hole ----

struct HoleRow
{
    const char* name;
    uint64 lastRcvd; // the request's number: it asks for what follows
    int32 status;
    uint64 begin, end;
    std::vector<uint64> resent;
};

// Standby S of RPLA took 1..4 and 6..10 of REPL from its publisher PUBA,
// which held no 5 when asked: S passed 5, and its history has a hole
// there. S serves a peer's tail-lost requests from that history and,
// switched to active, its subscribers' resend requests: a request whose
// first number is the hole is answered as not held, naming what S holds
// from the next number on; any other is served with each record under its
// own number, the hole left out.
TEST(HistoryWithAHoleTest, AnswersTheHoleAsNotHeldAndEveryOtherNumberWithItsOwnRecord)
{
    const HoleRow rows[] = {
        {"the first number asked is the hole", 4, -1, 6, 10, {}},
        {"a range across the hole", 2, 0, 3, 10, {3, 4, 6, 7, 8, 9, 10}},
        {"a range past the hole", 6, 0, 7, 10, {7, 8, 9, 10}},
    };
    Replicas r;
    Node& s = r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    ASSERT_TRUE(r.net.ready(s, REPL));
    RawPeer wire(r.net.fabric);
    for (uint64 n = 1; n <= 10; ++n)
        if (n != 5)
            wire.sendData(replRecord(1, TOPIC_MSG, n, false, "r" + std::to_string(n), "PUBA"));
    // Asked for 5, the publisher holds 6 to 10 only (and resends them if
    // asked from 5).
    size_t seen = 0;
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const auto all = wire.requests();
        for (; seen < all.size(); ++seen)
        {
            const RawPeer::Seen& q = all[seen];
            if (q.cmd != DATA_RECOVERY_RQS || q.resendCount != 0 || (q.seq != 4 && q.seq != 5))
                continue;
            const bool hole = q.seq == 4;
            wire.send(Answer{.sender = "PUBA", .recipient = "RPLA", .rqsId = q.rqsId, .topic = REPL,
                             .status = hole ? -1 : 0, .errorCode = hole ? MSL_MSG_GAP_TOO_LARGE : 1, .begin = 6,
                             .end = 10});
            for (uint64 n = 6; !hole && n <= 10; ++n)
                wire.sendData(replRecord(1, TOPIC_MSG, n, true, "r" + std::to_string(n), "PUBA", 1));
        }
        return s.seqs.size() == 9;
    })) << s.seqs.size();
    ASSERT_EQ(s.seqs, (std::vector<uint64>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(s.count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);

    // As a subscriber (a peer's tail-lost request), then as the new active
    // (a subscriber's resend request).
    uint32_t id = 100;
    size_t answered = 0;
    for (const bool active : {false, true})
    {
        if (active)
        {
            ASSERT_EQ(s.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE), 0);
            ASSERT_TRUE(r.net.pumpUntil([&] {
                const std::vector<int32> ids = Replicas::controlEvents(s);
                return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
            }));
            s.h->globalData().m_appMode.store(ACTIVE_MODE);
            ASSERT_TRUE(r.net.pumpUntil([&] { return s.pub(REPL) != nullptr && s.pub(REPL)->publishReady.load(); }));
            ASSERT_EQ(s.pub(REPL)->lastMsgSeq.load(), 10u);
        }
        for (const HoleRow& row : rows)
        {
            SCOPED_TRACE(std::string(active ? "resend by the new active: " : "tail-lost by the standby: ") + row.name);
            const size_t before = wire.resent().size();
            // Forced: no request is taken as covered by an earlier one.
            wire.send(Rqs{.cmd = active ? DATA_RECOVERY_RQS : TAIL_LOST_RECOVERY_RQS, .sender = "SUBX",
                          .senderInst = 5, .recipient = "RPLA", .recipientInst = 1, .rqsId = ++id, .topic = REPL,
                          .seq = row.lastRcvd, .reason = 1});
            std::vector<Rsp> got;
            ASSERT_TRUE(r.net.pumpUntil([&] { return (got = wire.answers()).size() > answered; }));
            answered = got.size();
            const Rsp& a = got.back();
            EXPECT_EQ(a.cmd, active ? DATA_RECOVERY_RSP : TAIL_LOST_RECOVERY_RSP);
            EXPECT_EQ(a.rqsId, id);
            EXPECT_EQ(a.status, row.status);
            if (row.status != 0)
            {
                EXPECT_EQ(a.errorCode, NO_SUCH_ENTRY) << "a hole is not held, not too old";
            }
            EXPECT_EQ(a.begin, row.begin);
            EXPECT_EQ(a.end, row.end);
            // Every record resent for it, in order, under its own number: the
            // service resends in the pass that answers, so all of it is here.
            const auto resent = wire.resent();
            std::vector<uint64> numbers;
            for (size_t k = before; k < resent.size(); ++k)
                numbers.push_back(resent[k].first);
            EXPECT_EQ(numbers, row.resent);
        }
    }
}

struct RefusedHoleRow
{
    const char* name;
    int32 code; // the publisher's refusal of the hole
};

void PrintTo(const RefusedHoleRow& r, std::ostream* os)
{
    *os << r.name;
}

class RefusedHoleTest : public ::testing::TestWithParam<RefusedHoleRow>
{
};

// PUBA's answer to a subscription request of instance 1 of RPLA (107
// bytes), announcing lastSeq.
std::string subscriberAck(uint32_t rqsId, uint64_t lastSeq)
{
    std::string b(107, '\0');
    putLe(b, 0, SUBSCRIBER_TOPIC_ACK, 4);
    std::memcpy(b.data() + 20, "PUBA", 4);
    std::memcpy(b.data() + 29, "RPLA", 4);
    putLe(b, 38, 1, 4);
    putLe(b, 42, 1, 4);
    putLe(b, 54, rqsId, 4);
    putLe(b, 62, 107, 4);
    std::memcpy(b.data() + 66, REPL, std::strlen(REPL));
    putLe(b, 87, lastSeq, 8);
    putLe(b, 99, static_cast<uint32_t>(-1), 4);
    putLe(b, 103, 10, 4);
    return b;
}

// Standby S of RPLA took 1..4 of REPL from its publisher PUBA and holds
// nothing past them; PUBA's heartbeat announces 10. PUBA's history lacks 5
// (a hole): asked from 4, it refuses, naming 6 as the next it holds,
// whether as not held or as too old. S passes 5, reported once, asks from
// 5 and takes 6..10.
TEST_P(RefusedHoleTest, TheHoleIsPassedOnceAndWhatFollowsAskedFor)
{
    // On the test's clock: nothing times out while the test answers.
    msltest::ManualClock clock;
    int64 stamp = 1800000000;
    Replicas r(&clock);
    Node& s = r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    ASSERT_TRUE(r.net.stepUntil(clock, stamp, [&] { return s.sub(REPL) != nullptr && s.sub(REPL)->subscribeReady; },
                                2000, 10));
    RawPeer wire(r.net.fabric);
    // S meets PUBA by its first record.
    wire.sendData(replRecord(1, TOPIC_MSG, 1, false, "r1", "PUBA"));
    size_t seen = 0;
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const auto all = wire.requests();
        for (; seen < all.size(); ++seen)
            if (all[seen].cmd == SUBSCRIBER_TOPIC_RQS)
                wire.rac->send(subscriberAck(all[seen].rqsId, 1).data(), 107);
        return s.sub(REPL)->publisherInstId == 1 && !s.sub(REPL)->subRqsPending;
    }));
    for (uint64 n = 2; n <= 4; ++n)
        wire.sendData(replRecord(1, TOPIC_MSG, n, false, "r" + std::to_string(n), "PUBA"));
    ASSERT_TRUE(r.net.pumpUntil([&] { return s.seqs.size() == 4; }));
    wire.sendData(replHeartbeat(1, 10, "PUBA"));
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const auto all = wire.requests();
        for (; seen < all.size(); ++seen)
        {
            const RawPeer::Seen& q = all[seen];
            if (q.cmd != DATA_RECOVERY_RQS || q.resendCount != 0)
                continue;
            const bool hole = q.seq < 5;
            wire.send(Answer{.sender = "PUBA", .recipient = "RPLA", .rqsId = q.rqsId, .topic = REPL,
                             .status = hole ? -1 : 0, .errorCode = hole ? GetParam().code : 1, .begin = 6, .end = 10});
            for (uint64 n = q.seq + 1; !hole && n <= 10; ++n)
                wire.sendData(replRecord(1, TOPIC_MSG, n, true, "r" + std::to_string(n), "PUBA", 1));
        }
        return s.seqs.size() == 9;
    })) << s.seqs.size();
    EXPECT_EQ(s.seqs, (std::vector<uint64>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    EXPECT_EQ(s.count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
}

INSTANTIATE_TEST_SUITE_P(Publisher, RefusedHoleTest,
                         ::testing::Values(RefusedHoleRow{"NotHeld", NO_SUCH_ENTRY},
                                           RefusedHoleRow{"TooOld", MSL_MSG_GAP_TOO_LARGE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the standby left behind follows the new active ----

// Active A and standbys B and C of RPLA on the test's clock. A's records
// are 16 bytes, B's (once it is active) 24, so that C's application shows
// whose record it got under each number.
class FollowTest : public ::testing::Test, public ClockedReplicas
{
protected:
    void SetUp() override
    {
        a = &r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
        b = &r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
        c = &r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE);
        c->onData = [this](const FwIntMessage& m) {
            if (m.appMsg.data.msgPartNum == 0)
                got.push_back(Got{m.appMsg.data.msgTopicSeq, m.appMsg.data.dataLen});
        };
        auto subscribed = [&](Node& n) { return n.sub(REPL) != nullptr && n.sub(REPL)->subscribeReady; };
        ASSERT_TRUE(stepUntil(
            [&] {
                return a->pub(REPL) != nullptr && a->pub(REPL)->publishReady.load() && subscribed(*b) &&
                       subscribed(*c) && a->pub(REPL)->numEffectiveSub.load() == 2;
            },
            3000));
        // C's recovery requests are lost while the test says so.
        r.net.fabric.setDropFilter([this](const char* bytes, int32 len) {
            uint32 cmd = 0;
            int32 inst = -1;
            std::memcpy(&cmd, bytes, 4);
            if (len == 99)
                std::memcpy(&inst, bytes + 38, 4);
            return cBlocked && inst == 2 &&
                   (cmd == DATA_RECOVERY_RQS || cmd == TAIL_LOST_QUERY || cmd == TAIL_LOST_RECOVERY_RQS);
        });
    }

    void TearDown() override { r.net.fabric.setDropFilter(nullptr); }

    MslSocket& dataSock(Node& n) { return *n.sub(REPL)->chnRecPtr->dataSock; }

    // A sends count records that only the nodes whose data sockets are
    // joined hear.
    bool sendA(int count) { return r.net.send(*a, count, REPL, 16); }

    // B is told to switch; its replication topic opens from what it holds.
    bool switchB()
    {
        if (b->h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE) != 0)
            return false;
        if (!r.net.pumpUntil([&] {
                const std::vector<int32> ids = Replicas::controlEvents(*b);
                return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
            }))
            return false;
        b->h->globalData().m_appMode.store(ACTIVE_MODE);
        return true;
    }

    // Both standbys have 1..20; C then lacks 21 and holds A's 22..40 out of
    // order (its requests lost), B has 1..30 and nothing past. A stops.
    void cLacks21AndHoldsTo40()
    {
        ASSERT_TRUE(sendA(20));
        ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 20 && got.size() == 20; }));
        cBlocked = true;
        dataSock(*c).leave();
        ASSERT_TRUE(sendA(1));
        dataSock(*c).join();
        ASSERT_TRUE(sendA(9));
        ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30; }));
        dataSock(*b).leave();
        ASSERT_TRUE(sendA(10));
        a->paused = true;
        dataSock(*b).join();
        ASSERT_EQ(got.size(), 20u);
    }

    // B, switched, opens its replication topic from 30 and sends 31..35 of
    // its own; C's application has them all.
    void bSendsItsOwn()
    {
        ASSERT_TRUE(stepUntil([&] { return b->pub(REPL) != nullptr && b->pub(REPL)->publishReady.load(); }, 2000))
            << "B's replication topic did not open";
        ASSERT_EQ(b->pub(REPL)->lastMsgSeq.load(), 30u);
        ASSERT_TRUE(r.net.send(*b, 5, REPL, 24));
    }

    void cGets35()
    {
        ASSERT_TRUE(stepUntil([&] { return got.size() >= 35 || c->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; }, 3000))
            << got.size();
        step(200);
    }

    // C's application got 1..30 of A's and 31..35 of B's, each once, in
    // order.
    void expectRecordsOfAThenB()
    {
        ASSERT_EQ(got.size(), 35u);
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(got[i].seq, i + 1);
            EXPECT_EQ(got[i].len, i < 30 ? 16u : 24u) << "seq# " << got[i].seq << " is not the new active's";
        }
    }

    // And no gap reported, B its publisher, B still active.
    void expectAThenB()
    {
        ASSERT_NO_FATAL_FAILURE(expectRecordsOfAThenB());
        EXPECT_EQ(c->count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
        EXPECT_EQ(c->sub(REPL)->publisherInstId, 1);
        const std::vector<int32> bCtl = Replicas::controlEvents(*b);
        EXPECT_EQ(std::count(bCtl.begin(), bCtl.end(), TERM), 0) << "B ended itself";
    }

    Node* a = nullptr;
    Node* b = nullptr;
    Node* c = nullptr;
    bool cBlocked = false;
    std::vector<Got> got;
};

// C lacks 21 and holds A's 22..40 out of order; B has 1..30 and nothing
// past. A stops; B is switched while C is stopped, and numbers on from 30.
// C follows B, drops A's records it held past 20, gets 21..30 from B's
// history and B's own 31..35 under those numbers.
TEST_F(FollowTest, StandbyBehindDropsTheOldActivesRecordsHeldPastAGap)
{
    ASSERT_NO_FATAL_FAILURE(cLacks21AndHoldsTo40());
    c->paused = true;
    ASSERT_TRUE(switchB());
    cBlocked = false;
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    c->paused = false;
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectAThenB();
    // A's 40, heard of, is not waited for: C's control thread hears that
    // replication caught up, once it did.
    const std::vector<int32> ids = Replicas::controlEvents(*c);
    const auto recovering = std::find(ids.rbegin(), ids.rend(), REPLI_TOPIC_RECOVERY);
    ASSERT_NE(recovering, ids.rend()) << "C's replication topic was never in recovery";
    EXPECT_NE(std::find(ids.rbegin(), recovering, REPLI_TOPIC_RECOV_DONE), recovering)
        << "C's control thread did not hear that replication caught up";
}

// C and B both have 1..30; C holds A's 32..40 out of order, B nothing past
// 30. B is switched while C runs: C answers B's handshake with B's last, 30,
// and takes B's 31..35, never A's.
TEST_F(FollowTest, HandshakeAfterAFollowAnswersTheNewActivesLast)
{
    ASSERT_TRUE(sendA(30));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30 && got.size() == 30; }));
    cBlocked = true;
    dataSock(*b).leave();
    dataSock(*c).leave();
    ASSERT_TRUE(sendA(1));
    dataSock(*c).join();
    ASSERT_TRUE(sendA(9));
    a->paused = true;
    dataSock(*b).join();
    ASSERT_EQ(got.size(), 30u);

    // C's answers to B's handshake, as any process on the answer channel
    // reads them.
    RawPeer wire(r.net.fabric);
    std::vector<uint64> answered;
    auto readAnswers = [&] {
        char buf[256];
        int32 len = 0;
        sockaddr_in from{};
        while (wire.rac->receive(buf, sizeof buf, len, from) == 0)
        {
            const std::string bytes(buf, static_cast<size_t>(len));
            if (len == 107 && getLe(bytes, 0, 4) == PUBLISHER_TOPIC_ACK && getLe(bytes, 38, 4) == 2)
                answered.push_back(getLe(bytes, 87, 8));
        }
    };
    ASSERT_TRUE(switchB());
    cBlocked = false;
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    readAnswers();
    ASSERT_FALSE(answered.empty()) << "C did not answer B's handshake";
    for (const uint64 last : answered)
        EXPECT_EQ(last, 30u);
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectAThenB();
}

// C lacks 21 and holds A's 22..40 out of order; B has 1..30. A stops, and
// C asks B, still a standby, for the tail it offers: C takes 21..30 as B
// holds them, not A's records past them. Switched, B hears C answer its
// handshake with 30 and serves on; C takes B's 31..35.
TEST_F(FollowTest, TailFromAPeerStopsWhereThePeerHoldsAndTheNewActiveServesOn)
{
    ASSERT_NO_FATAL_FAILURE(cLacks21AndHoldsTo40());
    cBlocked = false;

    // C finds A quiet, asks its peers and recovers B's tail.
    ASSERT_TRUE(stepUntil([&] { return got.size() >= 30 && !c->sub(REPL)->onRecovery; }, 3000)) << got.size();
    step(200);
    EXPECT_EQ(c->sub(REPL)->lastAcptMsgSeq, 30u) << "C took records past what its peer holds";
    ASSERT_TRUE(switchB());
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectAThenB();
}

// C has 1..30 of A's and holds 32..34, lacking 31, which nobody holds; B
// has 1..20. A stops: C passes 31 as unrecoverable but takes none of A's
// records past it (A released nothing past what both standbys took), B
// recovers 21..30 from C and is switched, C answers its handshake with 30
// and takes B's own 31..35.
TEST_F(FollowTest, StandbyPassingANumberNobodyHoldsTakesNothingOfTheGoneActivePastIt)
{
    ASSERT_TRUE(sendA(20));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 20 && got.size() == 20; }));
    dataSock(*b).leave();
    ASSERT_TRUE(sendA(10));
    ASSERT_TRUE(r.net.pumpUntil([&] { return got.size() == 30; }));
    cBlocked = true;
    dataSock(*c).leave();
    ASSERT_TRUE(sendA(1));
    dataSock(*c).join();
    ASSERT_TRUE(sendA(3));
    a->paused = true;
    dataSock(*b).join();
    cBlocked = false;

    ASSERT_TRUE(stepUntil(
        [&] {
            return b->seqs.size() >= 30 && c->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0 && !c->sub(REPL)->onRecovery;
        },
        5000))
        << "B has " << b->seqs.size() << ", C " << c->sub(REPL)->lastAcptMsgSeq;
    step(200);
    EXPECT_EQ(c->sub(REPL)->lastAcptMsgSeq, 30u) << "C took the gone active's records past the number it passed";
    ASSERT_TRUE(switchB());
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectRecordsOfAThenB();
    EXPECT_EQ(c->count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
    const std::vector<int32> bCtl = Replicas::controlEvents(*b);
    EXPECT_EQ(std::count(bCtl.begin(), bCtl.end(), TERM), 0) << "B ended itself";
}

// C lacks 21 and holds A's 22..40; B has 1..30. A stops, and C, its
// requests lost, asks its peers; it follows B at B's handshake before any
// answers. Then another instance answers the query, offering 40: the query
// went with the publisher it was made for, and C asks nobody's tail but
// takes 21..30 from B's history and B's own 31..35.
TEST_F(FollowTest, AQueryOfTheOldPublishersTimeIsNotAnsweredIntoTheSubscription)
{
    ASSERT_NO_FATAL_FAILURE(cLacks21AndHoldsTo40());
    RawPeer wire(r.net.fabric);
    auto asked = [&](uint32_t cmd) {
        int n = 0;
        for (const RawPeer::Seen& q : wire.requests())
            n += q.senderInst == 2 && q.cmd == cmd ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(stepUntil([&] { return c->sub(REPL)->tlQueryRqsId != 0; }, 3000)) << "C asked no peer";
    ASSERT_TRUE(switchB());
    cBlocked = false;
    const ApplicationID rpla = "RPLA";
    ASSERT_TRUE(stepUntil([&] { return c->sub(REPL)->follows(MslProtocol::appIdKey(rpla), 1); }, 2000));
    wire.send(Rqs{.cmd = TAIL_LOST_QUERY2, .sender = "RPLA", .senderInst = 3, .rqsId = 900, .topic = REPL, .seq = 40});
    // B, held still for the query's time-out, serves C only after it.
    b->paused = true;
    step(300);
    b->paused = false;
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    ASSERT_NO_FATAL_FAILURE(cGets35());
    step(500);
    EXPECT_EQ(asked(TAIL_LOST_RECOVERY_RQS), 0) << "C asked a tail of the instance that answered its old query";
    expectAThenB();
}

// Active A and standbys B, C and D of RPLA: B has 1..30; C lacks 26 and
// holds A's 27..35; D lacks 21 and 22 and holds A's 23..35 (their requests
// lost). A stops and B is switched while C and D run; B's confirmation of
// its topic is lost. Each follows B at its handshake and drops A's records
// held past its gap, so that a late tail of A's records that would fill
// the gap, arriving after the handshake, releases none of them. Each ends
// holding what B holds, in order, once: A's 1..30 from B's history, then
// B's own 31..35.
TEST(ThreeStandbysTest, EachStandbyLeftBehindEndsHoldingWhatTheNewActiveHolds)
{
    ClockedReplicas t;
    Replicas& r = t.r;
    Node& a = r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
    Node& b = r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    Node* standbys[] = {&r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE),
                        &r.add("10.0.0.4", {REPL, SUBSCRIBE}, 3, STANDBY_MODE)};
    std::vector<Got> got[2];
    for (int i = 0; i < 2; ++i)
        standbys[i]->onData = [&got, i](const FwIntMessage& m) {
            if (m.appMsg.data.msgPartNum == 0)
                got[i].push_back(Got{m.appMsg.data.msgTopicSeq, m.appMsg.data.dataLen});
        };
    ASSERT_TRUE(t.stepUntil(
        [&] {
            return a.pub(REPL) != nullptr && a.pub(REPL)->publishReady.load() &&
                   a.pub(REPL)->numEffectiveSub.load() == 3;
        },
        3000));
    ASSERT_TRUE(r.net.send(a, 20, REPL, 16));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b.seqs.size() == 20 && got[0].size() == 20 && got[1].size() == 20; }));
    // The standbys' recovery requests are lost while the test says so; B's
    // confirmation of its topic always.
    bool blocked = true;
    r.net.fabric.setDropFilter([&](const char* bytes, int32 len) {
        uint32 cmd = 0;
        int32 inst = -1;
        std::memcpy(&cmd, bytes, 4);
        if (len == 99)
            std::memcpy(&inst, bytes + 38, 4);
        return cmd == PUBLISHER_TOPIC_CONFIRM ||
               (blocked && (inst == 2 || inst == 3) &&
                (cmd == DATA_RECOVERY_RQS || cmd == TAIL_LOST_QUERY || cmd == TAIL_LOST_RECOVERY_RQS));
    });
    auto data = [](Node& n) -> MslSocket& { return *n.sub(REPL)->chnRecPtr->dataSock; };
    auto missing = [&](Node& n, int count) {
        data(n).leave();
        EXPECT_TRUE(r.net.send(a, count, REPL, 16));
        data(n).join();
    };
    missing(*standbys[1], 2);
    ASSERT_TRUE(r.net.send(a, 3, REPL, 16));
    missing(*standbys[0], 1);
    ASSERT_TRUE(r.net.send(a, 4, REPL, 16));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b.seqs.size() == 30; }));
    data(b).leave();
    ASSERT_TRUE(r.net.send(a, 5, REPL, 16));
    a.paused = true;
    data(b).join();
    r.net.pump();
    ASSERT_EQ(got[0].size(), 25u);
    ASSERT_EQ(got[1].size(), 20u);

    RawPeer wire(r.net.fabric);
    ASSERT_EQ(b.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE), 0);
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const std::vector<int32> ids = Replicas::controlEvents(b);
        return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
    }));
    b.h->globalData().m_appMode.store(ACTIVE_MODE);
    blocked = false;
    // Once C and D answered B's handshake, A's 21, 22 and 26 come late, as a
    // peer's tail.
    std::set<uint32_t> answered;
    ASSERT_TRUE(t.stepUntil(
        [&] {
            char buf[256];
            int32 len = 0;
            sockaddr_in from{};
            while (wire.rac->receive(buf, sizeof buf, len, from) == 0)
            {
                const std::string bytes(buf, static_cast<size_t>(len));
                if (len == 107 && getLe(bytes, 0, 4) == PUBLISHER_TOPIC_ACK)
                    answered.insert(static_cast<uint32_t>(getLe(bytes, 38, 4)));
            }
            return answered.count(2) == 1 && answered.count(3) == 1;
        },
        2000))
        << "C and D did not answer B's handshake";
    for (const uint64 n : {21, 22, 26})
        wire.sendData(replRecord(0, TAIL_LOST_RECOVERY_DATA_MSG, n, true, "a"));
    ASSERT_TRUE(t.stepUntil([&] { return b.pub(REPL) != nullptr && b.pub(REPL)->publishReady.load(); }, 2000))
        << "B's replication topic did not open";
    ASSERT_EQ(b.pub(REPL)->lastMsgSeq.load(), 30u);
    ASSERT_TRUE(r.net.send(b, 5, REPL, 24));
    ASSERT_TRUE(t.stepUntil([&] { return got[0].size() >= 35 && got[1].size() >= 35; }, 3000))
        << "C has " << got[0].size() << ", D " << got[1].size();
    t.step(200);
    r.net.fabric.setDropFilter(nullptr);
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i == 0 ? "C" : "D");
        ASSERT_EQ(got[i].size(), 35u);
        for (size_t k = 0; k < got[i].size(); ++k)
        {
            EXPECT_EQ(got[i][k].seq, k + 1);
            EXPECT_EQ(got[i][k].len, k < 30 ? 16u : 24u) << "seq# " << got[i][k].seq << " is not the new active's";
        }
        EXPECT_EQ(standbys[i]->count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
    }
    const std::vector<int32> bCtl = Replicas::controlEvents(b);
    EXPECT_EQ(std::count(bCtl.begin(), bCtl.end(), TERM), 0) << "B ended itself";
}

// C lacks 21 and holds A's 22..40; B has 1..30. A stops while C's requests
// are lost: C reports 21 and hears A gone before B is switched. B's
// confirmation of its topic is lost, so C meets B by its records: A's
// records C held go with A, and C takes 21..30 from B's history and B's own
// 31..35, never A's.
TEST_F(FollowTest, AStandbyThatHeardTheOldActiveGoneTakesNoneOfItsHeldRecords)
{
    ASSERT_NO_FATAL_FAILURE(cLacks21AndHoldsTo40());
    ASSERT_TRUE(stepUntil([&] { return c->count(TOPIC_PUBLISHER_LEFT) > 0; }, 3000)) << "C did not hear A gone";
    r.net.fabric.setDropFilter([](const char* bytes, int32) {
        uint32 cmd = 0;
        std::memcpy(&cmd, bytes, 4);
        return cmd == PUBLISHER_TOPIC_CONFIRM;
    });
    ASSERT_TRUE(switchB());
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectRecordsOfAThenB();
}

// ---- another instance publishing a plain topic ----

// S has 1..10 of QUOTES from instance 1 of PUBA, which stops; instance 2
// numbers on from 11 at once, while instance 1 still counts as heard. S, a
// plain subscriber that never switched publishers, takes the records that
// come in sequence as they come: none is refused as an old publisher's.
TEST(PlainTopicTest, ANewInstanceNumberingOnIsTakenAtOnce)
{
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    Net& net = t.net;
    Node& p = *t.p;
    Node& s = *t.s;
    ASSERT_TRUE(net.send(p, 10));
    ASSERT_TRUE(net.pumpUntil([&] { return s.seqs.size() == 10; }));
    p.paused = true;
    RawPeer wire(net.fabric);
    for (uint64 n = 11; n <= 15; ++n)
    {
        std::string b = topicData("PUBA", n, false, "i2");
        putLe(b, 22, 2, 4);
        wire.sendData(b);
    }
    // No time passes: instance 1 was heard a moment ago.
    ASSERT_TRUE(net.pumpUntil([&] { return s.seqs.size() == 15; })) << s.seqs.size();
    EXPECT_TRUE(s.deliveredInOrder(1, 15));
    EXPECT_EQ(s.svc().topicStats().dataOfOldPublisher.get(), 0u);
}

// ---- the publisher left is not followed back ----

struct LateRow
{
    const char* name;
    int32_t inst;     // 0: A, the active that stopped; 3: an instance never followed
    uint32_t cmd;     // TOPIC_MSG, TOPIC_HEARTBEAT or TAIL_LOST_RECOVERY_DATA_MSG
    bool resent;
};

void PrintTo(const LateRow& r, std::ostream* os)
{
    *os << r.name;
}

class LateDatagramTest : public FollowTest, public ::testing::WithParamInterface<LateRow>
{
};

// A, B and C have 1..30; A stops; B is switched and C follows B at its
// handshake. Then datagrams of another instance arrive, numbered 31..33 (a
// heartbeat announces 33): late ones of A's (delayed, or of an A that was
// stalled), or resent ones of an instance C never followed. C takes none of
// them nor follows their sender: its application gets B's own 31..35, and
// hears B join once.
TEST_P(LateDatagramTest, NoneIsTakenAndTheStandbyStaysWithTheNewActive)
{
    const LateRow& row = GetParam();
    ASSERT_TRUE(sendA(30));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30 && got.size() == 30; }));
    a->paused = true;
    ASSERT_TRUE(switchB());
    ASSERT_TRUE(stepUntil([&] { return b->pub(REPL) != nullptr && b->pub(REPL)->publishReady.load(); }, 2000));
    const ApplicationID rpla = "RPLA";
    ASSERT_TRUE(c->sub(REPL)->follows(MslProtocol::appIdKey(rpla), 1)) << "C did not follow B at its handshake";
    RawPeer wire(r.net.fabric);
    const uint64 refusedBefore = c->svc().topicStats().dataOfOldPublisher.get();
    for (uint64 n = 31; n <= 33; ++n)
        wire.sendData(row.cmd == TOPIC_HEARTBEAT ? replHeartbeat(row.inst, n)
                                                 : replRecord(row.inst, row.cmd, n, row.resent, "late", "RPLA",
                                                              row.resent ? 1 : 0));
    step(20);
    EXPECT_EQ(c->svc().topicStats().dataOfOldPublisher.get() - refusedBefore, 3u);
    ASSERT_TRUE(r.net.send(*b, 5, REPL, 24));
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectAThenB();
    EXPECT_EQ(c->count(TOPIC_PUBLISHER_JOINED), 1) << "C followed another publisher than B";
}

INSTANTIATE_TEST_SUITE_P(
    Follow, LateDatagramTest,
    ::testing::Values(LateRow{"LiveOfTheOldActive", 0, TOPIC_MSG, false},
                      LateRow{"HeartbeatOfTheOldActive", 0, TOPIC_HEARTBEAT, false},
                      LateRow{"ResentOfTheOldActive", 0, TOPIC_MSG, true},
                      LateRow{"TailOfTheOldActive", 0, TAIL_LOST_RECOVERY_DATA_MSG, true},
                      LateRow{"ResentOfAnotherInstance", 3, TOPIC_MSG, true},
                      LateRow{"TailOfAnotherInstance", 3, TAIL_LOST_RECOVERY_DATA_MSG, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- every instance left stays left ----

// The whole scene of a second failover: A active, B, C and D standbys, all
// with A's 1..30. A stops; B is switched and C follows it. B stops; D is
// switched and C follows it. Then late datagrams of A arrive, numbered
// 31..33 (a heartbeat announces 33): C refuses them as it refuses B's, takes
// D's own 31..35 and hears two publishers join (B, then D).
struct TwoFailoversRow
{
    const char* name;
    uint32_t cmd; // what of A's comes late: TOPIC_MSG or TOPIC_HEARTBEAT
    bool resent;
};

void PrintTo(const TwoFailoversRow& r, std::ostream* os)
{
    *os << r.name;
}

class TwoFailoversTest : public ::testing::TestWithParam<TwoFailoversRow>, public ClockedReplicas
{
protected:
    // n is told to switch; the test's control thread answers for it.
    bool switchToActive(Node& n)
    {
        if (n.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE) != 0 || !r.net.pumpUntil([&] {
                const std::vector<int32> ids = Replicas::controlEvents(n);
                return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
            }))
            return false;
        n.h->globalData().m_appMode.store(ACTIVE_MODE);
        return stepUntil([&] { return n.pub(REPL) != nullptr && n.pub(REPL)->publishReady.load(); }, 2000);
    }
};

TEST_P(TwoFailoversTest, TheFirstOldActiveIsRefusedAsTheSecondIs)
{
    const TwoFailoversRow& row = GetParam();
    Node& a = r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
    Node& b = r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    Node& c = r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE);
    Node& d = r.add("10.0.0.4", {REPL, SUBSCRIBE}, 3, STANDBY_MODE);
    std::vector<Got> got;
    c.onData = [&got](const FwIntMessage& m) {
        if (m.appMsg.data.msgPartNum == 0)
            got.push_back(Got{m.appMsg.data.msgTopicSeq, m.appMsg.data.dataLen});
    };
    ASSERT_TRUE(stepUntil(
        [&] {
            return a.pub(REPL) != nullptr && a.pub(REPL)->publishReady.load() &&
                   a.pub(REPL)->numEffectiveSub.load() == 3;
        },
        3000));
    ASSERT_TRUE(r.net.send(a, 30, REPL, 16));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b.seqs.size() == 30 && got.size() == 30 && d.seqs.size() == 30; }));
    const ApplicationID rpla = "RPLA";
    const uint64 app = MslProtocol::appIdKey(rpla);

    a.paused = true;
    ASSERT_TRUE(switchToActive(b));
    ASSERT_TRUE(c.sub(REPL)->follows(app, 1)) << "C did not follow B";
    b.paused = true;
    ASSERT_TRUE(switchToActive(d));
    ASSERT_TRUE(c.sub(REPL)->follows(app, 3)) << "C did not follow D";

    RawPeer wire(r.net.fabric);
    const uint64 refusedBefore = c.svc().topicStats().dataOfOldPublisher.get();
    for (uint64 n = 31; n <= 33; ++n)
        wire.sendData(row.cmd == TOPIC_HEARTBEAT
                          ? replHeartbeat(0, n)
                          : replRecord(0, row.cmd, n, row.resent, "late", "RPLA", row.resent ? 1 : 0));
    step(20);
    EXPECT_EQ(c.svc().topicStats().dataOfOldPublisher.get() - refusedBefore, 3u);
    ASSERT_TRUE(r.net.send(d, 5, REPL, 24));
    ASSERT_TRUE(stepUntil([&] { return got.size() >= 35; }, 3000)) << got.size();
    step(200);
    ASSERT_EQ(got.size(), 35u);
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].len, i < 30 ? 16u : 24u) << "seq# " << got[i].seq << " is not the new active's";
    }
    EXPECT_EQ(c.count(TOPIC_PUBLISHER_JOINED), 2) << "C followed another publisher than B and D";
    EXPECT_TRUE(c.sub(REPL)->follows(app, 3));
}

INSTANTIATE_TEST_SUITE_P(Late, TwoFailoversTest,
                         ::testing::Values(TwoFailoversRow{"Live", TOPIC_MSG, false},
                                           TwoFailoversRow{"Heartbeat", TOPIC_HEARTBEAT, false},
                                           TwoFailoversRow{"Resent", TOPIC_MSG, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A, B and C have 1..30; A stops; B is switched, C follows it and takes
// B's 31..35. Then B stops, and A publishes the topic anew (its own
// handshake, then its confirmation): C answers it, follows it again and
// takes A's 36..38.
TEST_F(FollowTest, AnInstanceLeftThatPublishesAnewIsFollowedAgain)
{
    ASSERT_TRUE(sendA(30));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30 && got.size() == 30; }));
    a->paused = true;
    ASSERT_TRUE(switchB());
    ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
    ASSERT_TRUE(stepUntil([&] { return got.size() == 35; }, 2000));
    b->paused = true;

    RawPeer wire(r.net.fabric);
    wire.send(Rqs{.cmd = PUBLISHER_TOPIC_RQS, .sender = "RPLA", .senderInst = 0, .rqsId = 800, .topic = REPL});
    step(20);
    wire.rc->send(confirmation("RPLA", 0, 35, REPL).data(), 111);
    step(20);
    const ApplicationID rpla = "RPLA";
    ASSERT_TRUE(c->sub(REPL)->follows(MslProtocol::appIdKey(rpla), 0)) << "C did not follow A publishing anew";
    for (uint64 n = 36; n <= 38; ++n)
        wire.sendData(replRecord(0, TOPIC_MSG, n, false, "aaaaaaaa"));
    ASSERT_TRUE(stepUntil([&] { return got.size() >= 38; }, 2000)) << got.size();
    ASSERT_EQ(got.size(), 38u);
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].len, i < 30 ? 16u : i < 35 ? 24u : 8u) << "seq# " << got[i].seq;
    }
}

// A, B and C have 1..30; A stops; B is switched and C follows it. A's
// confirmation of its topic, sent long ago, arrives late: C does not
// follow A, hears B join once, and takes B's 31..35.
TEST_F(FollowTest, ALateConfirmationOfTheOldActiveIsNotFollowed)
{
    ASSERT_TRUE(sendA(30));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30 && got.size() == 30; }));
    a->paused = true;
    ASSERT_TRUE(switchB());
    ASSERT_TRUE(stepUntil([&] { return b->pub(REPL) != nullptr && b->pub(REPL)->publishReady.load(); }, 2000));
    RawPeer wire(r.net.fabric);
    wire.rc->send(confirmation("RPLA", 0, 30, REPL).data(), 111);
    step(20);
    EXPECT_EQ(c->sub(REPL)->publisherInstId, 1) << "C followed the old active's late confirmation";
    ASSERT_TRUE(r.net.send(*b, 5, REPL, 24));
    ASSERT_NO_FATAL_FAILURE(cGets35());
    expectAThenB();
    EXPECT_EQ(c->count(TOPIC_PUBLISHER_JOINED), 1);
}

// C lacks 21 and holds A's 22..25; B has 1..25. A answers C's requests, but
// its resends and heartbeats never reach C, while a peer's tail record of
// 23 keeps coming: C gives its recovery up with A heard only by its answers,
// reports 21 and holds 22..25, for A may still hold 21. A then stops. Once A
// stayed quiet, its live records held past the gap are dropped, never
// delivered: C gets 21..25 from B, and once B is switched, B's own 26..30.
TEST_F(FollowTest, TheGoneActivesRecordsHeldPastAGapGoWhenItStaysQuiet)
{
    ASSERT_TRUE(sendA(20));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 20 && got.size() == 20; }));
    dataSock(*c).leave();
    ASSERT_TRUE(sendA(1));
    dataSock(*c).join();
    ASSERT_TRUE(sendA(4));
    ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 25; }));
    r.net.fabric.setDropFilter([](const char* bytes, int32 len) {
        uint32 cmd = 0;
        int32 inst = -1;
        std::memcpy(&cmd, bytes, 4);
        if (len >= 72)
            std::memcpy(&inst, bytes + 22, 4);
        return inst == 0 && ((cmd == TOPIC_MSG && bytes[71] != 0) || cmd == TOPIC_HEARTBEAT);
    });
    RawPeer wire(r.net.fabric);
    ASSERT_TRUE(stepUntil(
        [&] {
            if (c->count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0)
                return true;
            wire.sendData(replRecord(1, TAIL_LOST_RECOVERY_DATA_MSG, 23, true, std::string(16, 'm')));
            return false;
        },
        5000));
    const SubscriptionRecord& sub = *c->sub(REPL);
    ASSERT_NE(sub.heldPastGapSinceNs, 0) << "C went on, or dropped A's records, while A was heard";
    a->paused = true;
    step(800);
    EXPECT_FALSE(std::any_of(got.begin(), got.end(), [](const Got& g) { return g.seq == 22; }) &&
                 !std::any_of(got.begin(), got.end(), [](const Got& g) { return g.seq == 21; }))
        << "C took the gone active's records held past the gap";
    r.net.fabric.setDropFilter(nullptr);

    ASSERT_TRUE(switchB());
    ASSERT_TRUE(stepUntil([&] { return b->pub(REPL) != nullptr && b->pub(REPL)->publishReady.load(); }, 2000));
    ASSERT_EQ(b->pub(REPL)->lastMsgSeq.load(), 25u);
    ASSERT_TRUE(r.net.send(*b, 5, REPL, 24));
    ASSERT_TRUE(stepUntil([&] { return got.size() >= 30 || got.back().seq >= 30; }, 3000)) << got.size();
    step(200);
    ASSERT_EQ(got.size(), 30u);
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].seq, i + 1);
        EXPECT_EQ(got[i].len, i < 25 ? 16u : 24u) << "seq# " << got[i].seq;
    }
}

struct SuccessorGoneRow
{
    const char* name;
    bool resent;
};

void PrintTo(const SuccessorGoneRow& r, std::ostream* os)
{
    *os << r.name;
}

class SuccessorGoneTest : public FollowTest, public ::testing::WithParamInterface<SuccessorGoneRow>
{
protected:
    // A, B and C have 1..30; A stops; B is switched, C follows it and takes
    // B's 31..35. Then B stops too, and C finds it gone: its subscription
    // has no publisher.
    void bGoneAfterItsOwn()
    {
        ASSERT_TRUE(sendA(30));
        ASSERT_TRUE(r.net.pumpUntil([&] { return b->seqs.size() == 30 && got.size() == 30; }));
        a->paused = true;
        ASSERT_TRUE(switchB());
        ASSERT_NO_FATAL_FAILURE(bSendsItsOwn());
        ASSERT_TRUE(stepUntil([&] { return got.size() == 35; }, 2000));
        b->paused = true;
        ASSERT_TRUE(stepUntil([&] { return c->sub(REPL)->publisherIdTxt[0] == '\0'; }, 3000))
            << "C did not find B gone";
    }
};

// B is gone after its own 31..35. A's late records numbered on from 36 are
// still refused: C neither takes them nor subscribes again for them.
TEST_P(SuccessorGoneTest, TheOldActiveIsStillRefused)
{
    ASSERT_NO_FATAL_FAILURE(bGoneAfterItsOwn());
    RawPeer wire(r.net.fabric);
    const uint64 refusedBefore = c->svc().topicStats().dataOfOldPublisher.get();
    for (uint64 n = 36; n <= 38; ++n)
        wire.sendData(replRecord(0, TOPIC_MSG, n, GetParam().resent, "late", "RPLA", GetParam().resent ? 1 : 0));
    step(200);
    EXPECT_EQ(c->svc().topicStats().dataOfOldPublisher.get() - refusedBefore, 3u);
    EXPECT_EQ(got.size(), 35u) << "C took the old active's records";
    EXPECT_EQ(c->sub(REPL)->publisherIdTxt[0], '\0');
    int subscribed = 0;
    for (const RawPeer::Seen& q : wire.requests())
        subscribed += q.cmd == SUBSCRIBER_TOPIC_RQS && q.senderInst == 2 ? 1 : 0;
    EXPECT_EQ(subscribed, 0) << "C subscribed again for the old active's records";
}

// B is gone after its own 31..35. Another instance's heartbeat makes C ask
// to subscribe again; A, still publishing the topic as it thinks, answers
// first. C does not take A back for its answer.
TEST_F(SuccessorGoneTest, TheOldActivesAnswerToASubscriptionRequestIsNotTaken)
{
    ASSERT_NO_FATAL_FAILURE(bGoneAfterItsOwn());
    RawPeer wire(r.net.fabric);
    const size_t before = wire.requests().size();
    wire.sendData(replHeartbeat(3, 35));
    uint32_t rqsId = 0;
    ASSERT_TRUE(stepUntil(
        [&] {
            const auto all = wire.requests();
            for (size_t i = before; i < all.size() && rqsId == 0; ++i)
                if (all[i].cmd == SUBSCRIBER_TOPIC_RQS && all[i].senderInst == 2)
                    rqsId = all[i].rqsId;
            return rqsId != 0;
        },
        1000))
        << "C did not ask to subscribe again";
    std::string answer(107, '\0');
    putLe(answer, 0, SUBSCRIBER_TOPIC_ACK, 4);
    std::memcpy(answer.data() + 20, "RPLA", 4);
    std::memcpy(answer.data() + 29, "RPLA", 4);
    putLe(answer, 38, 0, 4);
    putLe(answer, 42, 2, 4);
    putLe(answer, 54, rqsId, 4);
    putLe(answer, 62, 107, 4);
    std::memcpy(answer.data() + 66, REPL, std::strlen(REPL));
    putLe(answer, 87, 40, 8);
    putLe(answer, 99, static_cast<uint32_t>(-1), 4);
    putLe(answer, 103, 10, 4);
    wire.rac->send(answer.data(), 107);
    step(50);
    EXPECT_NE(c->sub(REPL)->publisherInstId, 0) << "C took the old active back for its answer";
    const uint64 refusedBefore = c->svc().topicStats().dataOfOldPublisher.get();
    wire.sendData(replRecord(0, TOPIC_MSG, 36, false, "late"));
    step(50);
    EXPECT_EQ(c->svc().topicStats().dataOfOldPublisher.get() - refusedBefore, 1u);
    EXPECT_EQ(got.size(), 35u);
}

INSTANTIATE_TEST_SUITE_P(Follow, SuccessorGoneTest,
                         ::testing::Values(SuccessorGoneRow{"Live", false}, SuccessorGoneRow{"Resent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// S has 1..10 of QUOTES from instance 1 of PUBA, which goes quiet; while S
// asks after it, instance 2 publishes 11..15 and S follows it. Instance 2
// then leaves the topic. Instance 1, only stalled, publishes on without a
// handshake: on a topic that is not replicated, S takes it as any
// publisher (it subscribes again) and delivers 16..20.
TEST(PlainTopicTest, AnInstanceLeftIsTakenAgainOnceItsSuccessorLeft)
{
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    Net& net = t.net;
    Node& p = *t.p;
    Node& s = *t.s;
    ASSERT_TRUE(net.send(p, 10));
    ASSERT_TRUE(net.pumpUntil([&] { return s.seqs.size() == 10; }));
    p.paused = true;
    ASSERT_TRUE(t.stepUntil([&] { return s.sub()->onLeavePubTopic; }, 3000)) << "S did not ask after instance 1";
    RawPeer wire(net.fabric);
    for (uint64 n = 11; n <= 15; ++n)
    {
        std::string b = topicData("PUBA", n, false, "i2");
        putLe(b, 22, 2, 4);
        wire.sendData(b);
    }
    ASSERT_TRUE(t.stepUntil([&] { return s.seqs.size() == 15; }, 1000)) << s.seqs.size();
    ASSERT_TRUE(s.sub()->follows(MslProtocol::appIdKey(s.sub()->publisherIdTxt), 2));
    wire.send(Rqs{.cmd = PUBLISHER_LEAVE_TOPIC_NOTIFICATION, .sender = "PUBA", .senderInst = 2, .rqsId = 801, .seq = 15});
    ASSERT_TRUE(t.stepUntil([&] { return s.sub()->publisherIdTxt[0] == '\0'; }, 1000)) << "instance 2's leave";

    p.paused = false;
    ASSERT_TRUE(net.send(p, 10));
    ASSERT_TRUE(t.stepUntil([&] { return s.seqs.size() >= 20; }, 3000)) << s.seqs.size();
    t.stepFor(200);
    EXPECT_TRUE(s.deliveredInOrder(1, 20));
    EXPECT_EQ(s.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
}

// ---- a standby's tail from a peer ----

// Active A and standby C of RPLA on the test's clock; C has 1..20 when A
// stops. The test is the peer, instance 1 of RPLA: it offers 30 to C's
// tail-lost query and answers C's tail-lost requests as the case says.
class PeerTail : public ClockedReplicas
{
public:
    using Answerer = std::function<void(RawPeer&, const RawPeer::Seen&, int firstSending)>;

    explicit PeerTail(Answerer answer) : m_answer(std::move(answer)) {}

    bool start()
    {
        a = &r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
        c = &r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE);
        if (!stepUntil(
                [&] {
                    return a->pub(REPL) != nullptr && a->pub(REPL)->publishReady.load() && c->sub(REPL) != nullptr &&
                           c->sub(REPL)->subscribeReady && a->pub(REPL)->numEffectiveSub.load() == 1;
                },
                3000))
            return false;
        if (!r.net.send(*a, 20, REPL) || !r.net.pumpUntil([&] { return c->seqs.size() == 20; }))
            return false;
        a->paused = true;
        return true;
    }

    // Answers what C asked since the last call.
    void serve()
    {
        const std::vector<RawPeer::Seen> all = peer.requests();
        for (; m_seen < all.size(); ++m_seen)
        {
            const RawPeer::Seen& q = all[m_seen];
            if (q.senderInst != 2)
                continue;
            if (q.cmd == TAIL_LOST_QUERY && q.resendCount == 0)
                peer.send(Rqs{.cmd = TAIL_LOST_QUERY2, .sender = "RPLA", .senderInst = 1, .rqsId = 900, .topic = REPL,
                              .seq = 30});
            else if (q.cmd == TAIL_LOST_RECOVERY_RQS)
            {
                tailRequests += q.resendCount == 0 ? 1 : 0;
                m_answer(peer, q, tailRequests);
            }
        }
    }

    // C is told to switch: its replication topic opens from what it took.
    uint64 switchC()
    {
        if (c->h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE) != 0 || !r.net.pumpUntil([&] {
                const std::vector<int32> ids = Replicas::controlEvents(*c);
                return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
            }))
            return 0;
        c->h->globalData().m_appMode.store(ACTIVE_MODE);
        if (!stepUntil([&] { return c->pub(REPL) != nullptr && c->pub(REPL)->publishReady.load(); }, 2000))
            return 0;
        return c->pub(REPL)->lastMsgSeq.load();
    }

    // What the peer resends: records of A's as its history holds them.
    static void resend(RawPeer& peer, uint64 first, uint64 last)
    {
        for (uint64 n = first; n <= last; ++n)
            peer.sendData(replRecord(0, TAIL_LOST_RECOVERY_DATA_MSG, n, true, "t"));
    }

    Node* a = nullptr;
    Node* c = nullptr;
    RawPeer peer{r.net.fabric};
    int tailRequests = 0;

private:
    Answerer m_answer;
    size_t m_seen = 0;
};

// The peer holds no 21 and 22 (a hole where it passed them): asked from
// 20 it answers them as not held, holding 23 on. C passes 21 and 22,
// reported once, asks it from 22 and takes 23..30.
TEST(PeerTailTest, ANumberThePeerDoesNotHoldIsPassedAndTheRestAskedOfIt)
{
    PeerTail t([](RawPeer& peer, const RawPeer::Seen& q, int) {
        Answer a{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "RPLA", .recipient = "RPLA", .recipientInst = 2,
                 .rqsId = q.rqsId, .topic = REPL, .status = 0, .begin = q.seq + 1, .end = 30};
        if (q.seq < 22)
        {
            a.status = -1;
            a.errorCode = NO_SUCH_ENTRY;
            a.begin = 23;
        }
        peer.send(a);
        if (a.status == 0)
            PeerTail::resend(peer, q.seq + 1, 30);
    });
    ASSERT_TRUE(t.start());
    Node& c = *t.c;
    ASSERT_TRUE(t.stepUntil(
        [&] {
            t.serve();
            return c.seqs.size() >= 28;
        },
        3000))
        << c.seqs.size();
    std::vector<uint64> expected;
    for (uint64 n = 1; n <= 30; ++n)
        if (n != 21 && n != 22)
            expected.push_back(n);
    EXPECT_EQ(c.seqs, expected);
    EXPECT_EQ(c.count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
    EXPECT_EQ(t.tailRequests, 2);
    EXPECT_FALSE(c.sub(REPL)->onRecovery);
}

// C misses A's 21..30 and hears nothing of them (A stopped). The peer
// offers 30 but its history starts at 25: it refuses the range as too old,
// once, and answers nothing more. Nothing is passed on that word: the
// publisher, heard again, still holds 21..30, and C takes them from it.
TEST(PeerTailTest, APeerWhoseHistoryStartsLaterMakesNothingPass)
{
    bool refused = false;
    PeerTail t([&](RawPeer& peer, const RawPeer::Seen& q, int sending) {
        if (sending > 1)
            return;
        peer.send(Answer{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "RPLA", .recipient = "RPLA", .recipientInst = 2,
                         .rqsId = q.rqsId, .topic = REPL, .status = -1, .errorCode = MSL_MSG_GAP_TOO_LARGE,
                         .begin = 25, .end = 30});
        refused = true;
    });
    ASSERT_TRUE(t.start());
    Node& a = *t.a;
    Node& c = *t.c;
    MslSocket& cData = *c.sub(REPL)->chnRecPtr->dataSock;
    cData.leave();
    a.paused = false;
    ASSERT_TRUE(t.r.net.send(a, 10, REPL));
    a.paused = true;
    cData.join();
    ASSERT_TRUE(t.stepUntil(
        [&] {
            t.serve();
            return refused;
        },
        3000));
    t.step(20);
    EXPECT_EQ(c.sub(REPL)->lastAcptMsgSeq, 20u);
    EXPECT_EQ(c.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0) << "passed on the peer's word";
    a.paused = false;
    ASSERT_TRUE(t.stepUntil([&] { return c.seqs.size() >= 30; }, 3000)) << c.seqs.size();
    EXPECT_TRUE(c.deliveredInOrder(1, 30));
    EXPECT_EQ(c.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
}

// C heard nothing of A past 20. The peer offers 30 and resends 21..30
// slowly, a record every 30 ms. C tells its application that A is gone
// only once the tail is taken: until then a failover would lack it.
TEST(PeerTailTest, TheOldActiveIsToldGoneOnlyOnceASlowTailIsTaken)
{
    uint64 next = 0; // the next record the peer resends; 0: not asked yet
    PeerTail t([&](RawPeer& peer, const RawPeer::Seen& q, int) {
        peer.send(Answer{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "RPLA", .recipient = "RPLA", .recipientInst = 2,
                         .rqsId = q.rqsId, .topic = REPL, .status = 0, .begin = q.seq + 1, .end = 30});
        if (next == 0)
            next = q.seq + 1;
    });
    ASSERT_TRUE(t.start());
    Node& c = *t.c;
    int steps = 0;
    int leftEarly = 0;
    ASSERT_TRUE(t.stepUntil(
        [&] {
            t.serve();
            if (next != 0 && next <= 30 && ++steps % 3 == 0)
            {
                PeerTail::resend(t.peer, next, next);
                ++next;
            }
            if (c.seqs.size() < 30)
                leftEarly = std::max(leftEarly, c.count(TOPIC_PUBLISHER_LEFT));
            return c.seqs.size() >= 30 && c.count(TOPIC_PUBLISHER_LEFT) > 0;
        },
        3000))
        << c.seqs.size() << " taken";
    EXPECT_EQ(leftEarly, 0) << "A was told gone while its tail was still being taken";
    EXPECT_TRUE(c.deliveredInOrder(1, 30));
    EXPECT_EQ(c.count(TOPIC_PUBLISHER_LEFT), 1);
    EXPECT_EQ(c.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
}

// ---- every recovery ends ----

struct StopsShortRow
{
    const char* name;
    uint64 sentFirst; // records the peer resends for its first answer
    bool refuses;     // it answers as holding nothing instead
};

void PrintTo(const StopsShortRow& r, std::ostream* os)
{
    *os << r.name;
}

class TailStopsShortTest : public ::testing::TestWithParam<StopsShortRow>
{
};

// The peer answers every tail-lost request of C's as served, but resends
// only sentFirst records for the first and none after (or refuses each as
// holding nothing). C asks again a bounded number of times, then passes
// what it lacks as unrecoverable, hears A gone and can be switched: its
// replication topic opens from what it took.
TEST_P(TailStopsShortTest, EndsAtItsTimeOutAndTheStandbyThenSwitches)
{
    const StopsShortRow& row = GetParam();
    PeerTail t([&](RawPeer& peer, const RawPeer::Seen& q, int sending) {
        if (row.refuses)
        {
            peer.send(Answer{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "RPLA", .recipient = "RPLA",
                             .recipientInst = 2, .rqsId = q.rqsId, .topic = REPL, .status = -1,
                             .errorCode = MSL_MSG_GAP_TOO_LARGE});
            return;
        }
        peer.send(Answer{.cmd = TAIL_LOST_RECOVERY_RSP, .sender = "RPLA", .recipient = "RPLA", .recipientInst = 2,
                         .rqsId = q.rqsId, .topic = REPL, .status = 0, .begin = q.seq + 1, .end = 30});
        if (sending == 1 && q.resendCount == 0)
            PeerTail::resend(peer, q.seq + 1, q.seq + row.sentFirst);
    });
    ASSERT_TRUE(t.start());
    Node& c = *t.c;
    const SubscriptionRecord& sub = *c.sub(REPL);
    const bool ended = t.stepUntil(
        [&] {
            t.serve();
            return t.tailRequests > 0 && !sub.onRecovery && c.count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0 &&
                   c.count(TOPIC_PUBLISHER_LEFT) > 0;
        },
        5000);
    ASSERT_TRUE(ended) << "still in recovery at seq# " << sub.lastAcptMsgSeq << " after " << t.tailRequests
                       << " tail-lost requests";
    EXPECT_EQ(sub.lastAcptMsgSeq, 20 + row.sentFirst);
    EXPECT_EQ(c.count(UNRECOVERABLE_TOPIC_MSG_GAP), 1);
    // The first request and at most MSL_RESEND_THOLD + 1 more (2 here).
    EXPECT_LE(t.tailRequests, 4);
    t.step(500);
    t.serve();
    EXPECT_LE(t.tailRequests, 4) << "asked again after it ended";
    EXPECT_EQ(t.switchC(), 20 + row.sentFirst);
}

INSTANTIATE_TEST_SUITE_P(Peer, TailStopsShortTest,
                         ::testing::Values(StopsShortRow{"AnsweredButNothingResent", 0, false},
                                           StopsShortRow{"FiveResentThenNothing", 5, false},
                                           StopsShortRow{"RefusedAsHoldingNothing", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResendLostRow
{
    const char* name;
    int lostResends; // copies of 6 resent and lost before one arrives (-1: all)
    std::vector<uint64> delivered;
    int reports;
};

void PrintTo(const ResendLostRow& r, std::ostream* os)
{
    *os << r.name;
}

class ResendLostTest : public ::testing::TestWithParam<ResendLostRow>
{
};

// Subscriber S of QUOTES lost 6, and resends of 6 are lost too; its
// publisher answers every request of S's and is heard (its heartbeats). S
// asks again at the pace of its request time-outs, not at every resent
// message that does not fit: past its restarts, for ten of them without
// progress, and a copy that arrives then is taken. Every copy lost, it
// passes 6 and takes what it holds past it.
TEST_P(ResendLostTest, IsAskedAtTheTimersPaceWhileThePublisherIsHeard)
{
    const ResendLostRow& row = GetParam();
    ClockedPair t;
    ASSERT_TRUE(t.ready());
    Net& net = t.net;
    Node& p = *t.p;
    Node& s = *t.s;
    int resentLost = 0;
    net.fabric.setDropFilter([&](const char* bytes, int32 len) {
        uint32 cmd = 0;
        uint64 seq = 0;
        std::memcpy(&cmd, bytes, 4);
        if (len >= 72)
            std::memcpy(&seq, bytes + 38, 8);
        if (cmd != TOPIC_MSG || seq != 6)
            return false;
        if (bytes[71] == 0)
            return true;
        if (row.lostResends >= 0 && resentLost >= row.lostResends)
            return false;
        ++resentLost;
        return true;
    });
    RawPeer wire(net.fabric);
    ASSERT_TRUE(net.send(p, 10));
    int requests = 0;
    const bool ended = t.stepUntil(
        [&] {
            requests = 0;
            for (const RawPeer::Seen& q : wire.requests())
                requests += q.cmd == DATA_RECOVERY_RQS && q.resendCount == 0 ? 1 : 0;
            return s.seqs.size() == row.delivered.size();
        },
        5000);
    net.fabric.setDropFilter(nullptr);
    ASSERT_TRUE(ended) << requests << " requests, still at seq# " << s.sub()->lastAcptMsgSeq;
    t.stepFor(200);
    // The first request and its restarts, then one a (2 + 1) x 40 ms wait
    // for ten of them.
    EXPECT_LE(requests, 16);
    EXPECT_GT(resentLost, 3) << "fewer copies lost than the restarts allow";
    EXPECT_EQ(s.count(UNRECOVERABLE_TOPIC_MSG_GAP), row.reports);
    EXPECT_EQ(s.seqs, row.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Heard, ResendLostTest,
    ::testing::Values(ResendLostRow{"LostPastTheRestartsThenArriving", 6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
                      ResendLostRow{"AlwaysLost", -1, {1, 2, 3, 4, 5, 7, 8, 9, 10}, 1}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
