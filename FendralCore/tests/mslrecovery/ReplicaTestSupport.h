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
    // thread registers it, not on a pair of the topic pool.
    Node& add(const std::string& host, const TopicSpec& topic, int32 inst, AppMode mode, bool ownPair = false)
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
        return net.add("RPLA", host, {topic}, "", false, extra);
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

} // namespace rectest
