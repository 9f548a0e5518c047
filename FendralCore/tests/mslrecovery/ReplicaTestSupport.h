// Instances of one replicated application on the recovery tests' fabric:
// each registers the replicator thread, so that its messaging service
// treats the application's replication topic as a standby or an active
// instance does.
#pragma once

#include "FendralCore/tests/mslrecovery/RecoveryTestSupport.h"
#include "FendralCore/tests/registry/RegistryTestSupport.h"

#include "FendralCore/messaging/MslChannelTable.h"

namespace rectest
{
inline constexpr const char* REPL = "RPLA_FW_REPL";

// Instances of application RPLA with replication on: each registers the
// replicator thread, and its topic REPL is the replication topic.
class Replicas
{
public:
    explicit Replicas(const MslClock* clock = nullptr) : net(planConfig(), clock) {}

    // ownPair: REPL travels on the replication channel pair, as the control
    // thread registers it, not on a pair of the topic pool. others: topics
    // of the instance besides.
    Node& add(const std::string& host, const TopicSpec& topic, int32 inst, AppMode mode, bool ownPair = false,
              const std::vector<TopicSpec>& others = {})
    {
        NodeExtra extra;
        extra.inst = inst;
        extra.adjust = [mode, ownPair](GlobalData& g) {
            g.m_appMode.store(mode);
            g.m_repliServiceEnabled = true;
            if (ownPair)
            {
                std::strcpy(g.m_repliTopicMcast, "239.1.1.5");
                g.m_repliTopicPort = 7005;
                std::strcpy(g.m_repliAckMcast, "239.1.1.6");
                g.m_repliAckPort = 7006;
            }
        };
        extra.beforeStart = [this, ownPair](Node& n) {
            m_queues.emplace_back();
            m_queues.emplace_back();
            ASSERT_NE(registerTestThread(n.h->registry(), "MSG_REPLICATOR", m_queues[m_queues.size() - 2],
                                         m_queues.back(), 64, CPU_UTILIZATION),
                      nullptr);
            ResourceName name{};
            ResourceManager::copyResourceName(name, REPL);
            MsgTopicResource* res = nullptr;
            if (n.h->registry().getMsgTopicRes(name, &res) == 0)
            {
                res->replicationTopic = true;
                if (ownPair)
                    res->regParam.logicalChnNum = MslChannelTable::REPLICATION_CHN;
            }
        };
        std::vector<TopicSpec> topics{topic};
        topics.insert(topics.end(), others.begin(), others.end());
        return net.add("RPLA", host, topics, "", false, extra);
    }

    // The events the node's service sent its control thread since the last
    // call, INIT_ACK left out.
    static std::vector<int32> controlEvents(Node& n)
    {
        std::vector<int32> ids;
        FwIntMessage m;
        bool more = true;
        while (more && n.h->ctlHigh().getMessage(&m, more) == 0)
            if (m.appMsg.type == MSG_EVENT && m.appMsg.event.id != INIT_ACK)
                ids.push_back(m.appMsg.event.id);
        return ids;
    }

    Net net;

private:
    std::vector<std::unique_ptr<FwMessageQueue>> m_queues;
};

// Instances of RPLA on the test's clock, moved 10 ms a step.
struct ClockedReplicas
{
    template <typename Pred>
    bool stepUntil(Pred pred, int64 limitMs)
    {
        return r.net.stepUntil(m_clock, m_stamp, pred, limitMs, 10);
    }

    void step(int64 ms)
    {
        for (int64 t = 0; t < ms; t += 10)
            r.net.step(m_clock, m_stamp, 10);
    }

    msltest::ManualClock m_clock;
    int64 m_stamp = 1800000000;
    Replicas r{&m_clock};
};

// A record a standby's application got: its number and length.
struct Got
{
    uint64 seq;
    uint32 len;
};

// A topic data datagram of REPL as a publisher, or a peer resending its
// tail, sends it.
inline std::string replRecord(int32_t inst, uint32_t cmd, uint64_t seq, bool resent, const std::string& data,
                              const std::string& app = "RPLA", uint8_t session = 0)
{
    std::string b = topicData(app, seq, resent, data, REPL);
    putLe(b, 0, cmd, 4);
    putLe(b, 22, static_cast<uint32_t>(inst), 4);
    b[89] = static_cast<char>(session);
    return b;
}

// A heartbeat of REPL from instance inst of app, announcing lastSent.
inline std::string replHeartbeat(int32_t inst, uint64_t lastSent, const std::string& app = "RPLA")
{
    std::string b(106, '\0');
    putLe(b, 0, TOPIC_HEARTBEAT, 4);
    std::memcpy(b.data() + 4, app.data(), app.size());
    putLe(b, 22, static_cast<uint32_t>(inst), 4);
    putLe(b, 46, 34, 4);
    std::memcpy(b.data() + 72, REPL, std::strlen(REPL));
    putLe(b, 90, lastSent, 8);
    return b;
}

} // namespace rectest
