// A standby's replication subscriptions around their recoveries and the
// switch to active: what a standby accepted goes with it to the publisher it
// opens as the new active, so that a second standby gets what was published
// before the switch, also when that standby lost the old active's tail and
// was stopped meanwhile; and a gap on the replication topic is told to the
// control thread once when its recovery starts and once when it has caught
// up, for the agent block's replication status.
#include "FendralCore/tests/mslrecovery/ReplicaTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using namespace rectest;

struct SwitchCase
{
    const char* name;
    const char* topic;
    MsgTopicOpenType subscribed; // as the standbys open it
    MsgTopicOpenType published;  // as the first active opens it
};

void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << c.name;
}

class SwitchToActiveTest : public ::testing::TestWithParam<SwitchCase>
{
};

// A standby that accepted 300 messages switches to active after the active
// went; a second standby joining it later gets 1..300 from it, in order.
TEST_P(SwitchToActiveTest, SecondStandbyGetsWhatTheFirstAcceptedBeforeTheSwitch)
{
    const SwitchCase& c = GetParam();
    Replicas r;
    Node& active = r.add("10.0.0.1", {c.topic, c.published}, 0, ACTIVE_MODE);
    Node& standby = r.add("10.0.0.2", {c.topic, c.subscribed}, 1, STANDBY_MODE);
    ASSERT_TRUE(r.net.ready(active, c.topic));
    ASSERT_TRUE(r.net.ready(standby, c.topic));
    ASSERT_TRUE(r.net.pumpUntil([&] { return active.pub(c.topic)->numEffectiveSub.load() == 1; }));
    ASSERT_TRUE(r.net.send(active, 300, c.topic));
    ASSERT_TRUE(r.net.pumpUntil([&] { return standby.seqs.size() == 300; })) << standby.seqs.size();
    active.h->post(MQUEUE_HIGH_PRIORITY, TERM);
    ASSERT_TRUE(r.net.pumpUntil([&] { return active.terminated; }));

    ASSERT_EQ(standby.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE), 0);
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const std::vector<int32> ids = Replicas::controlEvents(standby);
        return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
    }));
    EXPECT_EQ(standby.sub(c.topic), nullptr) << "the subscription was left";
    standby.h->globalData().m_appMode.store(ACTIVE_MODE);
    if (c.subscribed == APPL_REPLICATE)
    {
        // Its application opens it for publishing on the new active.
        ASSERT_EQ(standby.h->postTopic(TOPIC_PUBLISH, c.topic), 0);
    }
    ASSERT_TRUE(r.net.pumpUntil([&] {
        const TopicRecord* t = standby.pub(c.topic);
        return t != nullptr && t->publishReady.load();
    }));
    EXPECT_EQ(standby.pub(c.topic)->lastMsgSeq.load(), 300u) << "numbered on from what it accepted";

    Node& second = r.add("10.0.0.3", {c.topic, c.subscribed}, 2, STANDBY_MODE);
    ASSERT_TRUE(r.net.pumpUntil([&] { return second.seqs.size() >= 300 || second.count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; },
                                20s))
        << second.seqs.size();
    EXPECT_TRUE(second.deliveredInOrder(1, 300)) << second.seqs.size();
    EXPECT_EQ(second.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
    EXPECT_GE(standby.svc().topicStats().resendsServed.get(), 1u) << "resent from the history it took over";
}

INSTANTIATE_TEST_SUITE_P(Topics, SwitchToActiveTest,
                         ::testing::Values(SwitchCase{"ReplicationTopic", REPL, SUBSCRIBE, PUBLISH},
                                           SwitchCase{"ApplicationReplicationTopic", "APPREPL", APPL_REPLICATE,
                                                      APPL_REPLICATE}),
                         [](const auto& info) { return std::string(info.param.name); });

// The standby left behind. Active A and standbys B and C of RPLA; C misses
// A's last ten records (B has them), A stops without a leave, and while C is
// stopped it asks its peers for a tail, B (then still a standby) offers its
// own, B is switched to active and opens the replication topic numbered on
// from 30. C goes on with its old publisher recorded and its query out;
// what B sends after its switch reaches C at a moment each case chooses:
// - its confirmation, while C's query still runs;
// - its confirmation, while C asks B for the tail B offered as a peer (B no
//   longer subscribes and does not answer);
// - its confirmation, late: past the time a stall of the recovery C started
//   would be seen if it were counted from the last record C took before it
//   was stopped;
// - its live data (a heartbeat), its confirmation lost.
// Each time C follows B within a request time-out of hearing it and gets
// 21..30 from B's history: 1..30 in order, once, no gap reported.
struct FollowCase
{
    const char* name;
    // When B goes on after its switch: < 0 before C goes on, else this many
    // ms after C asked B for the tail.
    int64 resumeBMs;
    // B's confirmation is lost on the way, its heartbeat tells C; else its
    // heartbeats are lost, so that only the confirmation tells C.
    bool confirmLost;
};

void PrintTo(const FollowCase& c, std::ostream* os)
{
    *os << c.name;
}

class StandbyLeftBehindTest : public ::testing::TestWithParam<FollowCase>
{
protected:
    void step(int64 ms) { m_r.net.step(m_clock, m_stamp, ms); }

    // Steps of 10 ms until pred holds; false after limitMs of the clock.
    template <typename Pred>
    bool stepUntil(Pred pred, int64 limitMs)
    {
        return m_r.net.stepUntil(m_clock, m_stamp, pred, limitMs, 10);
    }

    msltest::ManualClock m_clock;
    int64 m_stamp = 1800000000;
    Replicas m_r{&m_clock};
};

TEST_P(StandbyLeftBehindTest, FollowsTheNewActiveAndGetsWhatItHolds)
{
    const FollowCase& c = GetParam();
    Node& a = m_r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
    Node& b = m_r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    Node& cc = m_r.add("10.0.0.3", {REPL, SUBSCRIBE}, 2, STANDBY_MODE);
    auto subscribed = [&](Node& n) { return n.sub(REPL) != nullptr && n.sub(REPL)->subscribeReady; };
    ASSERT_TRUE(stepUntil([&] { return a.pub(REPL) != nullptr && a.pub(REPL)->publishReady.load() && subscribed(b) &&
                                       subscribed(cc) && a.pub(REPL)->numEffectiveSub.load() == 2; },
                          3000));
    ASSERT_TRUE(m_r.net.send(a, 20, REPL));
    ASSERT_TRUE(m_r.net.pumpUntil([&] { return b.seqs.size() == 20 && cc.seqs.size() == 20; }));
    MslSocket* cData = cc.sub(REPL)->chnRecPtr->dataSock.get();
    cData->leave();
    ASSERT_TRUE(m_r.net.send(a, 10, REPL));
    ASSERT_TRUE(m_r.net.pumpUntil([&] { return b.seqs.size() == 30; }));
    a.paused = true;
    cData->join();
    // What B sends after its switch is lost on the way (see the cases); its
    // handshake requests always are, so that what the case names tells C.
    const bool confirmLost = c.confirmLost;
    m_r.net.fabric.setDropFilter([confirmLost](const char* bytes, int32 len) {
        uint32 cmd = 0;
        int32 dataInst = -1;
        int32 requestInst = -1;
        std::memcpy(&cmd, bytes, 4);
        if (len >= 26)
            std::memcpy(&dataInst, bytes + 22, 4);
        if (len >= 42)
            std::memcpy(&requestInst, bytes + 38, 4);
        if (len == 99 && cmd == PUBLISHER_TOPIC_RQS && requestInst == 1)
            return true;
        if (confirmLost)
            return cmd == PUBLISHER_TOPIC_CONFIRM && requestInst == 1;
        return cmd == TOPIC_HEARTBEAT && dataInst == 1;
    });

    // C finds its publisher quiet and asks its peers; B offers its tail.
    RawPeer wire(m_r.net.fabric);
    b.paused = true;
    ASSERT_TRUE(stepUntil([&] { return cc.sub(REPL)->tlQueryRqsId != 0; }, 2000));
    cc.paused = true;
    b.paused = false;
    step(10);
    // B is switched: its subscription goes, its publisher opens from 30.
    ASSERT_EQ(b.h->post(MQUEUE_HIGH_PRIORITY, SW_ACTIVE), 0);
    ASSERT_TRUE(m_r.net.pumpUntil([&] {
        const std::vector<int32> ids = Replicas::controlEvents(b);
        return std::find(ids.begin(), ids.end(), SW_ACTIVE_ACK) != ids.end();
    }));
    b.h->globalData().m_appMode.store(ACTIVE_MODE);
    ASSERT_NE(b.pub(REPL), nullptr);
    b.paused = true;

    auto bReady = [&] { return b.pub(REPL)->publishReady.load(); };
    auto followsB = [&] { return cc.sub(REPL)->publisherInstId == 1; };
    if (c.resumeBMs < 0)
    {
        b.paused = false;
        cc.paused = true;
        ASSERT_TRUE(stepUntil(bReady, 2000));
        cc.paused = false;
    }
    else
    {
        cc.paused = false;
        auto askedTail = [&] {
            const auto seen = wire.requests();
            return std::any_of(seen.begin(), seen.end(),
                               [](const RawPeer::Seen& r) { return r.cmd == TAIL_LOST_RECOVERY_RQS; });
        };
        ASSERT_TRUE(stepUntil(askedTail, 2000)) << "C did not ask B for the tail it offered";
        ASSERT_FALSE(followsB());
        for (int64 t = 10; t < c.resumeBMs; t += 10)
            step(10);
        b.paused = false;
        ASSERT_TRUE(stepUntil(bReady, 2000));
    }
    // Within a request time-out of hearing B.
    EXPECT_TRUE(stepUntil(followsB, 40)) << "C still follows instance " << cc.sub(REPL)->publisherInstId
                                         << " after hearing B";
    ASSERT_TRUE(stepUntil([&] { return cc.seqs.size() >= 30 || cc.count(UNRECOVERABLE_TOPIC_MSG_GAP) > 0; }, 3000))
        << cc.seqs.size();
    EXPECT_TRUE(cc.deliveredInOrder(1, 30)) << cc.seqs.size();
    EXPECT_EQ(cc.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0);
    EXPECT_TRUE(followsB());
    EXPECT_FALSE(cc.sub(REPL)->onRecovery);
    // Asked once: the recovery from B was never taken as stalled.
    std::set<uint32_t> asked;
    for (const RawPeer::Seen& r : wire.requests())
        if (r.cmd == DATA_RECOVERY_RQS)
            asked.insert(r.rqsId);
    EXPECT_EQ(asked.size(), 1u);
    m_r.net.fabric.setDropFilter(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Switch, StandbyLeftBehindTest,
    ::testing::Values(FollowCase{"ConfirmationWhileItsQueryRuns", -1, false},
                      FollowCase{"ConfirmationWhileItAsksTheNewActiveForTheTail", 10, false},
                      FollowCase{"ConfirmationLaterThanAStallCountedFromBeforeTheStop", 100, false},
                      FollowCase{"LiveDataOfTheNewActiveItsConfirmationLost", -1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The replication topic's publisher has a window of 8: the standby takes it
// as its replication receive batch, from the publisher's first request (the
// standby there first) or from the answer to its own (the active there
// first), and reads at most 8 records per readiness of the replication
// channel, where NUM_MSG_RCV_MAX (50) would read all 30 at once.
TEST(ReplicationReceiveBatchTest, StandbyReadsAtMostThePublishersWindowPerReadiness)
{
    for (const bool standbyFirst : {true, false})
    {
        SCOPED_TRACE(standbyFirst ? "standby first" : "active first");
        Replicas r;
        auto active = [&]() -> Node& {
            Node& n = r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE, true);
            ResourceName name{};
            ResourceManager::copyResourceName(name, REPL);
            MsgTopicResource* res = nullptr;
            EXPECT_EQ(n.h->registry().getMsgTopicRes(name, &res), 0);
            res->regParam.numUnackMsgMax = 8;
            return n;
        };
        Node* pub = nullptr;
        Node* standby = nullptr;
        if (standbyFirst)
        {
            standby = &r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE, true);
            ASSERT_TRUE(r.net.ready(*standby, REPL));
            pub = &active();
        }
        else
        {
            pub = &active();
            ASSERT_TRUE(r.net.ready(*pub, REPL));
            standby = &r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE, true);
        }
        ASSERT_TRUE(r.net.ready(*pub, REPL));
        ASSERT_TRUE(r.net.ready(*standby, REPL));
        ASSERT_TRUE(r.net.pumpUntil([&] { return pub->pub(REPL)->numEffectiveSub.load() == 1; }));
        const SubscriptionRecord& sub = *standby->sub(REPL);
        ASSERT_EQ(sub.chnRecPtr->kind, MSL_REPLICATION_CHANNEL);
        const uint64 before = sub.lastAcptMsgSeq;
        // 30 records wait in the standby's socket.
        MsgTopicResource* res = pub->pub(REPL)->topicResPtr;
        std::string payload(16, 'r');
        for (int i = 0; i < 30; ++i)
        {
            uint64 seq = 0;
            ASSERT_EQ(res->msgTopicPtr->sendMessage(payload.data(), 16, seq, 0, false, nullptr, 0, false), 0)
                << FrameworkErrno::m_fwErrno;
        }
        std::vector<uint64> perPass;
        uint64 last = before;
        while (perPass.size() < 10 && last < before + 30)
        {
            bool terminate = false;
            standby->svc().runOnce(0, terminate);
            if (sub.lastAcptMsgSeq != last)
                perPass.push_back(sub.lastAcptMsgSeq - last);
            last = sub.lastAcptMsgSeq;
        }
        EXPECT_EQ(last, before + 30);
        EXPECT_EQ(perPass, (std::vector<uint64>{8, 8, 8, 6}));
    }
}

// Messages of the replication topic lost on the standby: the control thread
// hears REPLI_TOPIC_RECOVERY as the recovery starts, before anything is
// resent, and REPLI_TOPIC_RECOV_DONE once it has caught up; each once per
// recovery, for two recoveries in a row.
TEST(ReplicationRecoveryStatusTest, ControlThreadHearsTheStartAndTheEndOfEachRecoveryOnce)
{
    Replicas r;
    Node& active = r.add("10.0.0.1", {REPL, PUBLISH}, 0, ACTIVE_MODE);
    Node& standby = r.add("10.0.0.2", {REPL, SUBSCRIBE}, 1, STANDBY_MODE);
    ASSERT_TRUE(r.net.ready(active, REPL));
    ASSERT_TRUE(r.net.ready(standby, REPL));
    ASSERT_TRUE(r.net.pumpUntil([&] { return active.pub(REPL)->numEffectiveSub.load() == 1; }));
    ASSERT_TRUE(r.net.send(active, 50, REPL));
    ASSERT_TRUE(r.net.pumpUntil([&] { return standby.seqs.size() == 50; }));
    EXPECT_TRUE(Replicas::controlEvents(standby).empty());

    std::vector<int32> events;
    for (uint64 round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(round);
        const uint64 asked = standby.svc().topicStats().recoveryRqsSent.get();
        MslSocket* data = standby.sub(REPL)->chnRecPtr->dataSock.get();
        data->leave();
        ASSERT_TRUE(r.net.send(active, 10, REPL));
        data->join();
        ASSERT_TRUE(r.net.send(active, 1, REPL));
        // Only the standby runs: its request waits unanswered, the recovery open.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (standby.svc().topicStats().recoveryRqsSent.get() == asked && std::chrono::steady_clock::now() < deadline)
        {
            bool terminate = false;
            standby.svc().runOnce(0, terminate);
        }
        ASSERT_TRUE(standby.sub(REPL)->onRecovery);
        const std::vector<int32> started = Replicas::controlEvents(standby);
        EXPECT_EQ(started, std::vector<int32>{REPLI_TOPIC_RECOVERY});
        events.insert(events.end(), started.begin(), started.end());

        const size_t expect = 50 + 11 * round;
        ASSERT_TRUE(r.net.pumpUntil([&] {
            const std::vector<int32> more = Replicas::controlEvents(standby);
            events.insert(events.end(), more.begin(), more.end());
            return standby.seqs.size() == expect && !standby.sub(REPL)->onRecovery && events.size() == 2 * round;
        })) << standby.seqs.size();
        r.net.pumpUntil([] { return false; }, 200ms);
        const std::vector<int32> late = Replicas::controlEvents(standby);
        events.insert(events.end(), late.begin(), late.end());
        EXPECT_TRUE(standby.deliveredInOrder(1, expect));
    }
    EXPECT_EQ(events, (std::vector<int32>{REPLI_TOPIC_RECOVERY, REPLI_TOPIC_RECOV_DONE, REPLI_TOPIC_RECOVERY,
                                          REPLI_TOPIC_RECOV_DONE}));
}
} // namespace
