// MessagingService: recovery from MRM instances, the subscriber's side.
// Finding the partition of a topic, choosing an instance with the
// partition's bitmap and the local and cross-site lists, the request on this
// instance's recovery-request topic, the answer and the recovered data on
// the instance's MRM topic, the end of a session, time-outs and repeats,
// the instances' heartbeats, and joining the MRM channels only while a
// request or a session needs them. On an MRM instance the service also
// answers partition enquiries for the topics it carries.
//
// Everything read from an instance is checked before use: record sizes
// against the MRM data length, the embedded message against its own
// length, names and partition and instance numbers against the configured
// ranges. What does not pass is dropped with a line through the channel's
// limiter. Pauses (the join lead time, the pause before a repeat) are
// deadlines the loop serves.
#include "FendralCore/messaging/MessagingService.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/runtime/FwLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
// Converts the millisecond settings into the nanosecond units of the monotonic clock used for
// every deadline here; for example, an rqsTimeoutMs of 500 becomes 500,000,000 ns.
constexpr int64 NS_PER_MS = 1000000;

// Zero-fills the output before copying, then copies at most one byte less than a ResourceName
// holds and stops at the first NUL. The result is therefore always terminated, even when the
// 17-byte wire field carries no terminator.
void wireName(const char (&field)[17], ResourceName& out)
{
    std::memset(out, 0, sizeof(ResourceName));
    std::memcpy(out, field, strnlen(field, sizeof(ResourceName) - 1));
}

// Both m_mrmRecoveryMap and m_normalRecoveryMap are keyed with this. Inserts, lookups and removals
// must build their keys from the same topic name for the entries to match.
UInt128 nameKey(const ResourceName& name)
{
    return UInt128(name, true);
}

// Decimal digits in [begin, end), at least one and at most 4: -1 otherwise.
int32 smallNumber(const char* begin, const char* end)
{
    // The cap of four digits keeps v below 10000, so the sum cannot overflow. An empty range is
    // rejected. For example, "12" gives 12, while "", "12a" and "12345" each give -1.
    if (begin >= end || end - begin > 4)
        return -1;
    int32 v = 0;
    for (const char* c = begin; c < end; ++c)
    {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (*c - '0');
    }
    return v;
}
} // namespace

// ---- names and choices ----

int32 MessagingService::getPartitionIdFromMrmTopic(const char* mrmBaseName, const char* topicNameTxt, int32& instId,
                                                   bool& localMrmTopic)
{
    // Both outputs are set before any check, so every early return leaves instId at -1 and
    // localMrmTopic true. The expected shape is base, partition digits, ':', instance digits, then
    // 'L' or 'C'. With base "MRM", the name "MRM3:12L" gives 3 with instance 12 and local.
    // "MRM3:2C" gives 3 with instance 2 and cross-site. "MRM3:" gives 3 with instance -1.
    instId = -1;
    localMrmTopic = true;
    const size_t baseLen = strnlen(mrmBaseName, sizeof(ApplicationID) - 1);
    const size_t len = strnlen(topicNameTxt, sizeof(ResourceName) - 1);
    // An empty base, a name no longer than the base, or a different prefix returns -1 before any
    // digits are read.
    if (baseLen == 0 || len <= baseLen || std::strncmp(topicNameTxt, mrmBaseName, baseLen) != 0)
        return -1;
    const char* begin = topicNameTxt + baseLen;
    const char* end = topicNameTxt + len;
    const char* colon = std::find(begin, end, ':');
    if (colon == end)
        return -1;
    const int32 partition = smallNumber(begin, colon);
    if (partition < 0)
        return -1;
    // 'L' is searched for first. 'C' is tried only when there is no 'L', and only a found 'C'
    // marks the topic cross-site. A name with neither letter still returns its partition, with
    // instance -1.
    const char* letter = std::find(colon + 1, end, 'L');
    if (letter == end)
    {
        letter = std::find(colon + 1, end, 'C');
        if (letter != end)
            localMrmTopic = false;
    }
    // Digits before the letter that do not parse leave instId at -1 while the partition is still
    // returned. Callers therefore check both numbers.
    if (letter != end)
        instId = smallNumber(colon + 1, letter);
    return partition;
}

bool MessagingService::mrmConfigured() const
{
    // All four conditions must hold together. A null channel table, or a request channel that is
    // not open, makes MRM count as unconfigured even when partitions and instances are set.
    return m_gblData.m_numMrmPartition > 0 && m_gblData.m_numMrmInst > 0 && m_gblData.m_mrmBaseName[0] != '\0' &&
           m_channelTable != nullptr && m_channelTable->special(MSL_MRM_REQUEST_CHANNEL).isOpen();
}

bool MessagingService::mrmInstanceRunning(const SubscriptionRecord& sub)
{
    if (!mrmConfigured())
        return false;
    // The configured counts are clamped to the array bounds used by mrmTopicSubscription, so the
    // scan never indexes past the name lists.
    const int32 partitions = std::min<int32>(m_gblData.m_numMrmPartition, GlobalData::MRM_MAX_PARTITION);
    const int32 instances = std::min<int32>(m_gblData.m_numMrmInst, GlobalData::MRM_MAX_INSTANCE);
    // A known partition limits the scan to that single row. An unknown partition scans every
    // configured partition, because the enquiry that would name the partition has not been
    // answered yet.
    const bool known = sub.mrmPartitionId >= 0 && sub.mrmPartitionId < partitions;
    const bool cross = mrmCrossSiteAllowed(sub);
    for (int32 p = known ? sub.mrmPartitionId : 0; p < (known ? sub.mrmPartitionId + 1 : partitions); ++p)
        for (int32 i = 0; i < instances; ++i)
            for (const bool local : {true, false})
            {
                // The cross-site list is looked at only when this topic may recover across sites.
                if (!local && !cross)
                    continue;
                const SubscriptionRecord* mrmSub = mrmTopicSubscription(p, i, local);
                // A non-empty publisher ID on the instance's topic subscription is what counts as
                // running. checkMrmSubscription clears that ID on a missed heartbeat, and
                // handleOutstandingMrmRqs clears it on a second silence.
                if (mrmSub != nullptr && mrmSub->publisherIdTxt[0] != '\0')
                    return true;
            }
    return false;
}

bool MessagingService::mrmCrossSiteAllowed(const SubscriptionRecord& sub) const
{
    // The global setting and the topic's registration flag must both be set. A subscription
    // without a topic resource never recovers across sites.
    return m_settings.mrmCrossSiteRecovery && sub.topicResPtr != nullptr &&
           sub.topicResPtr->regParam.allowMrmCrossSiteRecovery;
}

bool MessagingService::mrmActive() const
{
    // True while any request awaits its answer, any session sits in m_mrmRecoveryMap, or any
    // request waits in the deferred queue. The channels stay joined and recovered data is accepted
    // only while this holds.
    return !m_pendingMrmRqs.empty() || !m_mrmRecoveryMap->empty() || !m_mrmDeferred.empty();
}

int32 MessagingService::nextMrmInstance(int32 instId) const
{
    // With no instances configured the answer is 0.
    const int32 n = m_gblData.m_numMrmInst;
    if (n <= 0)
        return 0;
    // Round robin from the given instance; -1 yields 0. When this process is itself an MRM
    // application with more than one instance, its own number is stepped over. For example, with
    // three instances and own number 1: from 0 the next is 2, and from 2 it is 0. With two
    // instances and own number 1, from 0 the next is 0 again, which callers detect as the same
    // instance.
    int32 next = (instId + 1) % n;
    if (m_gblData.m_mrmApplication && next == m_appInstId && n > 1)
        next = (next + 1) % n;
    return next;
}

SubscriptionRecord* MessagingService::mrmTopicSubscription(int32 partitionId, int32 instId, bool local)
{
    // Bounds are the array maxima, not the configured counts. Callers that need the configured
    // ranges check them themselves.
    if (partitionId < 0 || partitionId >= GlobalData::MRM_MAX_PARTITION || instId < 0 ||
        instId >= GlobalData::MRM_MAX_INSTANCE)
        return nullptr;
    const ResourceName& name = local ? m_gblData.m_mrmLocalTopicNameList[partitionId][instId]
                                     : m_gblData.m_mrmCrossSiteTopicNameList[partitionId][instId];
    // An empty slot in the name list means no such instance topic is configured.
    if (name[0] == '\0')
        return nullptr;
    SubscriptionRecord* sub = findSubscription(name);
    // A found subscription counts only if it has a subscriber topic; otherwise the instance is
    // treated as absent.
    return sub != nullptr && sub->subscriberTopicPtr != nullptr ? sub : nullptr;
}

bool MessagingService::mrmPartitionAppId(int32 partitionId, ApplicationID& out) const
{
    char text[32] = {};
    // The ID is at most eight characters of the base name followed by the decimal partition. For
    // example, base "MRMX" and partition 7 give "MRMX7".
    const int n = std::snprintf(text, sizeof(text), "%.8s%d", m_gblData.m_mrmBaseName, partitionId);
    // snprintf returns the full length the text needs. A length that would not fit with a
    // terminator, or a failed format, is refused rather than cut short.
    if (n <= 0 || static_cast<size_t>(n) > sizeof(ApplicationID) - 1)
        return false;
    std::memset(out, 0, sizeof(ApplicationID));
    std::memcpy(out, text, static_cast<size_t>(n));
    return true;
}

// ---- the channels ----

void MessagingService::joinMrmChannels(const SubscriptionRecord& sub)
{
    // Idempotent: the flag is set once and reset only by leaveMrmChannelsWhenIdle.
    if (m_mrmChannelsJoined)
        return;
    MslChannelTable& t = *m_channelTable;
    // A failed join is only logged. The flag below is still set, so no further join is attempted
    // until the channels have been left.
    if (t.joinData(&t.special(MSL_MRM_LOCAL_CHANNEL)) != 0)
        fwLog(LOG_LEVEL_ERROR, "Error [%d] joining the MRM local data channel.", FrameworkErrno::m_fwErrno);
    // The cross-site channel is joined only if the subscription that caused the join allows
    // cross-site recovery and the channel is open. The flag records this so that leaving touches
    // only what was joined.
    m_mrmCrossSiteJoined = mrmCrossSiteAllowed(sub) && t.special(MSL_MRM_CROSS_SITE_CHANNEL).isOpen();
    if (m_mrmCrossSiteJoined && t.joinData(&t.special(MSL_MRM_CROSS_SITE_CHANNEL)) != 0)
        fwLog(LOG_LEVEL_ERROR, "Error [%d] joining the MRM cross-site data channel.", FrameworkErrno::m_fwErrno);
    m_mrmChannelsJoined = true;
}

void MessagingService::leaveMrmChannelsWhenIdle()
{
    // Nothing is left while any request, session or deferred request remains, because an answer or
    // recovered data may still arrive on these channels.
    if (!m_mrmChannelsJoined || mrmActive())
        return;
    MslChannelTable& t = *m_channelTable;
    t.leaveData(&t.special(MSL_MRM_LOCAL_CHANNEL), false);
    if (m_mrmCrossSiteJoined)
        t.leaveData(&t.special(MSL_MRM_CROSS_SITE_CHANNEL), false);
    // With both flags cleared, the next sendMrmRecoveryRqs joins again and waits the join lead
    // time before sending.
    m_mrmChannelsJoined = false;
    m_mrmCrossSiteJoined = false;
}

void MessagingService::deferMrmRqs(SubscriptionRecord& sub, int32 partitionId, int32 instId, TopicRecoveryMode mode,
                                   bool resent, int32 endingInstId, int32 firstInstId, int64 dueNs, int32 waits)
{
    // The queued entry also keeps mrmActive true, so the channels stay joined until serveDueMrmRqs
    // takes it.
    m_mrmDeferred.push_back(
        DeferredMrmRqs{&sub, partitionId, instId, mode, resent, endingInstId, firstInstId, dueNs, waits});
}

void MessagingService::serveDueMrmRqs(int64 nowNs)
{
    // The loop walks by index because it erases entries and may append new ones while running. The
    // index advances only past entries that are not yet due.
    for (size_t i = 0; i < m_mrmDeferred.size();)
    {
        if (m_mrmDeferred[i].dueNs > nowNs)
        {
            ++i;
            continue;
        }
        // The entry is copied before erase, since erasing invalidates references into the vector.
        const DeferredMrmRqs d = m_mrmDeferred[i];
        m_mrmDeferred.erase(m_mrmDeferred.begin() + static_cast<std::ptrdiff_t>(i));
        SubscriptionRecord& sub = *d.sub;
        // A subscription that was closed, finished recovering another way, or lost its topic while
        // waiting is dropped without a request.
        if (!sub.used || !sub.onRecovery || sub.subscriberTopicPtr == nullptr)
            continue;
        // A recovery-request topic still in its handshake (a gap found at
        // start-up) is waited for, as long as its handshake may take.
        const TopicRecord* reco = m_recovTopicRecPtr;
        // Each wait adds one rqsTimeoutMs. Re-deferring stops once waits exceeds resendThold + 1.
        // After that the request is sent anyway, and sendOnRecoveryTopic decides whether the topic
        // can carry it.
        if (reco != nullptr && !reco->publishReady.load(std::memory_order_acquire) &&
            d.waits <= m_settings.resendThold + 1)
        {
            deferMrmRqs(sub, d.partitionId, d.instId, d.mode, d.resent, d.endingInstId, d.firstInstId,
                        nowNs + static_cast<int64>(m_settings.rqsTimeoutMs) * NS_PER_MS, d.waits + 1);
            continue;
        }
        // The subscription's current lastAcptMsgSeq is used, not the one held when the request was
        // deferred. Data accepted during the wait therefore shortens what is asked for.
        if (sendMrmRecoveryRqs(d.partitionId, d.instId, d.mode, sub, sub.lastAcptMsgSeq, nowNs, d.resent,
                               d.endingInstId, d.firstInstId) != 0)
            mrmFallBack(sub);
    }
    // After the queue is drained, nothing may remain to hold the channels.
    leaveMrmChannelsWhenIdle();
}

// ---- the partition ----

int32 MessagingService::requestMrmRecovery(SubscriptionRecord& sub, TopicRecoveryMode mode, int32 reason)
{
    // Instances configured by name of which none runs would only cost an
    // enquiry's time-outs before the same fall-back.
    if (!mrmConfigured() || !mrmInstanceRunning(sub))
    {
        // chk reports whether recoverWithoutMrm left the subscription in a state where the
        // process-wide end-of-recovery check must run.
        bool chk = false;
        const int32 r = recoverWithoutMrm(sub, reason, chk);
        if (chk)
            checkEndRecoveryMode();
        return r;
    }
    // An unknown or out-of-range partition is asked for first. The answer only stores the
    // partition; recovery starts at the next trigger, except in the late-join case handled in
    // processMrmPartitionEnqRsp.
    if (sub.mrmPartitionId < 0 || sub.mrmPartitionId >= m_gblData.m_numMrmPartition)
        return enquireMrmPartition(sub, reason);
    // The last instance used is tried first if it is still in range; otherwise instance 0.
    const int32 start = sub.mrmInstId >= 0 && sub.mrmInstId < m_gblData.m_numMrmInst ? sub.mrmInstId : 0;
    // An ending instance of -1 lets the walk cover every instance of the partition once.
    return sendMrmRecoveryRqs(sub.mrmPartitionId, start, mode, sub, sub.lastAcptMsgSeq, m_clock.monoNs(), false, -1);
}

void MessagingService::startLateJoinRecovery(SubscriptionRecord& sub)
{
    // Topics registered to skip late-join recovery ask nothing of anyone.
    if (sub.topicResPtr->regParam.skipLateJoinRecovery)
        return;
    if (mrmConfigured())
    {
        if (sub.mrmPartitionId < 0 || sub.mrmPartitionId >= m_gblData.m_numMrmPartition)
        {
            // Asked as a late join (reason 0): the answer goes on with it.
            if (enquireMrmPartition(sub, 0) != 0)
                fwLog(LOG_LEVEL_NOTICE, "Error [%d] enquiring MRM partition number for topic [%.16s].",
                      FrameworkErrno::m_fwErrno, sub.topicNameTxt);
            return;
        }
        const int32 start = sub.mrmInstId >= 0 && sub.mrmInstId < m_gblData.m_numMrmInst ? sub.mrmInstId : 0;
        // A return of 0 also covers the case where the request was only deferred while the
        // channels are joined.
        if (sendMrmRecoveryRqs(sub.mrmPartitionId, start, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, m_clock.monoNs(),
                               false, -1) == 0)
            return;
        // Only the absence of any instance falls through to the peers. Any other error is logged
        // and ends the attempt here.
        if (FrameworkErrno::m_fwErrno != MRM_NOT_AVAILABLE)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "Error [%d] requesting MRM recovery on topic [%.16s] while the publisher is not available. Last "
                  "received seq# [%lu].",
                  FrameworkErrno::m_fwErrno, sub.topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq));
            return;
        }
    }
    // Without an instance only a process starting from a recovery, which has
    // received nothing yet, asks its peers.
    const int32 mode = static_cast<int32>(m_gblData.m_appMode.load());
    // Peers are asked only in recovery mode and only if nothing has yet been received on the topic
    // (lastMsgRcvdNs still 0).
    if (mode != RECOVERY_MODE || sub.lastMsgRcvdNs != 0)
        return;
    fwLog(LOG_LEVEL_NOTICE, "No MRM available for topic [%.16s] in application mode [%d], attempt tail lost recovery.",
          sub.topicNameTxt, mode);
    if (queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, true) != 0)
        fwLog(LOG_LEVEL_NOTICE, "Error [%d] querying the tail lost of topic [%.16s].", FrameworkErrno::m_fwErrno,
              sub.topicNameTxt);
}

int32 MessagingService::enquireMrmPartition(SubscriptionRecord& sub, int32 reason)
{
    // At most one enquiry per subscription is outstanding. A second call while one is pending
    // returns success without sending.
    for (const auto& [id, p] : m_pendingRqs)
        if (p.rqs.hdr.cmdType == MRM_PARTITION_ENQ_RQS && p.subRecPtr == &sub)
            return 0;
    fwLog(LOG_LEVEL_WARNING, "Query MRM partition for topic [%.16s].", sub.topicNameTxt);
    MslMsgRqs& r = composeRequest(MRM_PARTITION_ENQ_RQS, sub.topicNameTxt, 0);
    // The reason travels in the request. processMrmPartitionEnqRsp reads it back (0 means late
    // join), and so does processPendingMrmPartitionEnquiry when no answer comes.
    r.reasonCode = reason;
    PendingRqsRecord pending;
    pending.subRecPtr = &sub;
    return sendPendingRequest(r, pending);
}

int32 MessagingService::processMrmPartitionEnqRqs(int32 len, const sockaddr_in& from)
{
    (void)from;
    // A null result means the size check failed and has already been logged.
    const MslMsgRqs* rp = checkedRequest(len, "Invalid MRM partition enquiry request message size [%d] received, "
                                              "expect [%lu]. Discard and continue.");
    if (rp == nullptr)
        return 0;
    const MslMsgRqs r = *rp;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    SubscriptionRecord* sub = findSubscription(name);
    // Only an instance that subscribes to the topic and has its own partition number
    // (m_mrmPartitionId not negative) answers. Otherwise the enquirer's request runs out and it
    // falls back.
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr || m_mrmPartitionId < 0)
        return 0;
    peerLog(m_rcLogLimit, LOG_LEVEL_NOTICE, "Received MRM partition enquiry request on topic [%.16s] from [%s:%d].",
            name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId);
    MslMsgAck& a = composeAnswer(r, 0, 0, 0);
    // The answer carries this instance's own partition number, the one the enquirer will use for
    // all its requests on this topic.
    a.mrmPartitionId = m_mrmPartitionId;
    sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
    peerLog(m_rcLogLimit, LOG_LEVEL_NOTICE,
            "Sent MRM partition enquiry response with partition ID [%d] for topic [%.16s] to [%s:%d:%d].",
            m_mrmPartitionId, name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.rqsId);
    return 0;
}

int32 MessagingService::processMrmPartitionEnqRsp(PendingRqsRecord& pending, const sockaddr_in& from)
{
    (void)from;
    const MslMsgAck a = m_rcvMsg.ack;
    // The sender must be an MRM application, and the partition must fall inside both the
    // configured count and the array bound. An invalid answer leaves the pending enquiry in place,
    // so its time-out still leads to the fall-back.
    if (!isMrmAppId(a.hdr.senderAppIdTxt) || a.mrmPartitionId < 0 || a.mrmPartitionId >= m_gblData.m_numMrmPartition ||
        a.mrmPartitionId >= GlobalData::MRM_MAX_PARTITION)
    {
        peerLog(m_racLogLimit, LOG_LEVEL_WARNING,
                "Invalid MRM partition ID [%d] from [%s:%d] in MRM_PARTITION_ENQ_RSP on topic [%.16s]. Discard and "
                "continue.",
                a.mrmPartitionId, MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId,
                pending.rqs.topicNameTxt);
        return 0;
    }
    SubscriptionRecord* sub = pending.subRecPtr;
    // The reason is read before erasePendingRqs removes the request.
    const bool lateJoin = pending.rqs.reasonCode == 0;
    erasePendingRqs(pending.rqs.hdr.rqsId);
    // A subscription closed while the enquiry was out takes nothing from the answer.
    if (sub == nullptr || !sub->used)
        return 0;
    fwLog(LOG_LEVEL_NOTICE, "Received MRM_PARTITION_ENQ_RSP on topic [%.16s] from [%s:%d] with partition ID [%d].",
          sub->topicNameTxt, MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId, a.mrmPartitionId);
    // The next gap, time-out or idle check starts the recovery with it. A
    // subscription that joined without a publisher has none of those to
    // come: its late join goes on now.
    sub->mrmPartitionId = a.mrmPartitionId;
    // Only a late join on an ordinary topic still under no recovery, with no publisher, goes on at
    // once. Instance topics and recovery-request topics never start a late-join recovery here.
    if (lateJoin && !sub->onRecovery && sub->publisherIdTxt[0] == '\0' && sub->subscriberTopicPtr != nullptr &&
        !sub->topicResPtr->mrmTopic && !sub->topicResPtr->recoveryRqsTopic)
        startLateJoinRecovery(*sub);
    return 0;
}

int32 MessagingService::processPendingMrmPartitionEnquiry(PendingRqsRecord& done)
{
    // This is the path taken when an enquiry ends without a usable answer. The reason stored in
    // the request decides which fall-back follows.
    SubscriptionRecord* sub = done.subRecPtr;
    if (sub == nullptr || !sub->used)
        return 0;
    bool chk = false;
    const int32 r = recoverWithoutMrm(*sub, done.rqs.reasonCode, chk);
    if (chk)
        checkEndRecoveryMode();
    return r;
}

int32 MessagingService::recoverWithoutMrm(SubscriptionRecord& sub, int32 reason, bool& chkEndRecovMode)
{
    const int32 mode = static_cast<int32>(m_gblData.m_appMode.load());
    // Not under recovery: only late-join situations remain. In several of them the caller just
    // needs to run the process-wide end-of-recovery check.
    if (!sub.onRecovery)
    {
        // Out of recovery mode there is nothing to recover by other means.
        if (mode != RECOVERY_MODE)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No MRM available for topic [%.16s] but it is no longer under message recovery while the "
                  "application is in mode [%d]. Reason code for MRM partition enquiry [%d].",
                  sub.topicNameTxt, mode, reason);
            chkEndRecovMode = true;
            return 0;
        }
        // A present publisher delivers the topic's messages itself.
        if (sub.publisherIdTxt[0] != '\0')
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No MRM available for topic [%.16s] but the publisher [%s:%d] is present and it is no longer under "
                  "message recovery while the application is in mode [%d]. Reason code for MRM partition enquiry "
                  "[%d].",
                  sub.topicNameTxt, MslPeerText(sub.publisherIdTxt).c_str(), sub.publisherInstId, mode, reason);
            chkEndRecovMode = true;
            return 0;
        }
        DataValueType ignored = 0;
        // With no normal recovery request out and no normal recovery entry for the topic, peers
        // are asked for the tail. Otherwise that recovery carries on by itself.
        if (sub.recoveryRqsId == 0 && !m_normalRecoveryMap->getValueByKey(nameKey(sub.topicNameTxt), ignored, false))
        {
            fwLog(LOG_LEVEL_NOTICE, "No MRM available for topic [%.16s] in late join recovery, attempt tail lost query.",
                  sub.topicNameTxt);
            return queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, true);
        }
        fwLog(LOG_LEVEL_NOTICE,
              "No MRM available for topic [%.16s] but data recovery or tail lost recovery is in progress while the "
              "application is in mode [%d]. Reason code for MRM partition enquiry [%d].",
              sub.topicNameTxt, mode, reason);
        chkEndRecovMode = true;
        return 0;
    }
    // Only the log text differs between an MRM application and any other process.
    if (m_gblData.m_mrmApplication)
        fwLog(LOG_LEVEL_NOTICE,
              "No MRM available for topic [%.16s] while the MRM application is in mode [%d]. Reason code for MRM "
              "partition enquiry [%d].",
              sub.topicNameTxt, mode, reason);
    else
        fwLog(LOG_LEVEL_NOTICE,
              "No MRM available for topic [%.16s] while the application is in mode [%d]. Reason code for MRM "
              "partition enquiry [%d].",
              sub.topicNameTxt, mode, reason);
    // From here on the recovery is of the publisher's or peers' kind. Checks that look for MRM
    // recovery modes then leave the subscription alone.
    sub.recoveryMode = NORMAL_RECOVERY;
    // The reason selects the fall-back: gaps and time-outs go to the publisher when it can answer,
    // tail-lost failures go to peers again, 0 is a late join, and anything else simply ends
    // recovery.
    switch (reason)
    {
    case TRIGGERED_BY_NORM_RECOVERY_RQS_TIMEOUT:
    case TRIGGERED_BY_NORM_RECOVERY_RQS_FAILURE:
    case TRIGGERED_BY_MSG_LOST:
    case TRIGGERED_BY_RECOV_TIMEOUT:
        // The publisher is asked only if it is known, and either is not leaving or is still being
        // heard.
        if (sub.publisherIdTxt[0] != '\0' && (!sub.onLeavePubTopic || publisherHeard(sub)))
        {
            if (requestTopicMsgRecovery(sub, sub.lastAcptMsgSeq, true) != 0)
            {
                fwLog(LOG_LEVEL_NOTICE,
                      "No MRM available for topic [%.16s] and the recovery with the publisher failed [%d]. Send "
                      "UNRECOVERABLE_TOPIC_MSG_GAP to [%.16s].",
                      sub.topicNameTxt, FrameworkErrno::m_fwErrno, sub.subscriberThreadTxt);
                // When even the publisher refuses, the subscriber thread is told that the gap
                // cannot be recovered.
                reportUnrecoverableGap(sub, sub.lastAcptMsgSeq);
            }
            return 0;
        }
        fwLog(LOG_LEVEL_NOTICE,
              "No MRM available for topic [%.16s] in application mode [%d] and there is no publisher, attempt tail "
              "lost recovery.",
              sub.topicNameTxt, mode);
        return queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, true);
    case TRIGGERED_BY_TAIL_LOST_RQS_TIMEOUT:
    case TRIGGERED_BY_TAIL_LOST_RQS_FAILURE:
        fwLog(LOG_LEVEL_NOTICE, "No MRM available for topic [%.16s] in application mode [%d], attempt tail lost recovery.",
              sub.topicNameTxt, mode);
        return queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, true);
    // Late join: a normal recovery already under way is left to finish. Otherwise recovery ends
    // and the end check runs.
    case 0:
    {
        DataValueType ignored = 0;
        if (sub.recoveryRqsId != 0 || m_normalRecoveryMap->getValueByKey(nameKey(sub.topicNameTxt), ignored, false))
            return 0;
        sub.onRecovery = false;
        chkEndRecovMode = true;
        return 0;
    }
    // Any other reason ends recovery without asking for the end-of-recovery check.
    default:
        sub.onRecovery = false;
        return 0;
    }
}

// ---- requests ----

int32 MessagingService::sendOnRecoveryTopic(const char* record, int32 len, const char* appId, int32 instId)
{
    TopicRecord* rec = m_recovTopicRecPtr;
    // Without a ready recovery-request topic to publish on, the caller sees MRM_NOT_AVAILABLE, the
    // same code as having no instance at all.
    if (rec == nullptr || rec->publisherTopicPtr == nullptr || !rec->publishReady.load(std::memory_order_acquire))
        return fwFail(MRM_NOT_AVAILABLE, -1);
    uint64 seq = 0;
    // The record is addressed to one instance by application ID and instance number.
    if (rec->publisherTopicPtr->sendMessage(record, static_cast<uint32>(len), seq, 0, false, appId, instId, true) == 0)
        return 0;
    // The code is captured at once, before anything else can change it.
    const int32 code = FrameworkErrno::m_fwErrno;
    // Sent, whatever the window says of the instances' acknowledgements.
    if (code == MSL_FORCE_SENT || code == MSL_NO_DR_SITE_SUBSCRIBER || code == MSL_NO_MRM_SUBSCRIBER ||
        code == MSL_NO_DR_SITE_MRM_SUBSCRIBER)
        return 0;
    // The captured code is set again on the way out, so callers read the send's own error.
    return fwFail(code, -1);
}

int32 MessagingService::sendMrmRecoveryRqs(int32 partitionId, int32 startingInstId, TopicRecoveryMode mode,
                                           SubscriptionRecord& sub, uint64 lastRcvdSeq, int64 nowNs, bool resent,
                                           int32 endingInstId, int32 firstInstId)
{
    // The instance count is clamped to the array bound, and the walk below stays within it.
    const int32 n = std::min<int32>(m_gblData.m_numMrmInst, GlobalData::MRM_MAX_INSTANCE);
    // A bad partition fails with its own code and, unlike the lambda below, leaves the channels as
    // they are.
    if (partitionId < 0 || partitionId >= m_gblData.m_numMrmPartition || partitionId >= GlobalData::MRM_MAX_PARTITION)
        return fwFail(MRM_PARTITION_NUM_INVALID, -1);
    // Every "no instance" outcome logs, gives up the channels if nothing else needs them, and
    // returns MRM_NOT_AVAILABLE, which callers test for to move to another instance.
    auto fail = [&]() {
        fwLog(LOG_LEVEL_NOTICE, "No available MRM partition for recovery on topic [%.16s].", sub.topicNameTxt);
        leaveMrmChannelsWhenIdle();
        return fwFail(MRM_NOT_AVAILABLE, -1);
    };
    if (startingInstId < 0 || startingInstId >= n)
        return fail();
    // The first request only joins and defers. The subscription is marked under recovery with its
    // send time now, so stall timing starts at the deferral, and the deferred entry keeps
    // mrmActive true.
    if (!m_mrmChannelsJoined)
    {
        // The request goes out once the joins had their lead time.
        joinMrmChannels(sub);
        sub.onRecovery = true;
        sub.recoveryMode = mode;
        sub.lastRecoverySentNs = nowNs;
        deferMrmRqs(sub, partitionId, startingInstId, mode, resent, endingInstId, firstInstId,
                    nowNs + static_cast<int64>(m_settings.mcastJoinLeadMs) * NS_PER_MS);
        return 0;
    }
    // Bit i of the partition's bitmap allows instance i. For example, a mask of 0b101 allows
    // instances 0 and 2 only.
    const uint64 mask = m_settings.mrmInstBitmap[partitionId];
    const bool cross = mrmCrossSiteAllowed(sub);
    const SubscriptionRecord* startLocal = mrmTopicSubscription(partitionId, startingInstId, true);
    // The cross-site list comes first only when cross-site recovery is allowed, the starting
    // instance's local-list subscription exists, and its publisher is on another site. In every
    // other case the local list is tried first.
    const bool localFirst = !cross || startLocal == nullptr || startLocal->publisherSiteId == m_siteId;
    for (int32 list = 0; list < (cross ? 2 : 1); ++list)
    {
        const bool local = (list == 0) == localFirst;
        for (int32 k = 0; k < n; ++k)
        {
            // The walk starts at the starting instance and wraps. With four instances, start 2 and
            // ending 1, it tries 2, 3, 0 and stops before 1. An ending equal to the start never
            // stops it, because k < n never wraps back to the start. The same ending applies to
            // both lists.
            const int32 i = (startingInstId + k) % n;
            if (k > 0 && endingInstId >= 0 && i == endingInstId)
                break;
            // The starting instance itself may be one whose bit is clear.
            if (((mask >> i) & 1u) == 0)
                continue;
            SubscriptionRecord* mrmSub = mrmTopicSubscription(partitionId, i, local);
            // An instance with no publisher currently known is skipped.
            if (mrmSub == nullptr || mrmSub->publisherIdTxt[0] == '\0')
                continue;
            const bool sameSite = mrmSub->publisherSiteId == m_siteId;
            // The local list takes only same-site publishers and the cross-site list only
            // other-site ones. An instance topic whose publisher sits on the other side of that
            // split is skipped.
            if (sameSite != local)
                continue;
            // The instance topic's count restarts, as it does in mrmTopicGapToResend and
            // restartMrmTopicSessions. Its next record is then taken as a fresh start.
            mrmSub->lastAcptMsgSeq = 0;
            // 0 means "no request" in sub.mrmRqsId, so when the counter wraps to 0 it is stepped
            // once more.
            uint32 id = ++m_mrmRqsId;
            if (id == 0)
                id = ++m_mrmRqsId;
            PendingMrmRqsRecord rec;
            rec.mrmRqs.mrmCmd = MRM_TOPIC_RQS;
            rec.mrmRqs.mrmRqsId = id;
            std::memcpy(rec.mrmRqs.topicNameTxt, sub.topicNameTxt, sizeof(ResourceName));
            rec.mrmRqs.recoveryMode = mode;
            rec.mrmRqs.lastMsgTopicSeq = lastRcvdSeq;
            rec.sentNs = nowNs;
            rec.resent = resent;
            rec.mrmPartitionId = partitionId;
            rec.mrmInstId = i;
            // The first instance of a round is carried through every retry. On a first attempt it
            // is the instance actually chosen. Both round-completion checks compare against it.
            rec.firstInstId = firstInstId >= 0 ? firstInstId : i;
            rec.mrmSubRecPtr = mrmSub;
            rec.dataSubRecPtr = &sub;
            bool sent = true;
            // MSL_NO_SUBSCRIBER counts as sent, so such a request is kept and handled like any
            // other.
            if (sendOnRecoveryTopic(reinterpret_cast<const char*>(&rec.mrmRqs), sizeof(MrmRecoveryRqs),
                                    mrmSub->publisherIdTxt, mrmSub->publisherInstId) != 0 &&
                FrameworkErrno::m_fwErrno != MSL_NO_SUBSCRIBER)
            {
                sent = false;
                const int32 code = FrameworkErrno::m_fwErrno;
                fwLog(LOG_LEVEL_NOTICE, "Error [%d] sending MRM_TOPIC_RQS on topic [%.16s] to [%s:%d:%d].", code,
                      sub.topicNameTxt, MslPeerText(mrmSub->publisherIdTxt).c_str(), mrmSub->publisherInstId,
                      mrmSub->publisherSiteId);
                // Without a recovery-request topic to send on, the next
                // instance fares no better. A send that failed is a request
                // lost on the way: entered below, its time-out asks again.
                if (code == MRM_NOT_AVAILABLE || code == MSL_TOPIC_NOT_ACTIVE)
                    continue;
            }
            // From here on the request counts as made, whether it went out or not. The
            // subscription records the partition and instance that later answers and sessions must
            // match.
            m_topicStats.mrmRqsSent.add();
            sub.onRecovery = true;
            sub.recoveryMode = mode;
            sub.lastRecoverySentNs = nowNs;
            // The end target starts at the highest sequence received. An accepting answer from the
            // instance raises it to the instance's current sequence.
            sub.endRecoverySeq = sub.highestMsgSeqRcvd;
            sub.mrmPartitionId = partitionId;
            sub.mrmInstId = i;
            if (sent)
                fwLog(LOG_LEVEL_NOTICE,
                      "Sent MRM_TOPIC_RQS on topic [%.16s] to [%s:%d:%d]. Last rcvd seq# [%lu], recovery mode [%d], "
                      "request ID [%u]. The initial attempt was at MRM instance [%d].",
                      sub.topicNameTxt, MslPeerText(mrmSub->publisherIdTxt).c_str(), mrmSub->publisherInstId,
                      mrmSub->publisherSiteId, static_cast<unsigned long>(lastRcvdSeq), mode, id, startingInstId);
            else
                fwLog(LOG_LEVEL_NOTICE,
                      "MRM_TOPIC_RQS on topic [%.16s] to [%s:%d:%d] not sent; request ID [%u] is kept and asked again "
                      "at its time-out.",
                      sub.topicNameTxt, MslPeerText(mrmSub->publisherIdTxt).c_str(), mrmSub->publisherInstId,
                      mrmSub->publisherSiteId, id);
            // The entry is stored even when the send failed, so handleOutstandingMrmRqs treats it
            // as silent and asks again.
            m_pendingMrmRqs[id] = rec;
            sub.mrmRqsId = id;
            return 0;
        }
    }
    // Neither list had a usable instance.
    return fail();
}

// ---- what the instances send ----

int32 MessagingService::processMrmTopicMsg(SubscriptionRecord& mrmSub, const TopicMessage& msg,
                                           const sockaddr_in& from, const timespec& currTm, int64 nowNs,
                                           PeerLogLimit& limit)
{
    // Every record is counted here; the ones dropped below are counted again in their own counter.
    m_topicStats.mrmMessages.add();
    const TopicMrmMsg& m = msg.mrmMsg;
    const uint32 dataLen = m.dataLen; // checked against the body by the caller
    // A dropped record is counted, logged through the channel's limiter, and answered with 0, so
    // the caller goes on reading.
    auto drop = [&](const char* why) {
        m_topicStats.mrmMessagesDropped.add();
        peerLog(limit, LOG_LEVEL_WARNING, "Invalid MRM message on topic [%.16s] from [%s:%d]: %s. Discard and continue.",
                mrmSub.topicNameTxt, MslPeerText(m.hdr.senderAppIdTxt).c_str(), m.hdr.senderInstId, why);
        return 0;
    };
    int32 topicInst = -1;
    bool localTopic = true;
    const int32 topicPartition =
        getPartitionIdFromMrmTopic(m_gblData.m_mrmBaseName, mrmSub.topicNameTxt, topicInst, localTopic);
    // The subscription must itself be an instance topic, and its name must parse to a configured
    // partition and instance. Records on any other topic are dropped.
    if (!mrmSub.topicResPtr->mrmTopic || topicPartition < 0 || topicPartition >= m_gblData.m_numMrmPartition ||
        topicInst < 0 || topicInst >= m_gblData.m_numMrmInst)
        return drop("not the topic of a configured instance");
    // The instance's topic takes its records in order, keeps them in its
    // history and acknowledges them (MessagingTopic::processMrmMessage); a
    // gap is asked of the instance or restarts its sessions, so that a lost
    // record of a long session does not cost the whole session.
    MessagingTopic& topic = *mrmSub.subscriberTopicPtr;
    const uint64 before = mrmSub.lastAcptMsgSeq;
    const TopicDataMsg* embedded = nullptr;
    uint64 gap = 0;
    // The topic checks order and hands out the embedded data message only when its size fits. gap
    // receives the size of a detected gap.
    if (topic.processMrmMessage(msg, embedded, nowNs, gap) != 0)
    {
        const int32 code = FrameworkErrno::m_fwErrno;
        // A gap goes to processMessageGap. The recovery session ID is passed only when the record
        // is flagged as a resend; otherwise 0 is passed.
        if (code == MSL_MSG_GAP)
            return processMessageGap(mrmSub, gap, nowNs, MslProtocol::appIdKey(m.hdr.senderAppIdTxt),
                                     m.hdr.resendFlag != 0 ? m.pubRecoverySessId : 0);
        // MSL_INVALID_MSG_SIZE is not fatal here. The record may still have been taken, and the
        // sequence check below decides; embedded then stays null.
        if (code != MSL_INVALID_MSG_SIZE)
            return -1;
    }
    // Not taken: the subscription not ready yet, or a repeat.
    if (mrmSub.lastAcptMsgSeq == before)
        return 0;
    // Four bytes are needed to read the command word.
    if (dataLen < sizeof(uint32))
        return drop("too short for a command");
    // An empty recipient addresses everyone. A record for another process or instance is taken by
    // the topic but otherwise ignored.
    if (m.hdr.recipientAppIdTxt[0] != '\0' &&
        (MslProtocol::appIdKey(m.hdr.recipientAppIdTxt) != m_appId || m.hdr.recipientInstId != m_appInstId))
        return 0;
    uint32 cmd = 0;
    // The command is copied out rather than read in place, so the record's alignment does not
    // matter.
    std::memcpy(&cmd, m.mrmData, sizeof(cmd));
    // A fixed-size record, copied out whole when the data length is its size.
    auto fixedRecord = [&](auto& out) {
        if (dataLen != sizeof(out))
            return false;
        std::memcpy(&out, m.mrmData, sizeof(out));
        return true;
    };
    switch (cmd)
    {
    case MRM_TOPIC_RSP:
    {
        MrmRecoveryRsp rsp;
        return fixedRecord(rsp) ? processMrmRecoveryRsp(rsp, m.hdr, from) : drop("MRM_TOPIC_RSP of a wrong size");
    }
    case MRM_LONG_RECOVERY_MSG:
    {
        // The minimum is the MRM data header plus a topic header plus the fixed part of a data
        // body.
        if (dataLen < TopicWire::MRM_DATA_HEADER + TopicWire::HEADER_SIZE + TopicWire::DATA_BODY_FIXED)
            return drop("recovered message too short");
        // The topic hands out the embedded message only when its size is the
        // record's data length less the record's header.
        if (embedded == nullptr)
            return drop("embedded topic message size differs from the MRM data length");
        const auto& data = *reinterpret_cast<const MrmDataMsg*>(m.mrmData);
        // innerLen is the data length less the MRM data header, which is the size of the embedded
        // message that the topic has just checked.
        return processMrmRecoveredData(data, dataLen - TopicWire::MRM_DATA_HEADER, m.hdr, from, currTm, nowNs, limit);
    }
    case MRM_RECOVERY_FAILURE:
    {
        MrmFailureMsg f;
        return fixedRecord(f) ? processMrmFailure(f, m.hdr, limit) : drop("MRM_RECOVERY_FAILURE of a wrong size");
    }
    case MRM_TOPIC_RQS:
    case MRM_END_RECOVERY_NOTIFICATION:
    case MRM_QUICK_RECOVERY_MSG:
        // Not for a subscriber: quick data comes on the data channel.
        return 0;
    default:
        return drop("unknown MRM command");
    }
}

bool MessagingService::refuseUncarriedMrmRqs(const TopicMessage& msg, const ResourceName& name)
{
    const TopicMsgHeader& hdr = msg.hdr;
    // Only a topic message addressed to this very process and instance is considered; anything
    // else is left to the normal path.
    if (hdr.cmdType != TOPIC_MSG || MslProtocol::appIdKey(hdr.recipientAppIdTxt) != m_appId ||
        hdr.recipientInstId != m_appInstId)
        return false;
    const size_t len = strnlen(name, sizeof(ResourceName) - 1);
    const size_t post = std::strlen(RECOVERY_TOPIC_POSTFIX);
    // The topic name must end with RECOVERY_TOPIC_POSTFIX and be longer than it.
    if (len <= post || std::memcmp(name + len - post, RECOVERY_TOPIC_POSTFIX, post) != 0)
        return false;
    MrmRecoveryRqs rqs{};
    // Data too short for a request is not treated as one.
    if (msg.dataMsg.dataLen < sizeof(rqs))
        return false;
    std::memcpy(&rqs, msg.dataMsg.data, sizeof(rqs));
    if (rqs.mrmCmd != MRM_TOPIC_RQS)
        return false;
    m_topicStats.mrmRqsRefusedUncarried.add();
    MrmRecoveryRsp rsp{};
    rsp.mrmCmd = MRM_TOPIC_RSP;
    rsp.mrmRqsId = rqs.mrmRqsId;
    wireName(rqs.topicNameTxt, rsp.topicNameTxt);
    // The refusal carries MRM_NOT_AVAILABLE. In processMrmRecoveryRsp that code makes a first
    // refusal retry the same instance and a refusal of a resent request move on.
    rsp.status = -1;
    rsp.currentMsgSeq = 0;
    rsp.mrmSessionId = 1;
    rsp.errorCode = MRM_NOT_AVAILABLE;
    // Answered on the MRM topic of the requester's site.
    const bool local = hdr.senderSiteId == m_gblData.m_siteId;
    TopicRecord* own = findTopic(local ? m_gblData.m_thisMrmLocalTopicName : m_gblData.m_thisMrmCrossSiteTopicName);
    ApplicationID requester{};
    // One byte less than the field is copied into a zeroed buffer, so the requester's ID stays
    // terminated for the send and the log.
    std::memcpy(requester, hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
    // A failed send is only logged. The request still counts as handled and true is returned, so
    // it is not processed further.
    if (own == nullptr || own->publisherTopicPtr == nullptr ||
        own->publisherTopicPtr->sendMrmMessage(MRM_TOPIC_RSP, rsp.mrmSessionId, reinterpret_cast<const char*>(&rsp),
                                               static_cast<int32>(sizeof(rsp)), requester, hdr.senderInstId) != 0)
        peerLog(m_rcLogLimit, LOG_LEVEL_WARNING,
                "Error [%d] refusing MRM_TOPIC_RQS [%u] on topic [%.16s] from [%s:%d]: this instance does not serve "
                "its recovery-request topic [%.16s].",
                FrameworkErrno::m_fwErrno, rqs.mrmRqsId, rsp.topicNameTxt, MslPeerText(requester).c_str(),
                hdr.senderInstId, name);
    return true;
}

int32 MessagingService::processMrmRecoveryRsp(const MrmRecoveryRsp& rsp, const TopicMsgHeader& hdr,
                                              const sockaddr_in& from)
{
    (void)from;
    ResourceName name{};
    wireName(rsp.topicNameTxt, name);
    const int32 inst = hdr.senderInstId;
    // An out-of-range instance number is never stored as the subscription's instance.
    const bool instInRange = inst >= 0 && inst < m_gblData.m_numMrmInst;
    const uint32 id = rsp.mrmRqsId;
    auto it = m_pendingMrmRqs.find(id);
    if (it == m_pendingMrmRqs.end())
    {
        SubscriptionRecord* sub = findSubscription(name);
        if (sub == nullptr)
            return 0;
        if (sub->mrmRqsId == id)
            sub->mrmRqsId = 0;
        fwLog(LOG_LEVEL_NOTICE,
              "Received MRM_TOPIC_RSP on topic [%.16s] from [%s:%d] after the MRM_TOPIC_RQS [%u] has been removed from "
              "the pending request list. Response status [%d].",
              name, MslPeerText(hdr.senderAppIdTxt).c_str(), inst, id, rsp.status);
        if (rsp.status == 0 && instInRange && !(sub->onRecovery && sub->recoveryMode != NORMAL_RECOVERY))
            sub->mrmInstId = inst;
        return 0;
    }
    // The record is copied because finish and the refusal path erase it from the map.
    const PendingMrmRqsRecord req = it->second;
    SubscriptionRecord& sub = *req.dataSubRecPtr;
    // finish erases by ID, which does nothing if the entry is already gone. It clears the
    // subscription's reference only when it is still this request, then runs the end-of-recovery
    // check and may leave the channels.
    auto finish = [&]() {
        m_pendingMrmRqs.erase(id);
        if (sub.mrmRqsId == id)
            sub.mrmRqsId = 0;
        checkEndRecoveryMode();
        leaveMrmChannelsWhenIdle();
        return 0;
    };
    if (!sub.used || sub.subscriberTopicPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Subscription topic [%.16s] does not exist.", name);
        return finish();
    }
    // An answer whose sender differs from the asked instance is discarded, and the request with
    // it.
    if (inst != req.mrmInstId)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "MRM instance ID [%d] embedded in MRM_TOPIC_RSP is not the same as the ID [%d] maintained in the pending "
              "request record.Discard and continue.",
              inst, req.mrmInstId);
        return finish();
    }
    if (std::strncmp(name, req.mrmRqs.topicNameTxt, sizeof(ResourceName)) != 0)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Topic name [%.16s] embedded in MRM_TOPIC_RSP is not the same as [%.16s] in the MRM_TOPIC_RQS. Discard "
              "and continue.",
              name, req.mrmRqs.topicNameTxt);
        return finish();
    }
    fwLog(LOG_LEVEL_NOTICE,
          "Received MRM_TOPIC_RSP on topic [%.16s] from [%s:%d]. Status [%d]; request ID [%u], session ID [%u]; latest "
          "seq# at MRM [%lu].",
          name, MslPeerText(hdr.senderAppIdTxt).c_str(), inst, rsp.status, id, rsp.mrmSessionId,
          static_cast<unsigned long>(rsp.currentMsgSeq));
    // Recovery has already ended by other means, so the instance is told to end at once. The
    // request is still pending here, and notifyMrmEndRecovery finds it by the subscription's
    // request ID.
    if (!sub.onRecovery)
    {
        sub.mrmInstId = inst;
        notifyMrmEndRecovery(sub);
        return finish();
    }
    // Accepted with newer data: a session begins. Entering the subscription in m_mrmRecoveryMap is
    // what lets sessionSubscription take records from this instance with this session ID.
    if (rsp.status == 0 && rsp.currentMsgSeq != req.mrmRqs.lastMsgTopicSeq)
    {
        sub.endRecoverySeq = rsp.currentMsgSeq;
        sub.mrmInstId = inst;
        sub.mrmSessionId = rsp.mrmSessionId;
        m_mrmRecoveryMap->insert(nameKey(sub.topicNameTxt), reinterpret_cast<DataValueType>(&sub), true);
        return finish();
    }
    // Ending and falling back share the end-of-recovery check.
    auto end = [&]() {
        sub.onRecovery = false;
        checkEndRecoveryMode();
    };
    if (rsp.status == 0)
    {
        // Accepted, but the instance has nothing newer.
        notifyMrmEndRecovery(sub);
        // With no publisher, an instance current sequence no lower than the highest received and
        // no higher than the initial sequence means there was nothing to recover.
        if (sub.publisherIdTxt[0] == '\0' && sub.initialMsgSeqNum >= rsp.currentMsgSeq &&
            sub.highestMsgSeqRcvd <= rsp.currentMsgSeq)
        {
            end();
            return finish();
        }
        // A publisher that is leaving, or already absent, finishes its leave now that the instance
        // has nothing newer.
        if (sub.onLeavePubTopic || sub.publisherIdTxt[0] == '\0')
        {
            completePublisherLeave(sub);
            end();
        }
        else if (rsp.currentMsgSeq < sub.highestMsgSeqRcvd)
            mrmFallBack(sub);
        else
            end();
        return finish();
    }
    // Refused.
    m_pendingMrmRqs.erase(id);
    sub.mrmRqsId = 0;
    // A refusal of a request that was already resent, or one that says the instance lacks the
    // messages, moves on. Otherwise the same instance is asked once more.
    const bool moveOn = req.resent || rsp.errorCode == MRM_MSG_NOT_AVAILABLE;
    const int32 next = moveOn ? nextMrmInstance(inst) : inst;
    // The round is over when the next instance is the one it began with, or when nextMrmInstance
    // returns the same instance. For example, with three instances, first 0 and refusing instance
    // 2, the next is 0 and recovery stops here.
    if (moveOn && (next == req.firstInstId || next == inst))
    {
        fwLog(LOG_LEVEL_NOTICE,
              "[%s:%d] returned MRM_TOPIC_RSP on topic [%.16s] with return code [%d]. There is no other MRM instance "
              "to retry.",
              MslPeerText(hdr.senderAppIdTxt).c_str(), inst, name, rsp.errorCode);
        // Fall back only if data beyond what was asked for has been received since. Otherwise
        // recovery simply ends.
        if (sub.highestMsgSeqRcvd > req.mrmRqs.lastMsgTopicSeq)
            mrmFallBack(sub);
        else
            end();
        return finish();
    }
    if (moveOn)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "[%s:%d] returned MRM_TOPIC_RSP on topic [%.16s] with return code [%d]. Attempt to recover from the next "
              "MRM instance.",
              MslPeerText(hdr.senderAppIdTxt).c_str(), inst, name, rsp.errorCode);
        // The first instance is passed as the ending, so the walk stops before coming back round
        // to where the round began.
        if (sendMrmRecoveryRqs(req.mrmPartitionId, next, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq,
                               m_clock.monoNs(), true, req.firstInstId, req.firstInstId) != 0)
        {
            fwLog(LOG_LEVEL_NOTICE, "Error [%d] requesting recovery on topic [%.16s].", FrameworkErrno::m_fwErrno,
                  name);
            if (sub.highestMsgSeqRcvd > req.mrmRqs.lastMsgTopicSeq)
                mrmFallBack(sub);
            else
                end();
        }
        return finish();
    }
    fwLog(LOG_LEVEL_NOTICE,
          "[%s:%d] returned MRM_TOPIC_RSP on topic [%.16s] with return code [%d]. Retry attempt to recover from the "
          "same MRM instance.",
          MslPeerText(hdr.senderAppIdTxt).c_str(), inst, name, rsp.errorCode);
    // A short pause before the repeat, served by the loop.
    deferMrmRqs(sub, req.mrmPartitionId, inst, MRM_LONG_RECOVERY, true, req.firstInstId, req.firstInstId,
                m_clock.monoNs() + NS_PER_MS);
    return finish();
}

int32 MessagingService::processMrmRecoveredData(const MrmDataMsg& data, uint32 innerLen, const TopicMsgHeader& hdr,
                                                const sockaddr_in& from, const timespec& currTm, int64 nowNs,
                                                PeerLogLimit& limit)
{
    // With no request, session or deferred request, no recovered data is expected.
    if (!mrmActive())
        return 0;
    const TopicDataMsg& inner = data.recoveredMsg;
    const uint32 innerBody = inner.hdr.bodyLen;
    const uint32 innerData = inner.dataLen;
    // The embedded header must be a topic message of legal size whose body length equals its data
    // length plus the fixed part. A negative part number or a more flag above 1 is also rejected.
    if (inner.hdr.cmdType != TOPIC_MSG || innerData > TopicDataMsg::DATA_MAX ||
        innerBody != innerData + TopicWire::DATA_BODY_FIXED || inner.hdr.msgPartNum < 0 || inner.hdr.more > 1)
    {
        m_topicStats.mrmMessagesDropped.add();
        peerLog(limit, LOG_LEVEL_WARNING,
                "Invalid recovered message in MRM_LONG_RECOVERY_MSG from [%s:%d]. Discard and continue.",
                MslPeerText(hdr.senderAppIdTxt).c_str(), hdr.senderInstId);
        return 0;
    }
    ResourceName name{};
    // The data must belong to the session this subscription is in: same instance, same session ID,
    // under MRM recovery.
    SubscriptionRecord* subPtr = sessionSubscription(inner.topicNameTxt, hdr.senderInstId, data.mrmSessionId, name);
    if (subPtr == nullptr)
        return 0;
    SubscriptionRecord& sub = *subPtr;
    const MsgTopicResource& res = *sub.topicResPtr;
    // innerLen bytes have already been matched by the topic against the embedded message's size,
    // so the copy stays within what was received.
    std::memcpy(m_mrmInnerMsg.bytes, &inner, innerLen);
    uint64 gapSize = 0;
    MessagingTopic& topic = *sub.subscriberTopicPtr;
    // SRC_MRM marks the message as recovered, which the topic uses in deciding how to take it.
    const int32 r = topic.processMessage(m_mrmInnerMsg, from.sin_addr.s_addr, currTm, nowNs, m_currWoTm, gapSize,
                                         MessagingTopic::SRC_MRM, false);
    const int32 code = r != 0 ? FrameworkErrno::m_fwErrno : 0;
    if (r == 0)
    {
        // Messages held back during recovery are replayed only on ordinary topics; instance topics
        // and recovery-request topics are left out.
        if (!res.recoveryRqsTopic && !res.mrmTopic)
            topic.replayBufferedMsgInRecovery(&m_mrmInnerMsg, currTm, nowNs, false, false);
        // Once processing takes the subscription off recovery, the session is complete. The
        // instance is told, and the process-wide state is brought up to date.
        if (!sub.onRecovery)
        {
            completePublisherLeave(sub);
            fwLog(LOG_LEVEL_NOTICE, "MRM Long Recovery completed for topic [%.16s].", name);
            notifyMrmEndRecovery(sub);
            noteReplicationRecovered(sub);
            checkEndRecoveryMode();
            leaveMrmChannelsWhenIdle();
        }
        return 0;
    }
    // Anything but a gap is ignored here; the topic has already dealt with it.
    if (code != MSL_MSG_GAP)
        return 0;
    const int64 recovTimeoutNs = static_cast<int64>(m_settings.recovTimeoutMs) * NS_PER_MS;
    // Until something has been accepted, a gap within recovTimeoutMs of the request is tolerated.
    // With 2000 ms, a gap seen 1.5 s after the request is ignored.
    if (sub.lastMsgAcptNs == 0 && nowNs - sub.lastRecoverySentNs <= recovTimeoutNs)
        return 0;
    fwLog(LOG_LEVEL_NOTICE,
          "Detected recovered data message gap in MRM_LONG_RECOVERY_MSG on topic [%.16s]. Last accepted seq# [%lu]. "
          "Gap size [%lu]. Re-initiate MRM_LONG_RECOVERY.",
          name, static_cast<unsigned long>(sub.lastAcptMsgSeq), static_cast<unsigned long>(gapSize));
    // The session restarts on the same instance, from the last accepted sequence.
    restartMrmSession(sub, sub.mrmInstId, sub.recoveryMode, nowNs);
    return 0;
}

SubscriptionRecord* MessagingService::sessionSubscription(const char (&topic)[17], int32 senderInstId,
                                                          uint32 sessionId, ResourceName& name)
{
    // The name is filled before any check, so callers can log it even when null is returned.
    wireName(topic, name);
    if (!mrmActive())
        return nullptr;
    SubscriptionRecord* sub = findSubscription(name);
    // Every field must match the running session. Records from an older session or another
    // instance find nothing.
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr || !sub->onRecovery ||
        sub->recoveryMode == NORMAL_RECOVERY || sub->mrmInstId != senderInstId || sub->mrmSessionId != sessionId)
        return nullptr;
    return sub;
}

void MessagingService::restartMrmSession(SubscriptionRecord& sub, int32 instId, TopicRecoveryMode mode, int64 nowNs)
{
    const int32 partition = sub.mrmPartitionId;
    // The old session is ended and its map entry removed before the new request, so its late data
    // no longer matches.
    notifyMrmEndRecovery(sub);
    if (sendMrmRecoveryRqs(partition, instId, mode, sub, sub.lastAcptMsgSeq, nowNs, false, -1) != 0)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Error [%d] re-initiating MRM_LONG_RECOVERY for topic [%.16s], send UNRECOVERABLE_TOPIC_MSG_GAP to "
              "[%.16s].",
              FrameworkErrno::m_fwErrno, sub.topicNameTxt, sub.subscriberThreadTxt);
        reportUnrecoverableGap(sub, sub.lastAcptMsgSeq);
    }
    // lastMsgAcptNs starts again at 0. The gap tolerance in processMrmRecoveredData and the stall
    // check in checkMrmSubscription then count from the new request.
    sub.lastMsgAcptNs = 0;
}

int32 MessagingService::processMrmFailure(const MrmFailureMsg& f, const TopicMsgHeader& hdr, PeerLogLimit& limit)
{
    ResourceName name{};
    SubscriptionRecord* subPtr = sessionSubscription(f.topicNameTxt, hdr.senderInstId, f.mrmSessionId, name);
    if (subPtr == nullptr)
        return 0;
    SubscriptionRecord& sub = *subPtr;
    peerLog(limit, LOG_LEVEL_NOTICE,
            "Received MRM_RECOVERY_FAILURE on topic [%.16s] from [%s:%d]. MRM session ID [%u], reason code [%d].", name,
            MslPeerText(hdr.senderAppIdTxt).c_str(), hdr.senderInstId, f.mrmSessionId, f.reasonCode);
    // A failed session moves on to the next instance in the round-robin order.
    restartMrmSession(sub, nextMrmInstance(sub.mrmInstId), MRM_LONG_RECOVERY, m_clock.monoNs());
    return 0;
}

void MessagingService::mrmFallBack(SubscriptionRecord& sub)
{
    // The check runs before the subscription is put back under recovery.
    checkEndRecoveryMode();
    // What follows is a recovery of the publisher's or the peers' kind.
    sub.recoveryMode = NORMAL_RECOVERY;
    sub.onRecovery = true;
    // The publisher is asked when it is known and not leaving; otherwise the peers are queried for
    // the tail.
    const int32 r = sub.publisherIdTxt[0] != '\0' && !sub.onLeavePubTopic
                        ? requestTopicMsgRecovery(sub, sub.lastAcptMsgSeq, true)
                        : queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, true);
    // If neither can be asked, the gap is reported as unrecoverable.
    if (r != 0)
        reportUnrecoverableGap(sub, sub.lastAcptMsgSeq);
}

// ---- ending sessions ----

int32 MessagingService::notifyMrmEndRecovery(SubscriptionRecord& sub)
{
    // A running session takes precedence. Its instance is told to end, and the session is removed
    // from m_mrmRecoveryMap.
    if (sub.mrmSessionId != 0)
    {
        notifyMrmEndRecovery(sub.mrmPartitionId, sub.mrmInstId, sub.topicNameTxt);
        sub.mrmSessionId = 0;
        DataValueType ignored = 0;
        m_mrmRecoveryMap->remove(nameKey(sub.topicNameTxt), ignored);
        return 0;
    }
    // Otherwise a pending request is withdrawn, and its instance is told as well.
    if (sub.mrmRqsId != 0)
    {
        auto it = m_pendingMrmRqs.find(sub.mrmRqsId);
        if (it != m_pendingMrmRqs.end())
        {
            notifyMrmEndRecovery(it->second.mrmPartitionId, it->second.mrmInstId, sub.topicNameTxt);
            m_pendingMrmRqs.erase(it);
        }
        sub.mrmRqsId = 0;
        sub.mrmSessionId = 0;
        return 0;
    }
    // With neither a session nor a request there is no instance to tell.
    fwLog(LOG_LEVEL_INFO,
          "The topic [%.16s] in MRM recovery has no MRM session ID set and there is no outstanding MRM recovery "
          "request pending. Discard the MRM_END_RECOVERY_NOTIFICATION and continue.",
          sub.topicNameTxt);
    return 0;
}

int32 MessagingService::notifyMrmEndRecovery(int32 partitionId, int32 instId, const ResourceName& topic)
{
    ApplicationID appId{};
    // The instance is addressed by its partition's application ID. If that ID does not fit, no
    // notice is sent.
    if (!mrmPartitionAppId(partitionId, appId))
    {
        fwLog(LOG_LEVEL_WARNING, "The MRM application ID of partition [%d] does not fit in [%zu] characters.",
              partitionId, sizeof(ApplicationID) - 1);
        return fwFail(BUF_NOT_ENOUGH_SPACE, -1);
    }
    return notifyMrmEndRecovery(appId, instId, topic);
}

int32 MessagingService::notifyMrmEndRecovery(const char* appId, int32 instId, const ResourceName& topic)
{
    MrmEndRecoveryMsg m{};
    m.mrmCmd = MRM_END_RECOVERY_NOTIFICATION;
    std::memcpy(m.topicNameTxt, topic, sizeof(ResourceName));
    // Counted whether or not the send works.
    m_topicStats.mrmEndNotices.add();
    if (sendOnRecoveryTopic(reinterpret_cast<const char*>(&m), sizeof(m), appId, instId) == 0)
    {
        fwLog(LOG_LEVEL_NOTICE, "Sent MRM_END_RECOVERY_NOTIFICATION on topic [%.16s] to [%s:%d].", topic,
              MslPeerText(appId, sizeof(ApplicationID)).c_str(), instId);
        return 0;
    }
    // No subscriber counts as done, since no instance is listening for the notice.
    if (FrameworkErrno::m_fwErrno == MSL_NO_SUBSCRIBER)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Sent MRM_END_RECOVERY_NOTIFICATION on topic [%.16s] to [%s:%d] but there is no subscriber to "
              "[%.16s].",
              topic, MslPeerText(appId, sizeof(ApplicationID)).c_str(), instId, m_recovTopicNameTxt);
        return 0;
    }
    // Any other failure leaves the send's error code in place for the caller.
    return -1;
}

void MessagingService::removePendingMrmRqs(SubscriptionRecord& sub)
{
    // The subscription may be a data topic or an instance's own topic. Requests made for it, and
    // requests waiting on it, are both removed.
    for (auto it = m_pendingMrmRqs.begin(); it != m_pendingMrmRqs.end();)
    {
        // Requests made for this data topic are withdrawn with a notice to their instance.
        if (it->second.dataSubRecPtr == &sub)
        {
            notifyMrmEndRecovery(it->second.mrmPartitionId, it->second.mrmInstId, sub.topicNameTxt);
            it = m_pendingMrmRqs.erase(it);
        }
        else if (it->second.mrmSubRecPtr == &sub)
        {
            // The instance's own topic goes: its answer cannot come.
            if (it->second.dataSubRecPtr->mrmRqsId == it->first)
                it->second.dataSubRecPtr->mrmRqsId = 0;
            it = m_pendingMrmRqs.erase(it);
        }
        else
            ++it;
    }
    // A running session is ended and its instance told.
    if (sub.mrmSessionId != 0)
        notifyMrmEndRecovery(sub);
    DataValueType ignored = 0;
    m_mrmRecoveryMap->remove(nameKey(sub.topicNameTxt), ignored);
    // Deferred requests for this subscription are removed, so serveDueMrmRqs never reaches a
    // subscription that is being removed.
    std::erase_if(m_mrmDeferred, [&](const DeferredMrmRqs& d) { return d.sub == &sub; });
    sub.mrmSessionId = 0;
    sub.mrmRqsId = 0;
    // The channels may now be idle.
    leaveMrmChannelsWhenIdle();
}

// ---- time-outs and restarts ----

void MessagingService::handleOutstandingMrmRqs(int64 nowNs)
{
    // Deferred requests are served first, so those just sent are not yet due for a time-out.
    serveDueMrmRqs(nowNs);
    if (m_pendingMrmRqs.empty())
        return;
    const int64 limitNs = quietNs();
    // The handlers below add and remove requests: the due ones are taken
    // first and each is looked up again.
    std::vector<uint32> due;
    for (const auto& [id, p] : m_pendingMrmRqs)
        if (nowNs - p.sentNs > limitNs)
            due.push_back(id);
    for (const uint32 id : due)
    {
        auto it = m_pendingMrmRqs.find(id);
        if (it == m_pendingMrmRqs.end())
            continue;
        // The record is copied and erased before any handler runs; the handlers may create new
        // requests.
        const PendingMrmRqsRecord req = it->second;
        m_pendingMrmRqs.erase(it);
        SubscriptionRecord& sub = *req.dataSubRecPtr;
        const ResourceName& name = req.mrmRqs.topicNameTxt;
        // A silent instance is still told to end, in case it did start a session.
        notifyMrmEndRecovery(req.mrmPartitionId, req.mrmInstId, name);
        sub.mrmSessionId = 0;
        if (sub.mrmRqsId == id)
            sub.mrmRqsId = 0;
        if (!sub.used || !sub.onRecovery || sub.subscriberTopicPtr == nullptr)
            continue;
        SubscriptionRecord* mrmSub = req.mrmSubRecPtr;
        ApplicationID who{};
        // The publisher ID is copied before a second silence clears it, so the logs below can
        // still name the instance.
        if (mrmSub != nullptr)
            std::memcpy(who, mrmSub->publisherIdTxt, sizeof(ApplicationID));
        const uint64 asked = req.mrmRqs.lastMsgTopicSeq;
        bool moveOn = false;
        bool fallBack = false;
        // After a second silence the instance's publisher is cleared. From then on
        // mrmInstanceRunning and sendMrmRecoveryRqs skip it until it is heard again.
        if (req.resent)
        {
            // Silent twice: the instance is presumed gone.
            if (mrmSub != nullptr && mrmSub->used)
            {
                std::memset(mrmSub->publisherIdTxt, 0, sizeof(ApplicationID));
                mrmSub->publisherInstId = -1;
                mrmSub->lastMrmHeartbeatNs = 0;
            }
            moveOn = true;
        }
        else
        {
            fwLog(LOG_LEVEL_NOTICE, "Timeout waiting for MRM_TOPIC_RSP on topic [%.16s] from [%s:%d]. Resend.", name,
                  MslPeerText(who).c_str(), req.mrmInstId);
            // The resend is flagged as resent, so a second silence counts as the instance being
            // gone. The walk starts at the silent instance.
            if (sendMrmRecoveryRqs(req.mrmPartitionId, req.mrmInstId, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, nowNs,
                                   true, req.mrmInstId, req.firstInstId) != 0)
            {
                if (FrameworkErrno::m_fwErrno == MRM_NOT_AVAILABLE)
                {
                    fwLog(LOG_LEVEL_NOTICE, "MRM [%s:%d] is not available, try the next available MRM.",
                          MslPeerText(who).c_str(), req.mrmInstId);
                    moveOn = true;
                }
                else
                {
                    fwLog(LOG_LEVEL_NOTICE, "Error [%d] resending MRM recovery request at [%s:%d] on topic [%.16s].",
                          FrameworkErrno::m_fwErrno, MslPeerText(who).c_str(), req.mrmInstId, name);
                    // Fall back only if more than was asked has been received since. Otherwise
                    // recovery ends without another source.
                    fallBack = asked < sub.highestMsgSeqRcvd;
                    if (!fallBack)
                        sub.onRecovery = false;
                }
            }
        }
        if (moveOn)
        {
            const int32 next = nextMrmInstance(req.mrmInstId);
            // Back at the round's first instance: every instance has been tried.
            if (next == req.firstInstId)
            {
                fwLog(LOG_LEVEL_NOTICE,
                      "Timeout waiting for MRM_TOPIC_RSP on topic [%.16s] from [%s:%d]. There is no other MRM "
                      "instance to retry.",
                      name, MslPeerText(who).c_str(), req.mrmInstId);
                fallBack = asked < sub.highestMsgSeqRcvd;
                if (!fallBack)
                    sub.onRecovery = false;
            }
            else
            {
                fwLog(LOG_LEVEL_NOTICE,
                      "Timeout waiting for MRM_TOPIC_RSP on topic [%.16s] from [%s:%d]. Attempt to recover from the "
                      "next MRM instance.",
                      name, MslPeerText(who).c_str(), req.mrmInstId);
                // The next instance gets a fresh, non-resent request, with the round's first
                // instance as the ending.
                if (sendMrmRecoveryRqs(req.mrmPartitionId, next, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, nowNs,
                                       false, req.firstInstId, req.firstInstId) != 0)
                {
                    fwLog(LOG_LEVEL_NOTICE, "Error [%d] requesting recovery on topic [%.16s].",
                          FrameworkErrno::m_fwErrno, name);
                    fallBack = asked < sub.highestMsgSeqRcvd;
                    if (!fallBack)
                        sub.onRecovery = false;
                }
            }
        }
        if (!fallBack)
            continue;
        // Nothing accepted beyond the initial sequence means there is nothing behind to recover
        // from the publisher or peers, so recovery ends.
        if (sub.lastAcptMsgSeq <= sub.initialMsgSeqNum)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "There is no MRM responding to the Recovery request on topic [%.16s] while the last rcvd seq# is "
                  "[%lu].",
                  name, static_cast<unsigned long>(sub.lastAcptMsgSeq));
            sub.onRecovery = false;
            checkEndRecoveryMode();
            continue;
        }
        mrmFallBack(sub);
    }
    leaveMrmChannelsWhenIdle();
}

int32 MessagingService::reinitiateMrmRecovery(int32& numTopicReinitiated, int64 nowNs, int32 partitionId,
                                              int32 instId, bool longRecoveryOnly)
{
    numTopicReinitiated = 0;
    // Requests younger than three timer intervals are left alone; with 100 ms intervals, only
    // requests older than 300 ms are redone.
    const int64 minAgeNs = 3 * static_cast<int64>(m_settings.timerIntervalMs) * NS_PER_MS;
    // A negative partition or instance matches every one.
    auto matches = [&](int32 p, int32 i) {
        return (partitionId < 0 || p == partitionId) && (instId < 0 || i == instId);
    };
    // IDs are collected first, because the loop below erases requests and makes new ones.
    std::vector<uint32> due;
    for (const auto& [id, p] : m_pendingMrmRqs)
        if (matches(p.mrmPartitionId, p.mrmInstId) && nowNs - p.sentNs > minAgeNs)
            due.push_back(id);
    for (const uint32 id : due)
    {
        auto it = m_pendingMrmRqs.find(id);
        if (it == m_pendingMrmRqs.end())
            continue;
        const PendingMrmRqsRecord req = it->second;
        SubscriptionRecord& sub = *req.dataSubRecPtr;
        // Clearing lastMsgAcptNs resets the gap tolerance and stall timing for the new request.
        sub.lastMsgAcptNs = 0;
        notifyMrmEndRecovery(req.mrmPartitionId, req.mrmInstId, sub.topicNameTxt);
        m_pendingMrmRqs.erase(id);
        sub.mrmSessionId = 0;
        sub.mrmRqsId = 0;
        // The same instance is asked again, with a full round allowed.
        if (sendMrmRecoveryRqs(req.mrmPartitionId, req.mrmInstId, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, nowNs,
                               false, -1) != 0)
            mrmFallBack(sub);
        ++numTopicReinitiated;
    }
    // Sessions are collected first, because notifyMrmEndRecovery removes them from the map while
    // it is being walked.
    std::vector<SubscriptionRecord*> sessions;
    UInt128 key;
    DataValueType value = 0;
    for (bool more = m_mrmRecoveryMap->getFirst(key, value); more; more = m_mrmRecoveryMap->getNext(key, value))
    {
        auto* sub = reinterpret_cast<SubscriptionRecord*>(value);
        // With longRecoveryOnly, only MRM_LONG_RECOVERY sessions are restarted.
        if (matches(sub->mrmPartitionId, sub->mrmInstId) &&
            (!longRecoveryOnly || sub->recoveryMode == MRM_LONG_RECOVERY))
            sessions.push_back(sub);
    }
    for (SubscriptionRecord* sub : sessions)
    {
        sub->lastMsgAcptNs = 0;
        const int32 p = sub->mrmPartitionId;
        const int32 i = sub->mrmInstId;
        notifyMrmEndRecovery(*sub);
        if (sendMrmRecoveryRqs(p, i, MRM_LONG_RECOVERY, *sub, sub->lastAcptMsgSeq, nowNs, false, -1) != 0)
            mrmFallBack(*sub);
        ++numTopicReinitiated;
    }
    return 0;
}

bool MessagingService::mrmTopicGapToResend(SubscriptionRecord& sub, uint64 gapSize, int64 nowNs, bool again)
{
    // Nothing of it awaited, or restarted below: the next record starts the
    // count again.
    auto letGo = [&sub]() {
        // Both values start again: the instance topic is off recovery, and its next record starts
        // a fresh count.
        sub.onRecovery = false;
        sub.lastAcptMsgSeq = 0;
        return false;
    };
    // Nothing depends on the instance topic, so the gap is not worth asking for.
    if (!mrmActive())
        return letGo();
    int32 inst = -1;
    bool local = true;
    const int32 partition = getPartitionIdFromMrmTopic(m_gblData.m_mrmBaseName, sub.topicNameTxt, inst, local);
    // A gap above maxPubGapRecovery is not asked for again. The long sessions running on that
    // instance restart instead.
    if (gapSize > sub.topicResPtr->regParam.maxPubGapRecovery)
    {
        // Too much to ask again: this process's long sessions of the instance
        // start over.
        if (partition >= 0 && inst >= 0 && local == (sub.publisherSiteId == m_siteId))
        {
            int32 count = 0;
            reinitiateMrmRecovery(count, nowNs, partition, inst, true);
            if (count > 0)
                fwLog(LOG_LEVEL_NOTICE,
                      "Message gap [%lu] detected %swith last acpt msg seq# [%lu] in MRM topic [%.16s]. Need to close all "
                      "its underlying MRM_LONG_RECOVERY sessions and start it over again. [Partition ID = %d]. [%d] "
                      "topics affected.",
                      static_cast<unsigned long>(gapSize), again ? "again " : "",
                      static_cast<unsigned long>(sub.lastAcptMsgSeq), sub.topicNameTxt, partition, count);
        }
        return letGo();
    }
    int32 rqsCnt = 0;
    int32 sessionCnt = 0;
    // The gap is asked for again only if some request or session of this process depends on this
    // instance.
    getNumMrmRecovery(sub, rqsCnt, sessionCnt);
    return rqsCnt > 0 || sessionCnt > 0 ? true : letGo();
}

bool MessagingService::restartMrmTopicSessions(SubscriptionRecord& sub, int32 code)
{
    int32 inst = -1;
    bool local = true;
    const int32 partition = getPartitionIdFromMrmTopic(m_gblData.m_mrmBaseName, sub.topicNameTxt, inst, local);
    // Code 0 means the recovery of the instance topic got no answer; any other code is the
    // publisher's error.
    if (code != 0)
        fwLog(LOG_LEVEL_NOTICE,
              "Failed to recover MRM recovery topic [%.16s] message from publisher (%d). Re-initiate all requests in "
              "partition [%d] and instance [%d]",
              sub.topicNameTxt, code, partition, inst);
    else
        fwLog(LOG_LEVEL_NOTICE,
              "No answer to the recovery of MRM recovery topic [%.16s]. Re-initiate all requests in partition [%d] and "
              "instance [%d]",
              sub.topicNameTxt, partition, inst);
    // The instance topic's count starts again whether or not the name parses.
    sub.lastAcptMsgSeq = 0;
    // A name that does not parse to a partition and an instance gives nothing to restart.
    if (partition < 0 || inst < 0)
        return false;
    int32 count = 0;
    // Only long sessions are restarted here.
    reinitiateMrmRecovery(count, m_clock.monoNs(), partition, inst, true);
    sub.onRecovery = false;
    return true;
}

void MessagingService::getNumMrmRecovery(const SubscriptionRecord& mrmSub, int32& mrmRqsCnt, int32& mrmRecoveryCnt)
{
    mrmRqsCnt = 0;
    mrmRecoveryCnt = 0;
    int32 inst = -1;
    bool local = true;
    const int32 p = getPartitionIdFromMrmTopic(m_gblData.m_mrmBaseName, mrmSub.topicNameTxt, inst, local);
    // A topic whose list does not match its publisher's site counts nothing, and both counts stay
    // 0.
    if (p < 0 || local != (mrmSub.publisherSiteId == m_siteId))
        return;
    // Pending requests for this partition and instance.
    for (const auto& [id, r] : m_pendingMrmRqs)
        mrmRqsCnt += r.mrmPartitionId == p && r.mrmInstId == inst ? 1 : 0;
    UInt128 key;
    DataValueType value = 0;
    // Running sessions on the same partition and instance.
    for (bool more = m_mrmRecoveryMap->getFirst(key, value); more; more = m_mrmRecoveryMap->getNext(key, value))
    {
        const auto* sub = reinterpret_cast<const SubscriptionRecord*>(value);
        mrmRecoveryCnt += sub->mrmPartitionId == p && sub->mrmInstId == inst ? 1 : 0;
    }
}

void MessagingService::restartMrmRecovery(SubscriptionRecord& sub, int32 nextInstId, int64 nowNs)
{
    // Without a usable partition, requestMrmRecovery decides between an enquiry and the fall-back.
    if (!mrmConfigured() || sub.mrmPartitionId < 0 || sub.mrmPartitionId >= m_gblData.m_numMrmPartition)
    {
        if (requestMrmRecovery(sub, MRM_LONG_RECOVERY, TRIGGERED_BY_RECOV_TIMEOUT) != 0)
            fwLog(LOG_LEVEL_NOTICE, "Error [%d] enquiring MRM partition number for topic [%.16s].",
                  FrameworkErrno::m_fwErrno, sub.topicNameTxt);
        return;
    }
    // The last instance used is the ending. With three instances, last 0 and next 1, the walk
    // tries 1 and 2 but not 0.
    const int32 last = sub.mrmInstId;
    if (sendMrmRecoveryRqs(sub.mrmPartitionId, nextInstId, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, nowNs, false,
                           last) == 0)
        return;
    // If none of the others is available, the last instance is tried once more, now with a full
    // round.
    if (FrameworkErrno::m_fwErrno == MRM_NOT_AVAILABLE && nextInstId != last && last >= 0)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Error [%d] requesting MRM recovery on topic [%.16s] and instance [%d] may be the only MRM available, "
              "try it again.",
              FrameworkErrno::m_fwErrno, sub.topicNameTxt, last);
        if (sendMrmRecoveryRqs(sub.mrmPartitionId, last, MRM_LONG_RECOVERY, sub, sub.lastAcptMsgSeq, nowNs, false, -1) ==
            0)
            return;
    }
    fwLog(LOG_LEVEL_NOTICE, "Error [%d] requesting MRM recovery on topic [%.16s]. Last accepted seq# [%lu].",
          FrameworkErrno::m_fwErrno, sub.topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq));
    // Falls back to the publisher or the peers.
    mrmFallBack(sub);
}

void MessagingService::checkMrmSubscription(SubscriptionRecord& sub, int64 nowNs)
{
    const MsgTopicResource& res = *sub.topicResPtr;
    const int64 topicLimitNs = quietNs();
    // An instance's own topic is watched for quiet, missed heartbeats and a missing publisher; the
    // rest of the method serves data topics.
    if (res.mrmTopic)
    {
        // An instance's topic quiet while its sessions should be sending:
        // they start again (once per quiet period).
        if (mrmActive() && sub.publisherIdTxt[0] != '\0' && sub.lastMsgRcvdNs != 0 &&
            nowNs - sub.lastMsgRcvdNs > topicLimitNs)
        {
            int32 inst = -1;
            bool local = true;
            const int32 p = getPartitionIdFromMrmTopic(m_gblData.m_mrmBaseName, sub.topicNameTxt, inst, local);
            if (p >= 0 && inst >= 0 && local == (sub.publisherSiteId == m_siteId))
            {
                // Resetting the receive time makes the restart happen once per quiet period, not
                // on every check.
                sub.lastMsgRcvdNs = nowNs;
                int32 count = 0;
                // The instance number passed is the publisher's instance, not the one parsed from
                // the name.
                reinitiateMrmRecovery(count, nowNs, p, sub.publisherInstId, false);
                if (count > 0)
                    fwLog(LOG_LEVEL_NOTICE,
                          "Subscription topic [%.16s] has been idle for more than [%d] msec. Last seq# acpt [%lu]. "
                          "Re-initiate MRM recovery for topics under recovery. [%d] topics affected.",
                          sub.topicNameTxt, 3 * m_settings.topicTimeoutMs,
                          static_cast<unsigned long>(sub.lastAcptMsgSeq), count);
            }
        }
        // Three heartbeat periods without a heartbeat clear the publisher; with 1000 ms heartbeats
        // that is 3 s. A time of 0 means none has been heard yet, and that never expires.
        const int64 hbLimitNs = 3 * static_cast<int64>(m_settings.mrmHeartbeatMs) * NS_PER_MS;
        if (sub.publisherIdTxt[0] != '\0' && sub.lastMrmHeartbeatNs != 0 && nowNs - sub.lastMrmHeartbeatNs > hbLimitNs)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No MRM heartbeat received on topic [%.16s] for [%ld] milliseconds. Clear the publisher ID [%s:%d].",
                  sub.topicNameTxt, static_cast<long>((nowNs - sub.lastMrmHeartbeatNs) / NS_PER_MS),
                  MslPeerText(sub.publisherIdTxt).c_str(), sub.publisherInstId);
            std::memset(sub.publisherIdTxt, 0, sizeof(ApplicationID));
            sub.publisherInstId = -1;
            sub.lastMrmHeartbeatNs = 0;
            m_topicStats.mrmPublishersExpired.add();
        }
        // Without a publisher and with no request outstanding, the subscription request is sent
        // again once a quiet period has passed since the last one.
        if (sub.publisherIdTxt[0] == '\0' && !sub.subRqsPending && sub.lastTopicSubRqsNs != 0 &&
            nowNs - sub.lastTopicSubRqsNs > topicLimitNs)
        {
            fwLog(LOG_LEVEL_DEBUG,
                  "The MRM data recovery topic [%.16s] does not have a publisher registered for more than [%d] "
                  "milliseconds. Send subscription request again.",
                  sub.topicNameTxt, 3 * m_settings.topicTimeoutMs);
            sendSubscriberRequest(sub);
        }
        return;
    }
    // The data topic's recovery has ended but its session is still open.
    if (sub.mrmSessionId != 0 && !sub.onRecovery)
    {
        // Completed by data that came some other way (a replay, the
        // publisher): the instance hears the end.
        notifyMrmEndRecovery(sub);
        checkEndRecoveryMode();
        leaveMrmChannelsWhenIdle();
        return;
    }
    // Only MRM recoveries whose request time is set are timed, and only with a positive timer
    // interval.
    if (!sub.onRecovery || sub.recoveryMode == NORMAL_RECOVERY || sub.lastRecoverySentNs == 0 ||
        m_settings.timerIntervalMs <= 0)
        return;
    const int64 periodNs = static_cast<int64>(m_settings.timerIntervalMs) * NS_PER_MS;
    // k counts whole timer periods since the request.
    const int64 k = (nowNs - sub.lastRecoverySentNs) / periodNs;
    // every is the number of periods between reports. With 100 ms periods and a 5000 ms warning, k
    // = 50, 100 and so on report.
    const int64 every = std::max<int64>(1, m_settings.mrmRecoveryWarnMs / m_settings.timerIntervalMs);
    // lastMrmReportPeriod keeps the same period from being reported twice.
    if (k < 1 || k % every != 0 || k == sub.lastMrmReportPeriod)
        return;
    sub.lastMrmReportPeriod = k;
    m_topicStats.mrmLongRecoveryReports.add();
    // Periods are turned into seconds; with 100 ms periods there are ten per second, so k = 50
    // gives 5 s.
    const int64 secs = k / std::max<int64>(1, 1000 / m_settings.timerIntervalMs);
    // Data is still arriving, so the slow recovery is only reported.
    if (sub.lastMsgAcptNs != 0)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Subscription topic [%.16s] has been in recovery mode [%d] for [%ld] seconds. Last acpt seq# [%lu], "
              "highest rcvd seq# [%lu].",
              sub.topicNameTxt, sub.recoveryMode, static_cast<long>(secs), static_cast<unsigned long>(sub.lastAcptMsgSeq),
              static_cast<unsigned long>(sub.highestMsgSeqRcvd));
        return;
    }
    // Once stallRetryLeft says no retries remain, the recovery is given up rather than restarted.
    if (!stallRetryLeft(sub))
    {
        giveUpRecovery(sub);
        return;
    }
    const int32 next = nextMrmInstance(sub.mrmInstId);
    fwLog(LOG_LEVEL_NOTICE,
          "Subscription topic [%.16s] has been in recovery mode [%d] for [%ld] seconds but no message has been "
          "recovered. Last acpt seq# [%lu], highest rcvd seq# [%lu]. Terminate the MRM session and re-initiate. Last "
          "recovery was on MRM instance [%d], next attempt on [%d].",
          sub.topicNameTxt, sub.recoveryMode, static_cast<long>(secs), static_cast<unsigned long>(sub.lastAcptMsgSeq),
          static_cast<unsigned long>(sub.highestMsgSeqRcvd), sub.mrmInstId, next);
    // The stalled session or request is ended before the restart on the next instance.
    notifyMrmEndRecovery(sub);
    // The report count restarts with the new request.
    sub.lastMrmReportPeriod = 0;
    restartMrmRecovery(sub, next, nowNs);
}

// ---- heartbeats ----

int32 MessagingService::processMrmHeartbeat(int32 len, const sockaddr_in& from)
{
    (void)from;
    // The size must match exactly; anything else is dropped with a limited log line.
    if (len != static_cast<int32>(MslProtocol::MRM_HEARTBEAT_SIZE))
    {
        peerLog(m_rcLogLimit, LOG_LEVEL_WARNING,
                "Invalid MRM heartbeat message size [%d] received, expect [%lu]. Discard and continue.", len,
                static_cast<unsigned long>(MslProtocol::MRM_HEARTBEAT_SIZE));
        return 0;
    }
    const MslMrmHeartbeat& hb = m_rcvMsg.mrmHeartbeat;
    peerLog(m_rcLogLimit, LOG_LEVEL_DEBUG, "Received MRM_HEARTBEAT from [%s:%d:%d].",
            MslPeerText(hb.hdr.senderAppIdTxt).c_str(), hb.hdr.senderInstId, hb.hdr.senderSiteId);
    const int64 now = m_clock.monoNs();
    // A heartbeat names both of the instance's topics; an empty name is skipped.
    for (const char(*field)[17] : {&hb.localTopicNameTxt, &hb.crossSiteTopicNameTxt})
    {
        ResourceName name{};
        wireName(*field, name);
        if (name[0] == '\0')
            continue;
        SubscriptionRecord* sub = findSubscription(name);
        // Only instance topics keep a heartbeat time. checkMrmSubscription reads it to expire the
        // publisher.
        if (sub != nullptr && sub->topicResPtr != nullptr && sub->topicResPtr->mrmTopic)
            sub->lastMrmHeartbeatNs = now;
    }
    return 0;
}

int32 MessagingService::endRecoveryForRestart(SubscriptionRecord& sub)
{
    // An MRM recovery is ended at its instance, and the restart goes to the next instance.
    if (sub.recoveryMode != NORMAL_RECOVERY)
    {
        notifyMrmEndRecovery(sub);
        return nextMrmInstance(sub.mrmInstId);
    }
    // A normal recovery drops its request, and the restart stays with the same instance.
    dropRecoveryRequest(sub);
    return sub.mrmInstId;
}
