// MessagingService: a subscription whose publisher went quiet follows the
// one that publishes the topic now. After a switch of an active instance
// the new publisher (a standby that had the topic's records) confirms its
// topic, or its data comes, while the subscription still records the old
// one and asks its peers for what it lacks; the new publisher holds those
// numbers in its history, so they are asked of it, and the subscription
// neither waits on the old one nor gives the gap up.
#include "FendralCore/messaging/MessagingService.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/runtime/FwLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

void MessagingService::tellPublisherEvent(SubscriptionRecord& sub, FwEventID id, int32 reason)
{
    EventParam p{};
    p.paramInt32 = reason;
    std::memcpy(p.resNameTxt, sub.topicNameTxt, sizeof(ResourceName));
    std::memcpy(p.appIdTxt, sub.publisherIdTxt, sizeof(ApplicationID));
    p.paramInt64 = sub.publisherInstId;
    p.resPtr = sub.topicResPtr;
    sub.subscriberTopicPtr->sendTopicEventMsg(id, p);
}

bool MessagingService::followsOtherPublisher(const SubscriptionRecord& sub, const char* senderAppIdTxt,
                                             int32 senderInstId) const
{
    const MsgTopicResource& res = *sub.topicResPtr;
    if (res.mrmTopic || res.recoveryRqsTopic || sub.subscriberTopicPtr == nullptr || sub.publisherIdTxt[0] == '\0')
        return false;
    const uint64 recorded = MslProtocol::appIdKey(sub.publisherIdTxt);
    const uint64 sender = MslProtocol::appIdKey(senderAppIdTxt);
    // (An instance it left is refused before this is asked.)
    if (recorded == sender && sub.publisherInstId == senderInstId)
        return false;
    // The recorded one is leaving, or is asked after because it went
    // silent: a query or recovery runs for it then, and it is not heard.
    // A replication topic is published by the active instance only: another
    // instance of its application publishing it has taken over (a standby
    // switched), whether or not the old one's silence was noticed yet.
    const bool replicated = res.replicated();
    return sub.onLeavePubTopic || !publisherHeard(sub) || (replicated && recorded == sender);
}

void MessagingService::takeOnlyRecordsOf(SubscriptionRecord& sub, const char* appIdTxt, int32 instId, uint64 lastSeq)
{
    // An instance's topics and the recovery-request topics have senders of
    // their own kind.
    if (sub.topicResPtr->mrmTopic || sub.topicResPtr->recoveryRqsTopic || sub.subscriberTopicPtr == nullptr)
        return;
    const uint64 key = MslProtocol::appIdKey(appIdTxt);
    // The publisher followed until now: its late datagrams (delayed, or of
    // an instance that was stalled) never bring it back, nor do those of
    // any instance left before it.
    const bool recorded = sub.publisherIdTxt[0] != '\0';
    const uint64 oldKey = recorded ? MslProtocol::appIdKey(sub.publisherIdTxt) : sub.followAppId;
    const int32 oldInst = recorded ? sub.publisherInstId : sub.followInstId;
    if (oldKey != 0 && (oldKey != key || oldInst != instId))
    {
        sub.left.add(oldKey, oldInst);
        sub.switched = true;
    }
    // The old publisher's records held past a gap are not the new one's:
    // past its last they were never released, and at a number it passed
    // it holds none. What is lacked is asked of the new one instead.
    const uint32 dropped = sub.subscriberTopicPtr->dropHeldNotFrom(key, instId);
    if (dropped != 0)
        fwLog(LOG_LEVEL_NOTICE,
              "Topic [%.16s] drops [%u] records of its old publisher held past a gap. Last acpt seq# [%lu], %s.",
              sub.topicNameTxt, dropped, static_cast<unsigned long>(sub.lastAcptMsgSeq),
              lastSeq != 0 ? ("the new publisher's last seq# [" + std::to_string(lastSeq) + "]").c_str()
                           : "the new publisher's last seq# not yet known");
    sub.followAppId = key;
    sub.followInstId = instId;
    // What the old one announced is not to come: the new one tells its own.
    sub.highestMsgSeqRcvd = std::max(sub.lastAcptMsgSeq, lastSeq);
    sub.passUpTo = 0;
    sub.heldPastGapSinceNs = 0;
    sub.refusedUpTo = 0;
    sub.stallCnt = 0;
    sub.recoveryPeerAppId = 0;
}

void MessagingService::followNewPublisher(SubscriptionRecord& sub, const NewPublisher& pub)
{
    // A handshake tells no number: the new publisher's confirmation or data
    // will.
    const std::string upTo =
        pub.lastSeq != 0 ? ", up to seq# [" + std::to_string(pub.lastSeq) + "]" : " (its handshake)";
    fwLog(LOG_LEVEL_NOTICE,
          "Publisher [%s:%d] of topic [%.16s] has gone quiet and [%s:%d:%d] publishes it now%s. Last acpt seq# [%lu].",
          MslPeerText(sub.publisherIdTxt).c_str(), sub.publisherInstId, sub.topicNameTxt,
          MslPeerText(pub.appIdTxt, sizeof(ApplicationID)).c_str(), pub.instId, pub.siteId, upTo.c_str(),
          static_cast<unsigned long>(sub.lastAcptMsgSeq));
    tellPublisherEvent(sub, TOPIC_PUBLISHER_LEFT);
    // What was asked because the old one went quiet would only wait on
    // peers: the new publisher holds what they hold.
    dropTailLostQuery(sub);
    sub.onLeavePubTopic = false;
    sub.pubAckSent = false;
    sub.busyRetryCnt = 0;
    // A recovery instance's session goes on: it holds the numbers too.
    if (sub.recoveryMode == NORMAL_RECOVERY)
    {
        dropRecoveryRequest(sub);
        dropRetries(&sub);
        sub.onRecovery = false;
    }
    takeOnlyRecordsOf(sub, pub.appIdTxt, pub.instId, pub.lastSeq);
    std::memcpy(sub.publisherIdTxt, pub.appIdTxt, sizeof(ApplicationID) - 1);
    sub.publisherIdTxt[sizeof(ApplicationID) - 1] = '\0';
    sub.publisherInstId = pub.instId;
    sub.publisherSiteId = pub.siteId;
    sub.publisherIpAddr = pub.ipAddr;
    // Heard now: the quiet check counts from here, not from the old one.
    const int64 now = m_clock.monoNs();
    sub.lastPubHeardNs = now;
    sub.lastMsgRcvdNs = now;
    tellPublisherEvent(sub, TOPIC_PUBLISHER_JOINED);
    askPublisherForWhatIsLacked(sub);
}

void MessagingService::askPublisherForWhatIsLacked(SubscriptionRecord& sub)
{
    if (sub.onRecovery)
        return;
    if (sub.lastAcptMsgSeq >= sub.highestMsgSeqRcvd)
    {
        noteReplicationRecovered(sub);
        return;
    }
    noteReplicationGap(sub);
    // A request not sent leaves the gap to the next message or heartbeat.
    if (requestTopicMsgRecovery(sub, sub.lastAcptMsgSeq, false) != 0)
        fwLog(LOG_LEVEL_NOTICE, "Error [%d] requesting recovery of topic [%.16s] from its new publisher.",
              FrameworkErrno::m_fwErrno, sub.topicNameTxt);
}

bool MessagingService::refusedAfterFollow(const SubscriptionRecord& sub, const TopicMsgHeader& hdr) const
{
    if (!sub.switched || sub.followAppId == 0 || sub.publisherIdTxt[0] == '\0' || sub.topicResPtr->mrmTopic ||
        sub.topicResPtr->recoveryRqsTopic ||
        !sub.follows(MslProtocol::appIdKey(sub.publisherIdTxt), sub.publisherInstId))
        return false;
    const uint32 cmd = hdr.cmdType;
    if (cmd != TOPIC_MSG && cmd != TOPIC_HEARTBEAT && cmd != TAIL_LOST_RECOVERY_DATA_MSG)
        return false;
    return !sub.follows(MslProtocol::appIdKey(hdr.senderAppIdTxt), hdr.senderInstId);
}

void MessagingService::refuseOldPublisher(const SubscriptionRecord& sub, const TopicMsgHeader& hdr, PeerLogLimit& limit)
{
    m_topicStats.dataOfOldPublisher.add();
    // Whom it follows: the recorded publisher, else the one it followed last
    // (gone: its leave or a conflict cleared the record).
    char whom[sizeof(MslPeerText) + 48];
    if (sub.publisherIdTxt[0] != '\0')
        std::snprintf(whom, sizeof whom, "follows [%s:%d]", MslPeerText(sub.publisherIdTxt).c_str(),
                      sub.publisherInstId);
    else if (sub.followAppId != 0)
    {
        ApplicationID id{};
        std::memcpy(id, &sub.followAppId, sizeof(sub.followAppId));
        std::snprintf(whom, sizeof whom, "followed [%s:%d], gone", MslPeerText(id).c_str(), sub.followInstId);
    }
    else
        std::snprintf(whom, sizeof whom, "has no publisher");
    peerLog(limit, LOG_LEVEL_INFO, "Topic [%.16s] %s: [%s] seq# [%lu] of [%s:%d] is not taken.",
            sub.topicNameTxt, whom, MslProtocol::cmdName(hdr.cmdType), static_cast<unsigned long>(hdr.seqNum),
            MslPeerText(hdr.senderAppIdTxt).c_str(), hdr.senderInstId);
}
