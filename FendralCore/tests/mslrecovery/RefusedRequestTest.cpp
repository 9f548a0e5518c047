// A request that the request channel refuses (its send buffer stayed full)
// is entered as pending all the same: its time-out sends it again, as for
// one lost on the way, and the flow it belongs to completes. One row per
// kind of request, each refused once at the moment its flow sends it; the
// test's raw peer first sees the request as that resend.
#include "FendralCore/tests/mslrecovery/MrmTestSupport.h"

#include "FendralCore/tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace
{
using namespace rectest;

class RefusedScene : public ::testing::Test
{
public:
    RefusedScene() { testLog().clear(); }

    // Passes of every node, and of what each pass must also do.
    template <typename Pred>
    bool pumpUntil(Pred pred, std::chrono::milliseconds limit = 20s)
    {
        return net.pumpUntil(
            [&] {
                if (eachPass)
                    eachPass();
                return pred();
            },
            limit);
    }

    // A publisher and its subscriber SUBA, the subscriber counted.
    std::pair<Node*, Node*> pair()
    {
        Node& pub = net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH}});
        Node& sub = net.add("SUBA", "10.0.1.1", {{"QUOTES", SUBSCRIBE}});
        EXPECT_TRUE(net.ready(sub));
        EXPECT_TRUE(net.ready(pub));
        EXPECT_TRUE(pumpUntil([&] { return pub.pub()->numEffectiveSub.load() == 1; }));
        return {&pub, &sub};
    }

    // The first cmd the sender put on the wire, null while none.
    const RawPeer::Seen* firstSeen(uint32 cmd)
    {
        const std::string who(sender->h->globalData().m_appIdTxt);
        m_seen = peer.requests();
        for (const RawPeer::Seen& s : m_seen)
            if (s.cmd == cmd && s.sender == who)
                return &s;
        return nullptr;
    }

    Net net;
    RawPeer peer{net.fabric};
    Node* sender = nullptr;
    std::function<bool()> done;
    std::function<void()> eachPass;
    std::unique_ptr<mrmtest::Instance> instance;

    ~RefusedScene() override
    {
        if (HasFailure())
            for (const std::string& l : testLog().lines())
                std::fprintf(stderr, "%s\n", l.c_str());
    }

private:
    std::vector<RawPeer::Seen> m_seen;
};

struct RefusedCase
{
    const char* name;
    MslCmdType cmd;
    // Builds the scene and refuses cmd once on the node whose flow sends
    // it next; sets the fixture's sender and done.
    void (*scene)(RefusedScene&);
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedRequestTest : public RefusedScene, public ::testing::WithParamInterface<RefusedCase>
{
};

// The publisher falls silent: the quiet subscription's query for a lost
// tail is refused; unanswered, it ends with the publisher gone.
void quietCheck(RefusedScene& t)
{
    auto [pub, sub] = t.pair();
    ASSERT_TRUE(t.net.send(*pub, 5));
    ASSERT_TRUE(t.pumpUntil([sub = sub] { return sub->seqs.size() == 5; }));
    sub->svc().refuseRequestSends(1, TAIL_LOST_QUERY);
    pub->terminated = true;
    t.sender = sub;
    t.done = [sub = sub] { return sub->count(TOPIC_PUBLISHER_LEFT) == 1 && !sub->sub()->onLeavePubTopic; };
}

// A standby's replication subscription, its publisher gone, is asked for
// the end of replication: its tail query is refused; once settled, the
// publisher is reported gone, which the replication receiver waits for.
void endOfReplication(RefusedScene& t)
{
    NodeExtra extra;
    extra.beforeStart = [](Node& n) {
        ASSERT_NE(n.topicRes("REPL"), nullptr);
        n.topicRes("REPL")->replicationTopic = true;
    };
    Node& sub = t.net.add("SUBA", "10.0.1.1", {{"REPL", SUBSCRIBE, 1000, 100000, true}}, "", false, extra);
    ASSERT_TRUE(t.net.ready(sub, "REPL"));
    sub.svc().refuseRequestSends(1, TAIL_LOST_QUERY);
    EventParam p{};
    ResourceManager::copyResourceName(p.resNameTxt, "REPL");
    ASSERT_EQ(sub.h->post(MQUEUE_NORMAL, CHK_TAIL_LOST, p), 0);
    t.sender = &sub;
    t.done = [&sub] {
        const SubscriptionRecord* s = sub.sub("REPL");
        return sub.count(TOPIC_PUBLISHER_LEFT) == 1 && s->publisherIdTxt[0] == '\0' && !s->onLeavePubTopic;
    };
}

// Messages 6 and 7 are lost on their first sending; the request for them
// is refused. The gap is filled by the publisher.
void dataRecovery(RefusedScene& t)
{
    auto [pub, sub] = t.pair();
    ASSERT_TRUE(t.net.send(*pub, 5));
    ASSERT_TRUE(t.pumpUntil([sub = sub] { return sub->seqs.size() == 5; }));
    // First sendings of 6 and 7: a topic message, its number, its resend flag.
    t.net.fabric.setDropFilter([](const char* bytes, int32 len) {
        const std::string b(bytes, static_cast<size_t>(len));
        return len >= 94 && getLe(b, 0, 4) == TOPIC_MSG && b[71] == 0 && (getLe(b, 38, 8) == 6 || getLe(b, 38, 8) == 7);
    });
    sub->svc().refuseRequestSends(1, DATA_RECOVERY_RQS);
    ASSERT_TRUE(t.net.send(*pub, 5));
    t.sender = sub;
    t.done = [sub = sub] { return sub->deliveredInOrder(1, 10) && sub->count(UNRECOVERABLE_TOPIC_MSG_GAP) == 0; };
}

// A process starting in recovery mode subscribes after the publisher
// left; a peer holds what it sent, and the request to that peer is refused.
void tailLostRecovery(RefusedScene& t)
{
    auto [pub, peer] = t.pair();
    ASSERT_TRUE(t.net.send(*pub, 100));
    ASSERT_TRUE(t.pumpUntil([peer = peer] { return peer->seqs.size() == 100; }));
    pub->h->post(MQUEUE_HIGH_PRIORITY, TERM);
    ASSERT_TRUE(t.pumpUntil([pub = pub] { return pub->terminated; }));
    NodeExtra recovering;
    recovering.adjust = [](GlobalData& g) { g.m_appMode.store(RECOVERY_MODE); };
    recovering.beforeStart = [](Node& n) {
        ASSERT_NE(n.topicRes(), nullptr);
        n.topicRes()->regParam.openInStandbyMode = true;
        n.svc().refuseRequestSends(1, TAIL_LOST_RECOVERY_RQS);
    };
    Node& late = t.net.add("SUBB", "10.0.1.2", {{"QUOTES", SUBSCRIBE}}, "", false, recovering);
    t.sender = &late;
    t.done = [&late] { return late.deliveredInOrder(1, 100) && late.count(UNRECOVERABLE_TOPIC_MSG_GAP) == 0; };
}

// One side of the topic runs; the other opens it, its first request
// refused: the publisher's announcement, or the subscriber's request.
void opensBeside(RefusedScene& t, MsgTopicOpenType running, MslCmdType refused)
{
    const bool publisherRuns = running == PUBLISH;
    Node& first = publisherRuns ? t.net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH}})
                                : t.net.add("SUBA", "10.0.1.1", {{"QUOTES", SUBSCRIBE}});
    ASSERT_TRUE(t.net.ready(first));
    NodeExtra extra;
    extra.beforeStart = [refused](Node& n) { n.svc().refuseRequestSends(1, refused); };
    Node& second = publisherRuns ? t.net.add("SUBA", "10.0.1.1", {{"QUOTES", SUBSCRIBE}}, "", false, extra)
                                 : t.net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH}}, "", false, extra);
    Node& pub = publisherRuns ? first : second;
    Node& sub = publisherRuns ? second : first;
    t.sender = &second;
    t.done = [&pub, &sub] {
        return pub.pub()->publishReady.load() && pub.pub()->numEffectiveSub.load() == 1 && sub.sub()->subscribeReady &&
               std::string(sub.sub()->publisherIdTxt) == "PUBA";
    };
}

void publisherTopic(RefusedScene& t)
{
    opensBeside(t, SUBSCRIBE, PUBLISHER_TOPIC_RQS);
}

void subscriberTopic(RefusedScene& t)
{
    opensBeside(t, PUBLISH, SUBSCRIBER_TOPIC_RQS);
}

// The active subscriber leaves; the publisher's request that the passive
// one become active is refused.
void passivePromotion(RefusedScene& t)
{
    auto [pub, active] = t.pair();
    NodeExtra extra;
    extra.beforeStart = [](Node& n) {
        ASSERT_NE(n.topicRes(), nullptr);
        n.topicRes()->regParam.activeSubscriber = false;
    };
    Node& passive = t.net.add("SUBP", "10.0.1.2", {{"QUOTES", SUBSCRIBE}}, "", false, extra);
    ASSERT_TRUE(t.pumpUntil([&passive] {
        return passive.sub() != nullptr && passive.sub()->subscribeReady && passive.sub()->publisherIdTxt[0] != '\0';
    }));
    pub->svc().refuseRequestSends(1, MSL_SW_ACTIVE_SUBSCRIBER_RQS);
    ASSERT_EQ(active->h->postTopic(TOPIC_LEAVE_SUB, "QUOTES"), 0);
    t.sender = pub;
    t.done = [&passive, pub = pub, active = active] {
        return active->sub() == nullptr && passive.sub()->topicResPtr->regParam.activeSubscriber &&
               pub->pub()->numEffectiveSub.load() == 1;
    };
}

// PUBA published 100 messages, which recovery instance 0 keeps, and left;
// SUBA then opens the topic with no publisher to answer and asks the
// instance for it. more: what SUBA does before its service starts.
void lateMrmSubscriber(RefusedScene& t, std::function<void(Node&)> more, Node*& out)
{
    mrmtest::setProcessMrmBase();
    NodeExtra pubExtra;
    pubExtra.adjust = mrmtest::mrmIdentity(1, 1);
    Node& pub = t.net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH, 50}}, mrmtest::mrmConfig(), false, pubExtra);
    t.instance = std::make_unique<mrmtest::Instance>(t.net, 0, 1, "10.0.1.1", std::vector<std::string>{"QUOTES"},
                                                     std::vector<std::pair<std::string, int>>{{"SUBA", 1}});
    mrmtest::Instance& in = *t.instance;
    t.eachPass = [&in] { in.serve(); };
    ASSERT_TRUE(t.net.ready(pub));
    ASSERT_TRUE(t.net.ready(in.node()));
    ASSERT_TRUE(t.pumpUntil([&pub] { return pub.pub()->numEffectiveSub.load() == 1; }));
    ASSERT_TRUE(t.net.send(pub, 100));
    ASSERT_TRUE(t.pumpUntil([&in] { return in.historySize() >= 100; }));
    pub.h->post(MQUEUE_HIGH_PRIORITY, TERM);
    ASSERT_TRUE(t.pumpUntil([&pub] { return pub.terminated; }));

    NodeExtra extra;
    extra.adjust = mrmtest::mrmIdentity(1, 1);
    extra.beforeStart = [more](Node& n) {
        mrmtest::registerFrameworkTopics(n, "SUBA", 1, 1, 1, -1);
        more(n);
    };
    Node& sub = t.net.add("SUBA", "10.0.0.2", {{"QUOTES", SUBSCRIBE, 50, 20}}, mrmtest::mrmConfig(), false, extra);
    t.done = [&sub] { return sub.deliveredInOrder(1, 100) && sub.count(UNRECOVERABLE_TOPIC_MSG_GAP) == 0; };
    out = &sub;
}

// The late subscriber's enquiry of the topic's partition is refused.
void instancePartition(RefusedScene& t)
{
    lateMrmSubscriber(
        t, [](Node& n) { n.svc().refuseRequestSends(1, MRM_PARTITION_ENQ_RQS); }, t.sender);
}

TEST_P(RefusedRequestTest, IsSentAgainAfterItsTimeOutAndItsFlowCompletes)
{
    const RefusedCase& c = GetParam();
    c.scene(*this);
    if (HasFatalFailure())
        return;
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return firstSeen(c.cmd) != nullptr; })) << "never sent again";
    EXPECT_EQ(firstSeen(c.cmd)->resendCount, 1) << "first seen as other than the resend of the refused one";
    EXPECT_EQ(sender->svc().controlStats().requestSendFailures.get(), 1u);
    EXPECT_TRUE(pumpUntil(done)) << "its flow did not complete";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedRequestTest,
    ::testing::Values(RefusedCase{"QuietSubscriptionTailQuery", TAIL_LOST_QUERY, quietCheck},
                      RefusedCase{"EndOfReplicationTailQuery", TAIL_LOST_QUERY, endOfReplication},
                      RefusedCase{"DataRecoveryRequest", DATA_RECOVERY_RQS, dataRecovery},
                      RefusedCase{"TailLostRecoveryRequest", TAIL_LOST_RECOVERY_RQS, tailLostRecovery},
                      RefusedCase{"PublisherTopicRequest", PUBLISHER_TOPIC_RQS, publisherTopic},
                      RefusedCase{"SubscriberTopicRequest", SUBSCRIBER_TOPIC_RQS, subscriberTopic},
                      RefusedCase{"PassiveSubscriberPromotion", MSL_SW_ACTIVE_SUBSCRIBER_RQS, passivePromotion},
                      RefusedCase{"InstancePartitionEnquiry", MRM_PARTITION_ENQ_RQS, instancePartition}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace

// The late subscriber's request to the recovery instance goes on its
// recovery-request topic, whose sends its host refuses for that first
// request (every try of it): the request's time-out asks the instance
// again, which then serves the topic.
TEST_F(RefusedScene, RequestToARecoveryInstanceIsSentAgainAfterItsTimeOut)
{
    int refused = 0;
    net.fabric.setRefuseFilter([&refused](const std::string& host, const char* bytes, int32 len) {
        const std::string b(bytes, static_cast<size_t>(len));
        const bool first = host == "10.0.0.2" && len >= 102 && getLe(b, 0, 4) == TOPIC_MSG &&
                           std::string(b.data() + 72, strnlen(b.data() + 72, 17)) == mrmtest::recoTopic("SUBA", 1) &&
                           getLe(b, 94, 4) == MRM_TOPIC_RQS && getLe(b, 98, 4) == 1;
        refused += first ? 1 : 0;
        return first;
    });
    lateMrmSubscriber(*this, [](Node&) {}, sender);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(pumpUntil(done)) << "the topic never came back";
    EXPECT_GE(refused, 1);
    ASSERT_GE(instance->requests().size(), 1u) << "never asked";
    EXPECT_EQ(instance->requests().front().lastSeq, 0u);
    EXPECT_TRUE(testLog().contains("Timeout waiting for MRM_TOPIC_RSP on topic [QUOTES] from [MRM0:0]. Resend."));
}
