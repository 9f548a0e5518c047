// A standby switched to active keeps its role and its numbering whatever
// the active it replaced does once it is heard again: it listens on the
// replication pair as an instance active from the start, refuses every
// datagram of another instance on its replication topic, and its topic,
// opened again for any reason, goes on from the last number it sent, with
// its history.
#include "FendralCore/tests/mslrecovery/ReplicaTestSupport.h"

#include "FendralCore/tests/mslsupport/MslMemFabric.h"

#include <gtest/gtest.h>

namespace
{
using namespace rectest;

// Active A and standbys B and C of RPLA on the test's clock, all with A's
// 1..20 of REPL; then A stops and B is switched. A's records are 16 bytes,
// B's 24, so that C's application shows whose record it got.
class NewActive : public ClockedReplicas
{
public:
    // bOthers: topics B subscribes besides REPL.
    explicit NewActive(const std::vector<TopicSpec>& bOthers = {})
    {
        a = &r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
        b = &r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE, false, bOthers);
        c = &r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE);
        c->onData = [this](const FwIntMessage& m) {
            if (m.appMsg.data.msgPartNum == 0)
                got.push_back(Got{m.appMsg.data.msgTopicSeq, m.appMsg.data.dataLen});
        };
    }

    // 1..20 of A's with both standbys; A stops.
    bool aSentTwenty()
    {
        auto subscribed = [](Node& n) { return n.sub(REPL) != nullptr && n.sub(REPL)->subscribeReady; };
        if (!stepUntil(
                [&] {
                    return a->pub(REPL) != nullptr && a->pub(REPL)->publishReady.load() && subscribed(*b) &&
                           subscribed(*c) && a->pub(REPL)->numEffectiveSub.load() == 2;
                },
                3000) ||
            !r.net.send(*a, 20, REPL, 16) ||
            !r.net.pumpUntil([&] { return b->seqs.size() == 20 && got.size() == 20; }))
            return false;
        a->paused = true;
        return true;
    }

    // B is told to switch, as the control thread does.
    bool switchB()
    {
        if (b->h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE) != 0 || !r.net.pumpUntil([&] {
                const std::vector<int32> ids = Replicas::controlEvents(*b);
                return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
            }))
            return false;
        b->h->globalData().m_appMode.store(ACTIVE_MODE);
        return true;
    }

    bool bReady()
    {
        return stepUntil([&] { return b->pub(REPL) != nullptr && b->pub(REPL)->publishReady.load(); }, 2000);
    }

    // C's application got A's 1..20 and B's 21..last, each once, in order.
    void expectAThenB(uint64 last)
    {
        ASSERT_TRUE(stepUntil([&] { return got.size() >= last; }, 3000)) << got.size();
        ASSERT_EQ(got.size(), last);
        for (size_t i = 0; i < got.size(); ++i)
        {
            EXPECT_EQ(got[i].seq, i + 1);
            EXPECT_EQ(got[i].len, i < 20 ? 16u : 24u) << "seq# " << got[i].seq << " is not the new active's";
        }
        EXPECT_EQ(c->count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
    }

    // What B resends of REPL to another instance that asks from the number
    // after from (its resend request forced).
    std::vector<uint64> resentByB(RawPeer& wire, uint64 from)
    {
        const size_t before = wire.resent().size();
        const size_t answered = wire.answers().size();
        wire.send(Rqs{.cmd = DATA_RECOVERY_RQS, .sender = "RPLA", .senderInst = 7, .recipient = "RPLA",
                      .recipientInst = 1, .rqsId = ++m_rqsId, .topic = REPL, .seq = from, .reason = 1});
        EXPECT_TRUE(r.net.pumpUntil([&] { return wire.answers().size() > answered; })) << "B did not answer";
        std::vector<uint64> numbers;
        const auto resent = wire.resent();
        for (size_t k = before; k < resent.size(); ++k)
            numbers.push_back(resent[k].first);
        return numbers;
    }

    static std::vector<uint64> range(uint64 first, uint64 last)
    {
        std::vector<uint64> v;
        for (uint64 n = first; n <= last; ++n)
            v.push_back(n);
        return v;
    }

    bool bEndedItself()
    {
        const std::vector<int32> ids = Replicas::controlEvents(*b);
        return std::count(ids.begin(), ids.end(), TERM) > 0;
    }

    Node* a = nullptr;
    Node* b = nullptr;
    Node* c = nullptr;
    std::vector<Got> got;

private:
    uint32_t m_rqsId = 500;
};

// ---- the old active's late datagrams ----

struct LateRow
{
    const char* name;
    uint32_t cmd;
    bool resent;
};

void PrintTo(const LateRow& r, std::ostream* os)
{
    *os << r.name;
}

class OldActiveLateTest : public ::testing::TestWithParam<LateRow>
{
};

// B, switched, has sent its own 21..25. Then datagrams of A's numbered
// 31..33 arrive (a heartbeat announces 33): A was stalled and goes on. B
// still hears the group they come on, through QUOTES, which shares REPL's
// pair. B refuses and counts each; it keeps its topic, its numbering and its
// history, and does not end itself; C gets B's next records.
TEST_P(OldActiveLateTest, TheNewActiveRefusesThemAndKeepsItsTopic)
{
    const LateRow& row = GetParam();
    NewActive t({{.name = "QUOTES", .type = SUBSCRIBE, .openInStandby = true}});
    ASSERT_TRUE(t.aSentTwenty());
    ASSERT_TRUE(t.switchB());
    ASSERT_TRUE(t.bReady());
    ASSERT_TRUE(t.r.net.send(*t.b, 5, REPL, 24));
    ASSERT_TRUE(t.r.net.pumpUntil([&] { return t.got.size() == 25; }));
    const TopicRecord* topic = t.b->pub(REPL);
    const MessagingTopic* object = topic->publisherTopicPtr;
    const uint64 refusedBefore = t.b->svc().topicStats().repliDataOfOtherInstance.get();

    RawPeer wire(t.r.net.fabric);
    for (uint64 n = 31; n <= 33; ++n)
        wire.sendData(row.cmd == TOPIC_HEARTBEAT ? replHeartbeat(0, n)
                                                 : replRecord(0, row.cmd, n, row.resent, "late", "RPLA",
                                                              row.resent ? 1 : 0));
    t.step(20);
    EXPECT_EQ(t.b->svc().topicStats().repliDataOfOtherInstance.get() - refusedBefore, 3u);
    EXPECT_FALSE(t.bEndedItself()) << "B ended itself";
    EXPECT_EQ(t.b->count(TOPIC_CONFLICT), 0);
    ASSERT_EQ(t.b->pub(REPL), topic) << "B's topic was closed";
    EXPECT_EQ(topic->publisherTopicPtr, object) << "B's topic was opened again";
    EXPECT_TRUE(topic->publishReady.load());
    EXPECT_EQ(topic->lastMsgSeq.load(), 25u);
    EXPECT_EQ(t.resentByB(wire, 15), NewActive::range(16, 25));
    ASSERT_TRUE(t.r.net.send(*t.b, 5, REPL, 24));
    t.expectAThenB(30);
}

INSTANTIATE_TEST_SUITE_P(ReplicationTopic, OldActiveLateTest,
                         ::testing::Values(LateRow{"Live", TOPIC_MSG, false},
                                           LateRow{"Heartbeat", TOPIC_HEARTBEAT, false},
                                           LateRow{"Resent", TOPIC_MSG, true},
                                           LateRow{"Tail", TAIL_LOST_RECOVERY_DATA_MSG, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the replication pair after a switch ----

struct PairRow
{
    const char* name;
    bool ownPair;
    int32 otherJoins; // joins of B's other subscriptions on REPL's pair
};

void PrintTo(const PairRow& r, std::ostream* os)
{
    *os << r.name;
}

class NewActivePairTest : public ::testing::TestWithParam<PairRow>
{
};

// A is active from the start, B is switched. B then listens on REPL's pair
// as A does: its acknowledgement socket joined as often, its data socket
// left by every join it made as a standby (its start-up join of the
// replication pair included); a join of another topic that shares the pair
// stays.
TEST_P(NewActivePairTest, ListensAsAnInstanceActiveFromTheStart)
{
    const PairRow& row = GetParam();
    ClockedReplicas t;
    const std::vector<TopicSpec> others =
        row.otherJoins > 0 ? std::vector<TopicSpec>{{.name = "QUOTES", .type = SUBSCRIBE, .openInStandby = true}}
                           : std::vector<TopicSpec>{};
    Node& a = t.r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE, row.ownPair);
    Node& b = t.r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE, row.ownPair, others);
    ASSERT_TRUE(t.stepUntil(
        [&] { return a.pub(REPL) != nullptr && a.pub(REPL)->publishReady.load() && b.sub(REPL) != nullptr &&
                     b.sub(REPL)->subscribeReady; },
        3000));
    const MslChannelRecord& pairOfA = *a.pub(REPL)->chnRecPtr;
    ASSERT_EQ(pairOfA.dataJoinCnt, 0);
    a.paused = true;

    ASSERT_EQ(b.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE), 0);
    ASSERT_TRUE(t.stepUntil([&] { return b.pub(REPL) != nullptr && b.pub(REPL)->publishReady.load(); }, 2000));
    const MslChannelRecord& pair = *b.pub(REPL)->chnRecPtr;
    EXPECT_EQ(pair.kind, row.ownPair ? MSL_REPLICATION_CHANNEL : MSL_TOPIC_CHANNEL);
    EXPECT_EQ(pair.dataJoinCnt, row.otherJoins);
    EXPECT_EQ(static_cast<const MslMemSocket&>(*pair.dataSock).joined(), row.otherJoins > 0);
    EXPECT_EQ(pair.ackJoinCnt, pairOfA.ackJoinCnt);
    EXPECT_TRUE(static_cast<const MslMemSocket&>(*pair.ackSock).joined());
}

INSTANTIATE_TEST_SUITE_P(Switch, NewActivePairTest,
                         ::testing::Values(PairRow{"OwnPair", true, 0},
                                           PairRow{"PoolPairSharedWithAnotherTopic", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the replication topic opened again ----

struct ReopenRow
{
    const char* name;
    bool bSentFirst; // B sent its own 21..25 before its topic closed
    // How B's topic closes; the test then opens it again as the
    // replicator does (TOPIC_PUBLISH).
    enum Close
    {
        AS_ON_A_CONFLICT,
        LEFT_BY_ITS_THREAD,
        REFUSED_AT_THE_SWITCH,
    } close;
};

void PrintTo(const ReopenRow& r, std::ostream* os)
{
    *os << r.name;
}

class ReopenTest : public ::testing::TestWithParam<ReopenRow>
{
};

// A's PUBLISHER_TOPIC_ACK refusing B's handshake rqsId, as a publisher of
// the topic already running answers it.
std::string refusalByA(uint32_t rqsId)
{
    std::string b(107, '\0');
    putLe(b, 0, PUBLISHER_TOPIC_ACK, 4);
    std::memcpy(b.data() + 20, "RPLA", 4);
    std::memcpy(b.data() + 29, "RPLA", 4);
    putLe(b, 42, 1, 4); // to B
    putLe(b, 54, rqsId, 4);
    putLe(b, 62, 107, 4);
    std::memcpy(b.data() + 66, REPL, std::strlen(REPL));
    putLe(b, 83, static_cast<uint32_t>(-1), 4);
    putLe(b, 87, 20, 8);
    putLe(b, 95, MSL_PUB_TOPIC_EXIST, 4);
    return b;
}

// B's replication topic closes and is opened again. C answers the new
// handshake with B's own last number: B does not end itself but numbers
// on from it, serves a resend from its history (A's records and its own),
// and C gets B's next records.
TEST_P(ReopenTest, GoesOnFromItsOwnLastNumberWithItsHistory)
{
    const ReopenRow& row = GetParam();
    NewActive t;
    ASSERT_TRUE(t.aSentTwenty());
    RawPeer wire(t.r.net.fabric);
    ASSERT_TRUE(t.switchB());
    Node& b = *t.b;
    auto closed = [&] { return b.pub(REPL) == nullptr; };
    if (row.close == ReopenRow::REFUSED_AT_THE_SWITCH)
    {
        // The handshake went out with the switch: A, as if still running,
        // refuses it.
        uint32_t rqsId = 0;
        for (const RawPeer::Seen& q : wire.requests())
            if (q.cmd == PUBLISHER_TOPIC_RQS && q.senderInst == 1)
                rqsId = q.rqsId;
        ASSERT_NE(rqsId, 0u) << "B did not open its replication topic";
        wire.rac->send(refusalByA(rqsId).data(), 107);
        ASSERT_TRUE(t.r.net.pumpUntil(closed));
    }
    else
    {
        ASSERT_TRUE(t.bReady());
        if (row.bSentFirst)
        {
            ASSERT_TRUE(t.r.net.send(b, 5, REPL, 24));
            ASSERT_TRUE(t.r.net.pumpUntil([&] { return t.got.size() == 25; }));
        }
        if (row.close == ReopenRow::AS_ON_A_CONFLICT)
        {
            ResourceName name{};
            ResourceManager::copyResourceName(name, REPL);
            b.svc().deleteTopic(name, MSL_TOPIC_CONFLICT);
        }
        else
            ASSERT_EQ(b.h->postTopic(TOPIC_LEAVE_PUB, REPL), 0);
        ASSERT_TRUE(t.stepUntil(closed, 2000));
    }
    const uint64 last = row.bSentFirst ? 25 : 20;
    ASSERT_EQ(b.h->postTopic(TOPIC_PUBLISH, REPL), 0);
    ASSERT_TRUE(t.bReady());
    t.step(100);
    EXPECT_FALSE(t.bEndedItself()) << "B ended itself";
    ASSERT_NE(b.pub(REPL), nullptr);
    EXPECT_EQ(b.pub(REPL)->lastMsgSeq.load(), last);
    EXPECT_EQ(b.lastParam(TOPIC_PUBLISH_ACK), 0) << "B reported numbers missing at the opening";
    EXPECT_EQ(t.resentByB(wire, 15), NewActive::range(16, last));
    ASSERT_TRUE(t.r.net.send(b, static_cast<int>(30 - last), REPL, 24));
    t.expectAThenB(30);
}

INSTANTIATE_TEST_SUITE_P(
    ReplicationTopic, ReopenTest,
    ::testing::Values(ReopenRow{"ClosedAsOnAConflict", true, ReopenRow::AS_ON_A_CONFLICT},
                      ReopenRow{"LeftByItsThread", true, ReopenRow::LEFT_BY_ITS_THREAD},
                      ReopenRow{"RefusedAtTheSwitch", false, ReopenRow::REFUSED_AT_THE_SWITCH}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
