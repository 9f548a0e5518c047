// The messaging service's record of one topic this process subscribes to:
// its publisher, its accepted and acknowledged positions, and the state of
// its recoveries and handshake requests.
//
// Created, changed and deleted on the messaging service thread only. Times
// that measure intervals are monotonic nanoseconds (0: never).
#pragma once

#include "FendralCore/foundation/FwTypes.h"

#include <netinet/in.h>

class MessagingTopic;
struct MslChannelRecord;
struct MsgTopicResource;

enum TopicRecoveryMode : int32
{
    NORMAL_RECOVERY = 0,
    MRM_QUICK_RECOVERY = 1,
    MRM_LONG_RECOVERY = 2,
};

struct SubscriptionRecord
{
    bool used = false;
    bool subscribeReady = false;
    ResourceName topicNameTxt{};
    ApplicationID publisherIdTxt{}; // empty: no publisher
    int32 publisherInstId = -1;
    in_addr_t publisherIpAddr = 0;   // network order
    int32 publisherSiteId = 0;       // ApplicationSite
    ResourceName subscriberThreadTxt{};
    MsgTopicResource* topicResPtr = nullptr;
    MessagingTopic* subscriberTopicPtr = nullptr;

    int32 lastMsgBufIdx = -1;
    uint64 lastAcptMsgSeq = 0;
    uint64 highestMsgSeqRcvd = 0;
    uint64 lastMsgSeqAcked = 0;
    uint64 endRecoverySeq = 0; // 0 until learnt
    uint64 lastTailLostRecoverySeq = 0;
    uint64 initialMsgSeqNum = 0;

    int64 lastAckSentNs = 0;
    int64 lastMsgRcvdNs = 0;
    int64 lastMsgAcptNs = 0;
    int64 lastRecoverySentNs = 0;
    int64 lastTailLostRecoverySentNs = 0;
    int64 lastTailLostRecoveryRcvdNs = 0;
    int64 lastTailLostQueryNs = 0;
    int64 lastTopicSubRqsNs = 0;
    // The subscription's publisher itself (its data, heartbeat or answer)
    // last heard: a publisher presumed gone after a silence may answer again.
    int64 lastPubHeardNs = 0;
    // Its data or heartbeat last heard on the topic's data channel: a
    // subscriber that hears only its answers hears none of what it resends.
    int64 lastPubDataNs = 0;

    bool onRecovery = false;
    bool onLeavePubTopic = false;
    bool subRqsPending = false;
    bool pubAckSent = false;
    int32 extraRetryCnt = 0;
    uint32 recoveryRqsId = 0; // 0: none
    uint32 tlQueryRqsId = 0;  // 0: none
    uint8 pubRecoverySessId = 0;
    uint32 mrmRqsId = 0;
    int32 mrmPartitionId = -1;
    int32 mrmInstId = 0;
    TopicRecoveryMode recoveryMode = NORMAL_RECOVERY;
    uint32 mrmSessionId = 0;
    MslChannelRecord* chnRecPtr = nullptr;
    int64 lastMrmHeartbeatNs = 0;
    // The timer period of the last long-recovery report (no report twice
    // in one period).
    int64 lastMrmReportPeriod = 0;

    // How a gap is filled, and how it ends. A recovery runs while onRecovery
    // is set: asked of the publisher (recoveryRqsId the request out), of a
    // peer that offered the tail (recoveryPeerAppId, tlQueryRqsId the query
    // that found it) or of a recovery instance (recoveryMode). It ends when
    // the number it waits for is taken, or it is given up: a stall (nothing
    // taken for a request's wait, judged only over what the data socket was
    // read up to) restarts it from stallSeq at most a few times, counted in
    // stallCnt since stallSinceNs; askedSeq/askedCnt count the requests
    // sent from one number. A gap given up is reported once (gapReported,
    // until something is taken past it) and then passed, bounded: with
    // passUpTo, by the next whole message numbered up to passUpTo + 1 (a
    // later one leaves a new gap at passUpTo); with heldPastGapSinceNs, by
    // what is held past it once its publisher stayed quiet since then. A
    // publisher that refused with nothing to offer up to refusedUpTo is not
    // asked again by its heartbeats until they announce more.
    int32 busyRetryCnt = 0; // busy or in-progress answers asked again
    uint64 recoveryPeerAppId = 0; // application id as a number; 0: the publisher
    int32 recoveryPeerInstId = 0;
    uint64 stallSeq = 0;
    int32 stallCnt = 0;
    int64 stallSinceNs = 0;
    uint64 askedSeq = 0;
    int32 askedCnt = 0;
    bool gapReported = false;
    uint64 passUpTo = 0;           // 0: no pass
    int64 heldPastGapSinceNs = 0;  // 0: nothing waits
    uint64 refusedUpTo = 0;        // 0: no refusal stands

    // The publisher adopted (application id as a number, 0: none). Once
    // the subscription left one for another (switched), while the followed
    // one is the recorded publisher only its records are taken; before, as
    // any subscriber, it takes what comes in sequence.
    uint64 followAppId = 0;
    int32 followInstId = -1;
    bool switched = false;
    bool follows(uint64 appIdKey, int32 instId) const { return followAppId == appIdKey && followInstId == instId; }

    // The instances this subscription left for another publisher: none of
    // their datagrams is taken, nor makes it follow one of them back, until
    // that instance publishes the topic anew (its own handshake). They are
    // instances of one application: a few slots, the longest left given up
    // when a new one needs room.
    class LeftPublishers
    {
    public:
        static constexpr int32 MAX = 8;
        bool has(uint64 appIdKey, int32 instId) const
        {
            for (int32 i = 0; i < m_count; ++i)
                if (m_slots[i].appId == appIdKey && m_slots[i].instId == instId)
                    return true;
            return false;
        }
        void add(uint64 appIdKey, int32 instId)
        {
            if (appIdKey == 0 || has(appIdKey, instId))
                return;
            if (m_count == MAX)
                remove(m_slots[0].appId, m_slots[0].instId);
            m_slots[m_count++] = Slot{appIdKey, instId};
        }
        // Whether it was there.
        bool remove(uint64 appIdKey, int32 instId)
        {
            for (int32 i = 0; i < m_count; ++i)
                if (m_slots[i].appId == appIdKey && m_slots[i].instId == instId)
                {
                    for (int32 k = i + 1; k < m_count; ++k)
                        m_slots[k - 1] = m_slots[k];
                    --m_count;
                    return true;
                }
            return false;
        }
        void clear() { m_count = 0; }
        int32 size() const { return m_count; }

    private:
        struct Slot
        {
            uint64 appId;
            int32 instId;
        };
        Slot m_slots[MAX]{};
        int32 m_count = 0;
    };
    LeftPublishers left;
    // The handshake with the publisher gave the number the stream goes on
    // from: a subscription that skips late-join recovery skips only what
    // came before it.
    bool startKnown = false;

    // Back to a free slot, as the service finds it before filling it.
    void clear() { *this = SubscriptionRecord{}; }
};
