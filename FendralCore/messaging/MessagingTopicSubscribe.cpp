// MessagingTopic: the subscribing side. Acceptance in sequence, gaps,
// acknowledgements, joining parts, delivery through the service's delivery
// helper, and the recovery ring that holds live messages while a gap is
// filled.
#include "FendralCore/messaging/MessagingTopic.h"

#include "FendralCore/dispatch/Pipeline.h"
#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/messaging/MslSocket.h"
#include "FendralCore/runtime/FwLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace
{
struct AddrText
{
    // Formats an IPv4 address in network byte order, as in_addr holds it, into dotted text. The
    // text is left empty if inet_ntop fails.
    explicit AddrText(in_addr_t addr)
    {
        in_addr a{};
        a.s_addr = addr;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr)
            text[0] = '\0';
    }
    char text[INET_ADDRSTRLEN] = {};
};

// The command types that carry topic data. Any other type except a heartbeat is logged and ignored
// by processMessage.
bool isDataCmd(uint32 cmd)
{
    return cmd == TOPIC_MSG || cmd == MRM_TOPIC_MESSAGE || cmd == QUICK_RECOVERY_DATA_MSG ||
           cmd == TAIL_LOST_RECOVERY_DATA_MSG;
}

// The data of a data or MRM message: both keep dataLen and the bytes at the
// same place. Never more than the body holds.
uint32 dataLenOf(const TopicMessage& msg)
{
    // The body length less its fixed part, or 0 if the body is shorter than that.
    const uint32 body = msg.hdr.bodyLen > TopicWire::DATA_BODY_FIXED ? msg.hdr.bodyLen - TopicWire::DATA_BODY_FIXED : 0;
    const uint32 max = msg.hdr.cmdType == MRM_TOPIC_MESSAGE ? TopicMrmMsg::MRM_DATA_MAX : TopicDataMsg::DATA_MAX;
    const uint32 dataLen = msg.dataMsg.dataLen; // a packed field: read by value
    // The smallest of the three keeps the copy inside both the received body and the data area of
    // the message's type. For example, dataLen 50 with 10 body bytes gives 10.
    return std::min({dataLen, body, max});
}

// A framework message of a replicated outgoing topic: the size it must have.
constexpr uint32 REPLI_FW_MSG_FIXED = 173;
} // namespace

// Records the sender of the first gap report only. Once set, the publisher id is kept. The copy is
// cut at size-1 bytes and then terminated.
void MessagingTopic::fillPublisherFrom(const TopicMsgHeader& hdr)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    if (sub.publisherIdTxt[0] != '\0')
        return;
    std::memcpy(sub.publisherIdTxt, hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
    sub.publisherIdTxt[sizeof(ApplicationID) - 1] = '\0';
    sub.publisherInstId = hdr.senderInstId;
}

// Heartbeats go to processHeartbeat. A data message is accepted when it is next in order, or when
// a passed gap or a late join allows it. Older numbers count as duplicates. Later numbers are a
// gap: the message may be held ahead, an acknowledgement may still go out at interval numbers, and
// a reported gap returns MSL_MSG_GAP with gapSize set. An MSGQ_CONGEST from acceptMessage returns
// untouched, so a replay can retry the message.
int32 MessagingTopic::processMessage(const TopicMessage& msg, in_addr_t pubIpAddr, const timespec& currTm,
                                     int64 nowNs, const timespec& woTm, uint64& gapSize, TopicMsgSrc msgSrc,
                                     bool lastMsgInBatch)
{
    if (m_subRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a subscriber topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    SubscriptionRecord& sub = *m_subRecPtr;
    gapSize = 0;
    // Stamped for every message, including ignored ones, since the subscription's quiet is judged
    // by what arrives.
    sub.lastMsgRcvdNs = nowNs;
    const uint32 cmd = msg.hdr.cmdType;
    if (cmd == TOPIC_HEARTBEAT)
        return processHeartbeat(msg.heartbeat, gapSize);
    if (!isDataCmd(cmd))
    {
        fwLog(LOG_LEVEL_NOTICE, "Unexpected message type [%u] received. Ignore and continue.", cmd);
        return 0;
    }
    const uint64 s = msg.hdr.seqNum;
    // Recorded before the readiness check, so passGap knows how far the publisher has got even
    // before subscribing is ready.
    if (s > sub.highestMsgSeqRcvd)
        sub.highestMsgSeqRcvd = s;
    if (!sub.subscribeReady)
        return 0;
    // Parked deliveries are flushed first, so they stay ahead of this message.
    processBufferedMsg();
    // If the last accepted number fell below the floor of what is held, for example because the
    // stream started again, every held slot is cleared.
    if (m_aheadSeqs != nullptr && sub.lastAcptMsgSeq < m_aheadFloor)
    {
        // The stream started again below what is held: nothing held is of it.
        std::fill_n(m_aheadSeqs.get(), AHEAD_SLOTS, 0);
        m_aheadFloor = sub.lastAcptMsgSeq;
        m_aheadTop = 0;
    }
    const bool normalRecovery = sub.recoveryMode == NORMAL_RECOVERY;

    // For example, with last accepted 41, only 42 is accepted in order.
    bool accept = s == sub.lastAcptMsgSeq + 1;
    // Only live publisher messages end a pass. With passUpTo 50 and last accepted 41: a first part
    // at 48 skips to 47 and is accepted; a later part at 48 is dropped; 55 ends the pass at 50,
    // and 55 is then judged against 50.
    if (!accept && sub.passUpTo != 0 && msgSrc == SRC_PUBLISHER && s > sub.lastAcptMsgSeq + 1)
    {
        // A reported gap is passed by the first whole message that comes, up
        // to the number heard at the report: past it, a message sent since
        // and lost is a gap of its own, asked for.
        if (s > sub.passUpTo + 1)
            endPass(sub.passUpTo);
        else if (msg.hdr.msgPartNum != 0)
            return 0;
        else
        {
            skipTo(s - 1);
            accept = true;
        }
    }
    const uint64 l = sub.lastAcptMsgSeq;
    // A late joiner that skips recovery and has accepted nothing takes the first whole message,
    // whatever its number.
    if (!accept && l == 0 && m_topicResPtr->regParam.skipLateJoinRecovery && !sub.startKnown)
    {
        // Joining late without recovery: the first whole message starts it.
        if (msg.hdr.msgPartNum != 0)
            return 0;
        accept = true;
    }
    // During non-normal recovery, a publisher message equal to the last accepted number, at or
    // past the recovery end, shows that recovery has caught up. The second clause covers both
    // numbers being zero. The message itself is dropped.
    if (!accept && sub.onRecovery && !normalRecovery && msgSrc == SRC_PUBLISHER &&
        ((s == l && s >= sub.endRecoverySeq) || (l == s && s == sub.endRecoverySeq && s == 0)))
    {
        sub.onRecovery = false;
        fwLog(LOG_LEVEL_NOTICE, "The data recovery for topic [%.16s] is completed at seq# [%lu].", m_topicNameTxt,
              static_cast<unsigned long>(s));
        return 0;
    }
    if (!accept && s <= l)
    {
        ++m_stats.duplicates;
        fwLog(LOG_LEVEL_DEBUG, "Received old message seq# in topic [%.16s]. Received from [%s:%d] at seq# [%lu], expect seq# [%lu].",
              m_topicNameTxt, MslPeerText(msg.hdr.senderAppIdTxt).c_str(), msg.hdr.senderInstId,
              static_cast<unsigned long>(s), static_cast<unsigned long>(l + 1));
        return 0;
    }
    if (!accept)
    {
        // A gap: the message waits for what comes before it.
        // (A topic with a recovery ring keeps its live messages there.)
        if (msgSrc == SRC_PUBLISHER && normalRecovery && m_bufMsgInRcvySize == 0 && !m_topicResPtr->mrmTopic &&
            !m_topicResPtr->recoveryRqsTopic)
            holdAhead(msg, pubIpAddr);
        int32 result = 0;
        // During recovery, a gap is reported unless it is a live publisher message in non-normal
        // recovery. Outside recovery, it is reported only when no subscription request is pending.
        const bool report = sub.onRecovery ? !(!normalRecovery && msgSrc == SRC_PUBLISHER) : !sub.subRqsPending;
        if (report)
        {
            ++m_stats.gaps;
            if (!sub.onRecovery && noteGap(l))
            {
                fwLog(LOG_LEVEL_NOTICE,
                      "Message gap detected in topic [%.16s]. Received from [%s:%d] at seq# [%lu], expect seq# [%lu].",
                      m_topicNameTxt, MslPeerText(msg.hdr.senderAppIdTxt).c_str(), msg.hdr.senderInstId,
                      static_cast<unsigned long>(s), static_cast<unsigned long>(l + 1));
            }
            if (!sub.onRecovery && msgSrc == SRC_PUBLISHER)
                fillPublisherFrom(msg.hdr);
            // The count of missing numbers. For example, last accepted 41 and s 45 give 3 (42 to
            // 44).
            gapSize = s - 1 - l;
            result = -1;
        }
        if (msgSrc != SRC_PUBLISHER)
            return result != 0 ? fwFail(MSL_MSG_GAP, -1) : 0;
        // A gap does not stop interval acknowledgements: a live message at a multiple of
        // m_numUnackMsgMax still sends one carrying the last accepted number.
        if (m_topicResPtr->regParam.activeSubscriber && s != 0 && s % m_numUnackMsgMax == 0)
        {
            if (sendAck(m_tmpTopicMsgAck, s, m_settings.skipWaitAckOnTopicRecovery, nowNs) == 0)
                fwLog(LOG_LEVEL_DEBUG,
                      "Sent topic ACK on topic [%.16s] with last acpt seq# [%lu] on receiving seq# [%lu] from the "
                      "publisher.",
                      m_topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq), static_cast<unsigned long>(s));
            else
                fwLog(LOG_LEVEL_NOTICE, "Error [%d] sending topic ACK on topic [%.16s] when there is a message gap detected.",
                      FrameworkErrno::m_fwErrno, m_topicNameTxt);
        }
        return result != 0 ? fwFail(MSL_MSG_GAP, -1) : 0;
    }

    int32 r = acceptMessage(msg, pubIpAddr, currTm, nowNs, woTm, msgSrc);
    if (r != 0 && FrameworkErrno::m_fwErrno == MSGQ_CONGEST)
        return r; // not accepted: the replay keeps it
    int32 code = r != 0 ? FrameworkErrno::m_fwErrno : 0;
    // After a live message is accepted, any held messages that now follow in order are taken.
    // Their failure is reported only if the message itself succeeded.
    if (msgSrc == SRC_PUBLISHER && m_aheadSeqs != nullptr && takeHeldAhead(currTm, nowNs, woTm) != 0 && r == 0)
    {
        r = -1;
        code = FrameworkErrno::m_fwErrno;
    }
    // Acknowledges even if delivery failed, since storeAccepted has already moved the last
    // accepted number.
    sendAckAfterAccept(msgSrc, lastMsgInBatch, nowNs);
    return r != 0 ? fwFail(code, -1) : 0;
}

// Keeps a live message that arrived ahead in a ring of AHEAD_SLOTS, indexed by sequence number mod
// AHEAD_SLOTS, allocated on first use. Only numbers from l+2 to l+AHEAD_SLOTS are kept, so no two
// held numbers share a slot. For example, with 8 slots and l 41, 43 to 49 are kept and 50 is not.
void MessagingTopic::holdAhead(const TopicMessage& msg, in_addr_t pubIpAddr)
{
    const uint64 l = m_subRecPtr->lastAcptMsgSeq;
    const uint64 s = msg.hdr.seqNum;
    if (s <= l + 1 || s - l > AHEAD_SLOTS)
        return;
    if (m_aheadSeqs == nullptr)
    {
        m_aheadMsgs = std::make_unique<TopicMessage[]>(AHEAD_SLOTS);
        m_aheadSeqs = std::make_unique<uint64[]>(AHEAD_SLOTS);
        m_aheadAddrs = std::make_unique<in_addr_t[]>(AHEAD_SLOTS);
    }
    // The floor follows the last accepted number, so processMessage can see when the stream
    // restarts below it.
    m_aheadFloor = l;
    const uint32 slot = static_cast<uint32>(s % AHEAD_SLOTS);
    // A copy that is already held is not stored again.
    if (m_aheadSeqs[slot] == s)
        return;
    // Copies only the header and body bytes actually received.
    std::memcpy(&m_aheadMsgs[slot], &msg, TopicWire::HEADER_SIZE + msg.hdr.bodyLen);
    m_aheadSeqs[slot] = s;
    m_aheadTop = std::max(m_aheadTop, s);
    m_aheadAddrs[slot] = pubIpAddr;
}

// Accepts held messages while the slot for the next number holds exactly that number. It stops at
// the first empty or stale slot, or when acceptance did not move the number on. It returns the
// first failure.
int32 MessagingTopic::takeHeldAhead(const timespec& currTm, int64 nowNs, const timespec& woTm)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    int32 result = 0;
    for (;;)
    {
        const uint64 next = sub.lastAcptMsgSeq + 1;
        const uint32 slot = static_cast<uint32>(next % AHEAD_SLOTS);
        if (m_aheadSeqs[slot] != next)
            break;
        // The slot is cleared before acceptance, so the message cannot be taken twice.
        m_aheadSeqs[slot] = 0;
        m_aheadFloor = next;
        // Accepting stores it and moves the last accepted number on; a
        // refused delivery is reported once the run is taken.
        if (acceptMessage(m_aheadMsgs[slot], m_aheadAddrs[slot], currTm, nowNs, woTm, SRC_PUBLISHER) != 0 &&
            result == 0)
            result = fwFail(FrameworkErrno::m_fwErrno, -1);
        if (sub.lastAcptMsgSeq != next)
            break;
    }
    return result;
}

// A heartbeat's last-sent number reveals a gap at the end of the stream, where no later message
// would show it. An acknowledgement always goes back. A reported gap returns MSL_MSG_GAP with
// gapSize equal to sent minus last accepted; for example, 50 and 47 give 3.
int32 MessagingTopic::processHeartbeat(const TopicHeartbeat& hb, uint64& gapSize)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    const uint64 sent = hb.lastSeqNumSent;
    fwLog(LOG_LEVEL_DEBUG, "Rcvd TOPIC_HEARTBEAT on topic [%.16s] with last seq# sent [%lu]. Latest application seq# [%lu].",
          m_topicNameTxt, static_cast<unsigned long>(sent), static_cast<unsigned long>(hb.applSeqNum));
    if (sent > sub.highestMsgSeqRcvd)
        sub.highestMsgSeqRcvd = sent;
    if (!sub.subscribeReady)
        return 0;
    // On an MRM topic, a subscriber that is not the MRM application only acknowledges.
    if (m_topicResPtr->mrmTopic && !m_mrmApplication)
        return sendTopicHeartbeatAck(false);
    const uint64 l = sub.lastAcptMsgSeq;
    bool gapFlag = false;
    bool report = false;
    // A publisher that refused with nothing to offer is asked again only
    // for what it announces past what it refused: an idle one is not asked
    // at every heartbeat.
    if (sent > l && sent <= sub.refusedUpTo)
        return sendTopicHeartbeatAck(false);
    if (sent > l)
    {
        // What is announced past a passed gap is asked for, not waited for:
        // the message that would have shown it may have come already.
        sub.passUpTo = 0;
        // A late joiner that skips recovery and has accepted nothing waits for a first whole
        // message instead of asking.
        if (l == 0 && sub.lastMsgAcptNs == 0 && m_topicResPtr->regParam.skipLateJoinRecovery && !sub.startKnown)
            return sendTopicHeartbeatAck(false);
        gapFlag = true;
        if (sub.onRecovery)
            report = sub.recoveryMode == NORMAL_RECOVERY;
        else if (!sub.subRqsPending)
        {
            if (noteGap(l))
                fwLog(LOG_LEVEL_NOTICE,
                      "Message gap detected in topic [%.16s] heartbeat. Last sent seq# reported in heartbeat [%lu], "
                      "last accepted seq# [%lu].",
                      m_topicNameTxt, static_cast<unsigned long>(sent), static_cast<unsigned long>(l));
            fillPublisherFrom(hb.hdr);
            report = true;
        }
    }
    else if (sub.onRecovery)
    {
        // The heartbeat announces nothing past the last accepted number, so a running recovery is
        // over.
        fwLog(LOG_LEVEL_NOTICE,
              "The topic heartbeat indicates the data recovery for topic [%.16s] is completed at seq# [%lu] in "
              "recovery mode [%d]. Last accepted seq# [%lu], expected to end at seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(sent), sub.recoveryMode, static_cast<unsigned long>(l),
              static_cast<unsigned long>(sub.endRecoverySeq));
        sub.onRecovery = false;
    }
    // Sent before the gap is returned, so the publisher hears from this subscriber either way.
    // gapFlag can set the recovery flag.
    const int32 acked = sendTopicHeartbeatAck(gapFlag);
    if (report)
    {
        ++m_stats.gaps;
        gapSize = sent - l;
        return fwFail(MSL_MSG_GAP, -1);
    }
    return acked;
}

// An empty recipient means the message is for every subscriber. Otherwise both the application id
// key and the instance must match this process.
bool MessagingTopic::addressedElsewhere(const TopicMsgHeader& hdr) const
{
    if (hdr.recipientAppIdTxt[0] == '\0')
        return false;
    return MslProtocol::appIdKey(hdr.recipientAppIdTxt) != m_common.appId() ||
           hdr.recipientInstId != m_common.appInstId();
}

// Every accepted message is stored in the ring, including one not delivered, and moves the last
// accepted number. It clears the gap and pass state.
void MessagingTopic::storeAccepted(const TopicMessage& msg)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    storeInRing(*m_bufferPtr, msg, sub.lastMsgBufIdx);
    sub.lastAcptMsgSeq = msg.hdr.seqNum;
    // Whatever gap was reported is behind: a later one is a new gap.
    sub.gapReported = false;
    sub.passUpTo = 0;
    sub.heldPastGapSinceNs = 0;
    // A refusal is forgotten once accepting reaches its number. For example, refusedUpTo 60 is
    // cleared when 60 is accepted.
    if (sub.lastAcptMsgSeq >= sub.refusedUpTo)
        sub.refusedUpTo = 0;
    ++m_stats.accepted;
}

uint32 MessagingTopic::dropHeldNotFrom(uint64 appId, int32 instId)
{
    // Drops every held message whose sender id or instance differs from the one given.
    return dropHeldIf([&](const TopicMsgHeader& h) {
        return MslProtocol::appIdKey(h.senderAppIdTxt) != appId || h.senderInstId != instId;
    });
}

uint32 MessagingTopic::dropHeldLive()
{
    // Keeps only tail-loss recovery data. Everything held from the live stream goes.
    return dropHeldIf([](const TopicMsgHeader& h) { return h.cmdType != TAIL_LOST_RECOVERY_DATA_MSG; });
}

// Drops held messages that match the predicate, recomputes m_aheadTop from the ones left, and
// returns how many were dropped. The recovery ring is emptied whole, whatever the predicate says.
template <typename Drop>
uint32 MessagingTopic::dropHeldIf(Drop drop)
{
    uint32 dropped = 0;
    if (m_aheadSeqs != nullptr)
    {
        uint64 top = 0;
        for (uint32 i = 0; i < AHEAD_SLOTS; ++i)
        {
            if (m_aheadSeqs[i] == 0)
                continue;
            if (drop(m_aheadMsgs[i].hdr))
            {
                m_aheadSeqs[i] = 0;
                ++dropped;
            }
            else
                top = std::max(top, m_aheadSeqs[i]);
        }
        m_aheadTop = top;
    }
    // Live messages kept while an instance recovers are the old sender's too.
    if (m_bufMsgInBuffering)
    {
        dropped += m_bufMsgInRcvyPtr->getNumElem();
        resetBufferMsgInRecovery();
    }
    return dropped;
}

// How many numbers are missing before the lowest held message. For example, last accepted 41 with
// 44 and 46 held gives 2 (42 and 43). The scan starts at l+2, since l+1 is accepted rather than
// held.
uint64 MessagingTopic::lackedBeforeHeld() const
{
    if (m_aheadSeqs == nullptr || m_subRecPtr == nullptr)
        return 0;
    const uint64 l = m_subRecPtr->lastAcptMsgSeq;
    // Nothing held past the next number: the common case, at once. Else
    // the message that showed the gap is held and the search ends soon.
    const uint64 top = std::min(m_aheadTop, l + AHEAD_SLOTS);
    for (uint64 s = l + 2; s <= top; ++s)
        if (m_aheadSeqs[s % AHEAD_SLOTS] == s)
            return s - (l + 1);
    return 0;
}

void MessagingTopic::endPass(uint64 lastSeq)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    // max keeps the last accepted number from ever moving back.
    skipTo(std::max(lastSeq, sub.lastAcptMsgSeq));
    m_aheadFloor = std::max(m_aheadFloor, sub.lastAcptMsgSeq);
    // Passed whole: what is lacked past it is another gap.
    sub.passUpTo = 0;
    sub.gapReported = false;
}

// Moves the last accepted number to lastSeq. It drops a partly joined message, because parts on
// either side of a skip cannot be joined.
void MessagingTopic::skipTo(uint64 lastSeq)
{
    const uint64 l = m_subRecPtr->lastAcptMsgSeq;
    if (lastSeq > l)
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] passes seq# [%lu] to [%lu] as unrecoverable.", m_topicNameTxt,
              static_cast<unsigned long>(l + 1), static_cast<unsigned long>(lastSeq));
    m_processingMultiPartMsg = false;
    m_tmpMsgBufOffset = 0;
    m_subRecPtr->lastAcptMsgSeq = lastSeq;
}

// Gives up on the missing range, trying in order: messages held ahead, the recovery ring, then the
// publisher's oldest held number. Failing those, it arms a pass up to the highest number seen. An
// oldestHeld of 0 means the publisher gave no figure, and then only passNow lets the first two
// choices go ahead.
int32 MessagingTopic::passGap(const timespec& currTm, int64 nowNs, uint64 oldestHeld, bool passNow)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    const uint64 l = sub.lastAcptMsgSeq;
    sub.passUpTo = 0;
    // Below the oldest number the publisher holds, what is held here is all
    // there is; without that word, only passNow lets it go on from there.
    const uint64 lacked = lackedBeforeHeld();
    // For example, last accepted 41 with 2 missing gives 44. That passes if the publisher's oldest
    // is 44 or later, meaning 42 and 43 are gone there too.
    const uint64 lowestAhead = lacked != 0 ? l + 1 + lacked : 0;
    if (lowestAhead != 0 && (oldestHeld != 0 ? lowestAhead <= oldestHeld : passNow))
    {
        skipTo(lowestAhead - 1);
        m_aheadFloor = sub.lastAcptMsgSeq;
        // Held messages keep no wire time, so an empty one is passed.
        const int32 r = takeHeldAhead(currTm, nowNs, timespec{});
        const int32 code = FrameworkErrno::m_fwErrno;
        sendAckAfterAccept(SRC_PUBLISHER, false, nowNs);
        return r != 0 ? fwFail(code, -1) : 0;
    }
    // Same test for the recovery ring: it must start past the next number and below what the
    // publisher still holds.
    if (m_bufMsgInBuffering && m_bufMsgFirstSeq > l + 1 && (oldestHeld != 0 ? m_bufMsgFirstSeq < oldestHeld : passNow))
    {
        skipTo(m_bufMsgFirstSeq - 1);
        m_bufMsgInReplay = true;
        m_bufMsgNumReplayed = 0;
        return replayRound(currTm, nowNs, true, false);
    }
    // The publisher still holds from oldestHeld, so the subscriber skips to just before it and the
    // rest can be asked for.
    if (oldestHeld > l + 1)
    {
        skipTo(oldestHeld - 1);
        return 0;
    }
    // Nothing known to be had: the next whole message of the publisher
    // starts the stream again, within what was lacked now. (It is a first
    // part: it ends any join itself.)
    if (oldestHeld == 0 && passNow && sub.highestMsgSeqRcvd > l)
        sub.passUpTo = sub.highestMsgSeqRcvd;
    return 0;
}

// A message for another recipient is stored and counted but not delivered. A replay into a parked
// or nearly full queue is refused before anything is stored, with MSGQ_CONGEST, so the replay
// keeps it. Recovery ends at endRecoverySeq, except for a non-publisher message in non-normal
// recovery with a known publisher that is not leaving.
int32 MessagingTopic::acceptMessage(const TopicMessage& msg, in_addr_t pubIpAddr, const timespec& currTm,
                                    int64 nowNs, const timespec& woTm, TopicMsgSrc msgSrc)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    const uint64 s = msg.hdr.seqNum;
    sub.lastMsgAcptNs = nowNs;
    if (addressedElsewhere(msg.hdr))
    {
        storeAccepted(msg);
        return 0;
    }
    if (msgSrc == SRC_REPLAY && !m_toPipeline &&
        (m_parked || m_target.queue == nullptr ||
         !m_target.queue->hasFreeEntriesAbove(MsgForwarder::THREAD_MSGQ_RESERVED_ENTRIES)))
        return fwFail(MSGQ_CONGEST, -1);
    if (sub.onRecovery && sub.endRecoverySeq != 0 && s >= sub.endRecoverySeq &&
        !(sub.recoveryMode != NORMAL_RECOVERY && sub.publisherIdTxt[0] != '\0' && !sub.onLeavePubTopic &&
          msgSrc != SRC_PUBLISHER))
    {
        sub.onRecovery = false;
        fwLog(LOG_LEVEL_NOTICE,
              "The data recovery for topic [%.16s] is completed at seq# [%lu] in recovery mode [%d]. Expected to end "
              "at seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(s), sub.recoveryMode,
              static_cast<unsigned long>(sub.endRecoverySeq));
    }
    storeAccepted(msg);
    const bool special = m_topicResPtr->recoveryRqsTopic || m_topicResPtr->mrmTopic;
    // The MRM application gets the whole wire message, header included, without joining parts.
    if (m_mrmApplication && !special)
        return deliver(msg.bytes, TopicWire::HEADER_SIZE + msg.hdr.bodyLen, s, msg.hdr, pubIpAddr, currTm, woTm);
    return assemble(msg, pubIpAddr, currTm, woTm);
}

// Joins parts into m_tmpMsgBodyPtr by part number. A new part 0 while joining drops the unfinished
// message. A later part without a current join, or out of order, drops everything. A single-part
// message is delivered straight from the wire buffer with no copy.
int32 MessagingTopic::assemble(const TopicMessage& msg, in_addr_t pubIpAddr, const timespec& currTm,
                               const timespec& woTm)
{
    const int32 part = msg.hdr.msgPartNum;
    const bool more = msg.hdr.more != 0;
    const uint64 s = msg.hdr.seqNum;
    const uint32 len = dataLenOf(msg);
    const char* data = msg.dataMsg.data;
    if (part == 0)
    {
        if (m_processingMultiPartMsg)
        {
            ++m_stats.incomplete;
            if (more)
                fwLog(LOG_LEVEL_NOTICE,
                      "Incomplete multi-part message detected when rcvd next multi-part msg on topic [%.16s] at msg "
                      "seq# [%lu], part# [%d].",
                      m_topicNameTxt, static_cast<unsigned long>(s), part);
            else
                fwLog(LOG_LEVEL_NOTICE, "Incomplete multi-part message detected on topic [%.16s] at msg seq# [%lu].",
                      m_topicNameTxt, static_cast<unsigned long>(s));
            m_processingMultiPartMsg = false;
            m_tmpMsgBufOffset = 0;
        }
        if (!more)
            return deliver(data, len, s, msg.hdr, pubIpAddr, currTm, woTm);
    }
    else if (!m_processingMultiPartMsg || part != m_nextPartNum)
    {
        ++m_stats.incomplete;
        fwLog(LOG_LEVEL_NOTICE,
              "Missing the initial part of a multi-part message detected on topic [%.16s] at msg seq# [%lu]. Message "
              "part# [%d], buffer offset [%u].",
              m_topicNameTxt, static_cast<unsigned long>(s), part, m_tmpMsgBufOffset);
        m_processingMultiPartMsg = false;
        m_tmpMsgBufOffset = 0;
        return 0;
    }
    // Never past the buffer: a message larger than the largest message is
    // refused whole.
    if (len > m_tmpMsgBufSize - m_tmpMsgBufOffset)
    {
        ++m_stats.oversize;
        m_processingMultiPartMsg = false;
        m_tmpMsgBufOffset = 0;
        return fwFail(MSG_TOO_LARGE, -1);
    }
    std::memcpy(m_tmpMsgBodyPtr + m_tmpMsgBufOffset, data, len);
    m_tmpMsgBufOffset += len;
    m_processingMultiPartMsg = more;
    // The next part must carry exactly this number, or the join is dropped.
    m_nextPartNum = part + 1;
    if (more)
        return 0;
    const uint32 total = m_tmpMsgBufOffset;
    m_tmpMsgBufOffset = 0;
    return deliver(m_tmpMsgBodyPtr, total, s, msg.hdr, pubIpAddr, currTm, woTm);
}

// Routes to the pipeline or the message queue. On a replicated topic with a replicator thread, an
// outgoing framework data message of exactly the expected size is also stored for the replicator.
int32 MessagingTopic::deliver(const char* data, uint32 len, uint64 msgTopicSeq, const TopicMsgHeader& hdr,
                              in_addr_t pubIpAddr, const timespec& currTm, const timespec& woTm)
{
    ++m_stats.delivered;
    // Passed to the forwarder with the congestion parameters.
    m_congestParam.paramInt64 = static_cast<int64>(msgTopicSeq);
    if (m_toPipeline)
        return deliverViaPipeline(data, len, msgTopicSeq, hdr, pubIpAddr, currTm, woTm);
    if (m_repliTopic && m_common.replicatorThread() != nullptr && len >= FwIntMessage::DATA_HEADER_SIZE &&
        len <= sizeof(FwIntMessage))
    {
        FwIntMessage& fw = m_bufferedDataMsg;
        std::memcpy(&fw, data, len);
        const Data_t& d = fw.appMsg.data;
        if (fw.appMsg.type == MSG_DATA && d.chnType == MSG_TOPIC_CHANNEL && d.dataDir == OUTGOING_DATA)
        {
            // The expected size is the data length plus REPLI_FW_MSG_FIXED, or the whole struct
            // when the data is at its maximum.
            const uint32 expect = d.dataLen < Data_t::MAX_DATA_LEN
                                      ? d.dataLen + REPLI_FW_MSG_FIXED
                                      : static_cast<uint32>(sizeof(FwIntMessage));
            if (expect == len)
                storeRepliFwMsg(fw, d.channelNameTxt);
            else
                fwLog(LOG_LEVEL_NOTICE,
                      "The framework message size [%u] NOT EQUAL the actual data size [%u] of the replicated outgoing "
                      "topic message.",
                      len, expect);
        }
    }
    return deliverViaQueue(data, len, msgTopicSeq, hdr, pubIpAddr, currTm, woTm);
}

// Splits the data into chunks of Data_t::MAX_DATA_LEN. Each chunk is forwarded with its own
// framework sequence number, part number and more flag; for example, 2.5 times the maximum gives 3
// chunks. Empty data still sends one empty chunk. A put failure stops partway through the message.
// A congested outcome is only logged, and the loop goes on.
int32 MessagingTopic::deliverViaQueue(const char* data, uint32 len, uint64 msgTopicSeq, const TopicMsgHeader& hdr,
                                      in_addr_t pubIpAddr, const timespec& currTm, const timespec& woTm)
{
    if (m_target.queue == nullptr)
        return fwFail(THREAD_NOT_ACTIVE, -1);
    FwIntMessage& m = m_dataMsg;
    m.tm = currTm;
    m.outTm = woTm;
    Data_t& d = m.appMsg.data;
    d.msgTopicSeq = msgTopicSeq;
    d.applMsgSeq = 0;
    d.peerIpAddr = pubIpAddr;
    std::memcpy(d.peerAppIdTxt, hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
    d.peerAppIdTxt[sizeof(ApplicationID) - 1] = '\0';
    d.peerAppInstId = hdr.senderInstId;
    d.peerAppSiteId = hdr.senderSiteId;
    d.msgPartNum = 0;
    uint32 offset = 0;
    do
    {
        const uint32 chunk = std::min<uint32>(len - offset, Data_t::MAX_DATA_LEN);
        d.dataLen = chunk;
        d.more = offset + chunk < len;
        if (chunk > 0)
            std::memcpy(d.buffer, data + offset, chunk);
        m.msgSeqNum = ++m_common.msgSeqNum();
        MsgForwarder::Outcome outcome{};
        if (m_common.forwarder().put(m_target, m, m_parked, m_congestParam, outcome) != 0)
        {
            const int32 code = FrameworkErrno::m_fwErrno;
            if (m_toMsgRepli)
                fwLog(LOG_LEVEL_NOTICE, "Failed [%d] to forward topic [%.16s] message seq# [%lu] to Message Replicator.",
                      code, m_topicNameTxt, static_cast<unsigned long>(msgTopicSeq));
            else
                fwLog(LOG_LEVEL_NOTICE, "Failed [%d] to forward topic [%.16s] message seq# [%lu] to [%.16s].", code,
                      m_topicNameTxt, static_cast<unsigned long>(msgTopicSeq), m_target.recipient);
            return fwFail(code, -1);
        }
        if (outcome == MsgForwarder::FWD_CONGESTED)
            fwLog(LOG_LEVEL_NOTICE,
                  "Unable to forward topic [%.16s] message seq# [%lu] to [%.16s] due to message queue full. Schedule "
                  "retry at next MSL timer event.",
                  m_topicNameTxt, static_cast<unsigned long>(msgTopicSeq), m_target.recipient);
        ++d.msgPartNum;
        offset += chunk;
    } while (offset < len);
    return 0;
}

int32 MessagingTopic::deliverViaPipeline(const char* data, uint32 len, uint64 msgTopicSeq, const TopicMsgHeader& hdr,
                                         in_addr_t pubIpAddr, const timespec& currTm, const timespec& woTm)
{
    Pipeline* pl = m_topicResPtr->pipelinePtr;
    PlMessageStore* store = m_topicResPtr->tmpPlMsgStorePtr;
    if (pl == nullptr)
        return fwFail(RES_PL_NOT_EXIST, -1);
    if (!MsgForwarder::fitsPipeline(len, *pl))
    {
        fwLog(LOG_LEVEL_CRITICAL, "The data message size [%u] is too large to fit into the entry of pipeline [%.16s]",
              len, m_topicResPtr->regParam.pipelineNameTxt);
        return fwFail(MSG_TOO_LARGE, -1);
    }
    // Parked entries are flushed first to keep their order, and the result says whether some are
    // still parked.
    m_parked = m_common.forwarder().flushPipeline(pl, store);
    PipelineMsgHeader h{};
    std::memcpy(h.originatorTxt, m_dataMsg.originatorTxt, sizeof(ResourceName));
    std::memcpy(h.recipientTxt, m_topicResPtr->regParam.threadNameTxt, sizeof(ResourceName));
    h.type = MSG_DATA;
    std::memcpy(h.channelNameTxt, m_topicNameTxt, sizeof(ResourceName));
    h.chnType = MSG_TOPIC_CHANNEL;
    h.msgTopicSeq = msgTopicSeq;
    h.peerIpAddr = pubIpAddr;
    std::memcpy(h.peerAppIdTxt, hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
    h.peerAppInstId = hdr.senderInstId;
    h.peerAppSiteId = hdr.senderSiteId;
    h.fdPtr = m_topicResPtr;
    h.dataDir = INCOMING_DATA;
    h.dataLen = len;
    h.tm = currTm;
    h.outTm = woTm;
    MsgForwarder::Outcome outcome{};
    const int32 r = m_common.forwarder().enqueue(pl, store, m_topicResPtr->regParam.pipelineNameTxt, h, data, m_parked,
                                                 m_topicResPtr->regParam.threadNameTxt, m_topicResPtr->altMsgQueuePtr,
                                                 m_congestParam, outcome);
    if (outcome == MsgForwarder::FWD_CONGESTED)
        fwLog(LOG_LEVEL_NOTICE,
              "Unable to forward topic [%.16s] message seq# [%lu] to [%.16s] due to pipeline full. Schedule retry at "
              "next MSL timer event.",
              m_topicNameTxt, static_cast<unsigned long>(msgTopicSeq), m_topicResPtr->regParam.pipelineNameTxt);
    return r;
}

int32 MessagingTopic::processBufferedMsg()
{
    // Always returns 0, so processMessage does not check it.
    if (m_toPipeline)
        m_parked = m_common.forwarder().flushPipeline(m_topicResPtr->pipelinePtr, m_topicResPtr->tmpPlMsgStorePtr);
    else
        m_parked = m_common.forwarder().flushQueue(m_target);
    return 0;
}

// ---- acknowledgements ----

int32 MessagingTopic::sendAck(TopicDataMsgAck& ack, uint64, bool recovery, int64 nowNs)
{
    // Acknowledgements sent on receipt stamp the received time, unlike the timer path in
    // sendAckIfDue.
    m_subRecPtr->lastMsgRcvdNs = nowNs;
    return putAck(ack, recovery, nowNs);
}

// The acknowledgement carries the last accepted number and sets or clears the recovery flag.
// lastAckSentNs is stamped before sending, so a failed send still delays the next timed
// acknowledgement. lastMsgSeqAcked moves only on success, so sendAckAfterAccept sees the interval
// as still unacknowledged.
int32 MessagingTopic::putAck(TopicDataMsgAck& ack, bool recovery, int64 nowNs)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    const timespec now = m_common.clock().wallTime();
    ack.hdr.tm = MslWireTime{static_cast<int64>(now.tv_sec), static_cast<int64>(now.tv_nsec)};
    ack.lastSeqNumRcvd = sub.lastAcptMsgSeq;
    if (recovery)
        ack.msgFlags |= TopicDataMsgAck::RECOVERY_FLAG;
    else
        ack.msgFlags &= static_cast<uint8>(~TopicDataMsgAck::RECOVERY_FLAG);
    sub.lastAckSentNs = nowNs;
    if (m_ackChannelPtr->send(reinterpret_cast<const char*>(&ack), static_cast<int32>(TopicWire::ACK_SIZE)) != 0)
        return -1;
    sub.lastMsgSeqAcked = sub.lastAcptMsgSeq;
    return 0;
}

// Sends a timer acknowledgement only when publisher data came after the last acknowledgement and a
// full topic timeout has passed since it. For example, with a 500 ms timeout, an acknowledgement
// sent at 1.0 s allows the next from 1.5 s.
int32 MessagingTopic::sendAckIfDue(int64 nowNs)
{
    if (m_subRecPtr == nullptr || !m_topicResPtr->regParam.activeSubscriber || m_topicResPtr->mrmTopic)
        return 0;
    SubscriptionRecord& sub = *m_subRecPtr;
    const int64 timeoutNs = static_cast<int64>(m_settings.topicTimeoutMs) * 1000000;
    if (!sub.subscribeReady || sub.lastPubDataNs <= sub.lastAckSentNs || nowNs - sub.lastAckSentNs < timeoutNs)
        return 0;
    // Not a sign of the publisher: the subscription's own quiet is judged
    // by what it receives, so the time received stays.
    if (putAck(m_tmpTopicMsgAck, m_settings.skipWaitAckOnTopicRecovery && sub.onRecovery, nowNs) == 0)
    {
        fwLog(LOG_LEVEL_DEBUG, "Sent topic ACK on topic [%.16s] at seq# [%lu], a topic time-out after the last.",
              m_topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq));
        return 0;
    }
    const int32 code = FrameworkErrno::m_fwErrno;
    fwLog(LOG_LEVEL_NOTICE, "Error [%d] sending topic ACK on topic [%.16s].", code, m_topicNameTxt);
    return fwFail(code, -1);
}

// Acknowledges live messages at interval numbers, and at a batch end on replicated or MRM paths.
int32 MessagingTopic::sendAckAfterAccept(TopicMsgSrc msgSrc, bool lastMsgInBatch, int64 nowNs)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    if (msgSrc != SRC_PUBLISHER || !m_topicResPtr->regParam.activeSubscriber)
        return 0;
    const uint64 l = sub.lastAcptMsgSeq;
    // A run taken at once (what was held past a filled gap) may step over
    // the interval's number: stepping over it counts as reaching it.
    const bool interval = l != 0 && (l % m_numUnackMsgMax == 0 || (l > sub.lastMsgSeqAcked &&
                                                                   l / m_numUnackMsgMax !=
                                                                       sub.lastMsgSeqAcked / m_numUnackMsgMax));
    const bool batchEnd =
        lastMsgInBatch && (m_repliTopic || m_common.replicatorThread() != nullptr || m_mrmApplication);
    if (!interval && !batchEnd)
        return 0;
    if (sendAck(m_tmpTopicMsgAck, l, m_settings.skipWaitAckOnTopicRecovery && sub.onRecovery, nowNs) == 0)
    {
        fwLog(LOG_LEVEL_DEBUG, "Sent topic ACK on topic [%.16s] at seq# [%lu].", m_topicNameTxt,
              static_cast<unsigned long>(l));
        return 0;
    }
    const int32 code = FrameworkErrno::m_fwErrno;
    fwLog(LOG_LEVEL_NOTICE, "Error [%d] sending topic ACK on topic [%.16s].", code, m_topicNameTxt);
    return fwFail(code, -1);
}

int32 MessagingTopic::sendTopicHeartbeatAck(bool gapDetected)
{
    if (m_subRecPtr == nullptr || !m_topicResPtr->regParam.activeSubscriber)
        return 0;
    SubscriptionRecord& sub = *m_subRecPtr;
    fwLog(LOG_LEVEL_DEBUG, "Send TOPIC_HEARTBEAT_ACK on topic [%.16s] with last seq# acpt [%lu]", m_topicNameTxt,
          static_cast<unsigned long>(sub.lastAcptMsgSeq));
    // A detected gap or a running recovery sets the recovery flag, but only when
    // skipWaitAckOnTopicRecovery is on.
    const bool recovery = m_settings.skipWaitAckOnTopicRecovery && (gapDetected || sub.onRecovery);
    return sendAck(m_tmpTopicHeartbeatAck, sub.lastAcptMsgSeq, recovery, m_common.clock().monoNs());
}

// ---- buffering during recovery ----

void MessagingTopic::resetBufferMsgInRecovery()
{
    // Clears buffering, replay and any pending congested message. The once-only log flags are not
    // reset here.
    m_bufMsgInBuffering = false;
    m_bufMsgInReplay = false;
    m_bufMsgFirstSeq = 0;
    m_bufMsgLastSeq = 0;
    m_bufMsgNumReplayed = 0;
    m_bufMsgTmxCnt = 0;
    m_bufMsgLastReplayInCongested.hdr.seqNum = 0;
    if (m_bufMsgInRcvyPtr != nullptr)
        m_bufMsgInRcvyPtr->reset();
}

// Restarts the ring with this message as both the first and the last buffered message.
void MessagingTopic::startBuffering(const TopicMessage& msg, in_addr_t pubIpAddr, const char* why)
{
    fwLog(LOG_LEVEL_INFO, "Start buffering for recovery in topic [%.16s] from seq# [%lu] when %s.", m_topicNameTxt,
          static_cast<unsigned long>(msg.hdr.seqNum), why);
    resetBufferMsgInRecovery();
    m_bufMsgInBuffering = true;
    m_bufMsgFirstSeq = msg.hdr.seqNum;
    m_bufMsgLastSeq = msg.hdr.seqNum;
    m_bufMsgFirstAddr = pubIpAddr;
    int32 idx = -1;
    m_bufMsgInRcvyPtr->enqueue(msg, &idx, 1, 0);
}

// When the ring is full, the oldest message leaves. While buffering, it is dropped and the first
// number moves on. During replay, the pending congested message and then the oldest are pushed
// through processMessage as forced replays, so the message is accepted rather than lost. A failure
// stops buffering.
int32 MessagingTopic::storeBuffered(const TopicMessage& msg, const timespec& currTm, int64 nowNs)
{
    if (m_bufMsgInRcvyPtr->getNumFreeEntry() == 0)
    {
        m_bufMsgInRcvyPtr->dequeue(m_tmpTopicMsgReplay, 1, 0);
        m_bufMsgFirstSeq = m_tmpTopicMsgReplay.hdr.seqNum + 1;
        if (!m_bufMsgInReplay)
        {
            if (!m_bufMsgFullInBufferingLog)
                fwLog(LOG_LEVEL_NOTICE,
                      "Message buffer in recovery is full during buffering on topic [%.16s], start to drop first "
                      "buffered msg from seq# [%lu].",
                      m_topicNameTxt, static_cast<unsigned long>(m_tmpTopicMsgReplay.hdr.seqNum));
            m_bufMsgFullInBufferingLog = true;
        }
        else
        {
            if (!m_bufMsgFullInReplayLog)
                fwLog(LOG_LEVEL_NOTICE,
                      "Message buffer in recovery is full during replay on topic [%.16s], start to replay message now "
                      "from seq# [%lu].",
                      m_topicNameTxt, static_cast<unsigned long>(m_tmpTopicMsgReplay.hdr.seqNum));
            m_bufMsgFullInReplayLog = true;
            uint64 gap = 0;
            static const timespec noWireTm{};
            if (m_bufMsgLastReplayInCongested.hdr.seqNum != 0)
            {
                if (processMessage(m_bufMsgLastReplayInCongested, m_bufMsgFirstAddr, currTm, nowNs, noWireTm, gap,
                                   SRC_FORCE_REPLAY, false) != 0)
                {
                    const int32 code = FrameworkErrno::m_fwErrno;
                    fwLog(LOG_LEVEL_ERROR,
                          "Unexpected error [%d] returned when replay buffered msg on topic [%.16s] seq# [%lu] when "
                          "buffer full, stop buffering msg for recovery.",
                          code, m_topicNameTxt, static_cast<unsigned long>(m_bufMsgLastReplayInCongested.hdr.seqNum));
                    resetBufferMsgInRecovery();
                    return fwFail(code, -1);
                }
                m_bufMsgLastReplayInCongested.hdr.seqNum = 0;
            }
            // Pushed only if it has not been accepted already.
            if (m_tmpTopicMsgReplay.hdr.seqNum > m_subRecPtr->lastAcptMsgSeq &&
                processMessage(m_tmpTopicMsgReplay, m_bufMsgFirstAddr, currTm, nowNs, noWireTm, gap, SRC_FORCE_REPLAY,
                               false) != 0)
            {
                const int32 code = FrameworkErrno::m_fwErrno;
                fwLog(LOG_LEVEL_ERROR,
                      "Unexpected error [%d] returned when replay buffered msg on topic [%.16s] seq# [%lu] when buffer "
                      "full, stop buffering msg for recovery.",
                      code, m_topicNameTxt, static_cast<unsigned long>(m_tmpTopicMsgReplay.hdr.seqNum));
                resetBufferMsgInRecovery();
                return fwFail(code, -1);
            }
        }
    }
    int32 idx = -1;
    m_bufMsgInRcvyPtr->enqueue(msg, &idx, 1, 0);
    m_bufMsgLastSeq = msg.hdr.seqNum;
    return 0;
}

// Called with the result of processing a live message, and returns that result unless storing
// fails. Only TOPIC_MSG is buffered. A gap larger than maxPubGapRecovery, or a non-normal
// recovery, starts buffering. A jump in numbers restarts it, replaying first if the recovery end
// is already inside the ring.
int32 MessagingTopic::bufferMsgInRecovery(const TopicMessage& msg, in_addr_t pubIpAddr, const timespec& currTm,
                                          int64 nowNs, int32 lastStatus, int32 lastError, uint64 gapSize)
{
    // Sets the error again, because logging and the calls in between may have changed
    // FrameworkErrno.
    auto keep = [&]() { return lastStatus != 0 ? fwFail(lastError, lastStatus) : lastStatus; };
    if (m_bufMsgInRcvySize == 0 || m_subRecPtr == nullptr || msg.hdr.cmdType != TOPIC_MSG)
        return keep();
    SubscriptionRecord& sub = *m_subRecPtr;
    const uint64 s = msg.hdr.seqNum;
    const bool gap = lastStatus != 0 && lastError == MSL_MSG_GAP;
    if (!m_bufMsgInBuffering)
    {
        if (gap && gapSize > m_topicResPtr->regParam.maxPubGapRecovery)
            startBuffering(msg, pubIpAddr, "message lost");
        else if (sub.onRecovery && sub.recoveryMode != NORMAL_RECOVERY)
            startBuffering(msg, pubIpAddr, gap ? "message lost" : "MRM recovery started");
        return keep();
    }
    // Recovery is over and the live message was processed cleanly, so the buffered copies are no
    // longer needed.
    if (!sub.onRecovery && lastStatus == 0)
    {
        fwLog(LOG_LEVEL_INFO,
              "Stop buffering msg for recovery on topic [%.16s] from seq# [%lu] to [%lu] after recovery done with last "
              "acpt seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(m_bufMsgFirstSeq), static_cast<unsigned long>(m_bufMsgLastSeq),
              static_cast<unsigned long>(sub.lastAcptMsgSeq));
        resetBufferMsgInRecovery();
        return keep();
    }
    if (s <= m_bufMsgLastSeq)
        return keep();
    if (s > m_bufMsgLastSeq + 1)
    {
        if (m_bufMsgInReplay && sub.endRecoverySeq != 0 && sub.endRecoverySeq <= m_bufMsgLastSeq)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "Message lost found in topic [%.16s] during buffering and replay for recovery, start to replay all "
                  "message now from seq# [%lu] to [%lu], and restart buffering from seq# [%lu].",
                  m_topicNameTxt, static_cast<unsigned long>(m_bufMsgFirstSeq),
                  static_cast<unsigned long>(m_bufMsgLastSeq), static_cast<unsigned long>(s));
            replayRound(currTm, nowNs, false, true);
        }
        else
            fwLog(LOG_LEVEL_NOTICE,
                  "Message lost found in topic [%.16s] during buffering for recovery, current buffered msg from seq# "
                  "[%lu] to [%lu], and restart buffering from seq# [%lu].",
                  m_topicNameTxt, static_cast<unsigned long>(m_bufMsgFirstSeq),
                  static_cast<unsigned long>(m_bufMsgLastSeq), static_cast<unsigned long>(s));
        startBuffering(msg, pubIpAddr, "message lost");
        return keep();
    }
    const int32 r = storeBuffered(msg, currTm, nowNs);
    return r != 0 ? r : keep();
}

int32 MessagingTopic::replayBufferedMsgInRecovery(const TopicMessage* msg, const timespec& currTm, int64 nowNs,
                                                  bool replayInTimer, bool replayInGap)
{
    // Nothing happens without a ring or while not buffering.
    if (m_bufMsgInRcvySize == 0 || !m_bufMsgInBuffering)
        return 0;
    if (!m_bufMsgInReplay)
    {
        // Starts only when msg is the number just before the first buffered one and the ring
        // reaches the recovery end. For example, first 101, msg 100, last 150 and end 140 start a
        // replay.
        if (msg == nullptr || msg->hdr.seqNum + 1 != m_bufMsgFirstSeq ||
            m_bufMsgLastSeq < m_subRecPtr->endRecoverySeq)
            return 0;
        fwLog(LOG_LEVEL_NOTICE,
              "Trigger replay buffered msg for recovery on topic [%.16s] from seq# [%lu] to [%lu], with end recovery "
              "seq# [%lu] and last acpt seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(m_bufMsgFirstSeq), static_cast<unsigned long>(m_bufMsgLastSeq),
              static_cast<unsigned long>(m_subRecPtr->endRecoverySeq),
              static_cast<unsigned long>(m_subRecPtr->lastAcptMsgSeq));
        m_bufMsgInReplay = true;
        m_bufMsgNumReplayed = 0;
    }
    return replayRound(currTm, nowNs, replayInTimer, replayInGap);
}

int32 MessagingTopic::onTimerReplayBufferedMsgInRecovery(const timespec& currTm, int64 nowNs)
{
    if (!m_bufMsgInReplay)
        return 0;
    // Replays only on every bufMsgInRcvyTimerMultiplier-th timer tick.
    if (++m_bufMsgTmxCnt < m_settings.bufMsgInRcvyTimerMultiplier)
        return 0;
    m_bufMsgTmxCnt = 0;
    return replayRound(currTm, nowNs, true, false);
}

// Replays at most bufMsgInRcvyReplayMax messages a round, or all of them when inGap. Congestion
// pauses the replay and keeps the message for the next round. The newest buffered message is
// processed as a publisher message, unless the round comes from the timer, and as the batch end,
// so acknowledgements follow. Replaying it ends the replay.
int32 MessagingTopic::replayRound(const timespec& currTm, int64 nowNs, bool fromTimer, bool inGap)
{
    SubscriptionRecord& sub = *m_subRecPtr;
    const uint32 replayMax = m_settings.bufMsgInRcvyReplayMax;
    if (fromTimer || inGap)
        m_bufMsgNumReplayed = 0;
    const TopicMsgSrc src = inGap ? SRC_FORCE_REPLAY : SRC_REPLAY;
    static const timespec noWireTm{};
    uint64 gap = 0;
    auto congested = [&](const TopicMessage& m) {
        m_bufMsgLastReplayInCongested = m;
        if (!m_bufMsgCongestedLog)
            fwLog(LOG_LEVEL_NOTICE,
                  "Message queue congested during replay of buffered msg on topic [%.16s] seq# [%lu], pause replay now "
                  "and wait for next replay timer",
                  m_topicNameTxt, static_cast<unsigned long>(m.hdr.seqNum));
        m_bufMsgCongestedLog = true;
        return 0;
    };
    auto failed = [&](const TopicMessage& m) {
        const int32 code = FrameworkErrno::m_fwErrno;
        fwLog(LOG_LEVEL_ERROR,
              "Unexpected error [%d] returned when replay buffered msg on topic [%.16s] seq# [%lu], stop replay and "
              "buffering msg for recovery.",
              code, m_topicNameTxt, static_cast<unsigned long>(m.hdr.seqNum));
        resetBufferMsgInRecovery();
        return fwFail(code, -1);
    };
    if (m_bufMsgLastReplayInCongested.hdr.seqNum != 0)
    {
        fwLog(LOG_LEVEL_DEBUG,
              "Replay unprocessed msg in last round with error MSGQ_CONGEST on topic [%.16s] with seq# [%lu], last "
              "buffered msg [%lu], end recovery seq# [%lu] with last acpt seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(m_bufMsgLastReplayInCongested.hdr.seqNum),
              static_cast<unsigned long>(m_bufMsgLastSeq), static_cast<unsigned long>(sub.endRecoverySeq),
              static_cast<unsigned long>(sub.lastAcptMsgSeq));
        const bool newest = m_bufMsgLastReplayInCongested.hdr.seqNum == m_bufMsgLastSeq;
        // Replaying the newest message as the publisher's lets processMessage treat it as live.
        const TopicMsgSrc s = newest && !fromTimer ? SRC_PUBLISHER : src;
        if (processMessage(m_bufMsgLastReplayInCongested, m_bufMsgFirstAddr, currTm, nowNs, noWireTm, gap, s,
                           newest) != 0)
            return FrameworkErrno::m_fwErrno == MSGQ_CONGEST ? 0 : failed(m_bufMsgLastReplayInCongested);
        m_bufMsgCongestedLog = false;
        m_bufMsgLastReplayInCongested.hdr.seqNum = 0;
        ++m_bufMsgNumReplayed;
        if (newest)
        {
            fwLog(LOG_LEVEL_INFO, "Replay buffered msg on topic [%.16s] is completed with last msg seq# [%lu]%s.",
                  m_topicNameTxt, static_cast<unsigned long>(m_bufMsgLastSeq), sub.onRecovery ? "" : " with recovery done");
            resetBufferMsgInRecovery();
            return 0;
        }
    }
    fwLog(LOG_LEVEL_DEBUG,
          "Replay buffered msg on topic [%.16s] from seq# [%lu] to [%lu], last buffered msg [%lu], end recovery seq# "
          "[%lu] with last acpt seq# [%lu].",
          m_topicNameTxt, static_cast<unsigned long>(m_bufMsgFirstSeq),
          static_cast<unsigned long>(m_bufMsgFirstSeq + replayMax - 1), static_cast<unsigned long>(m_bufMsgLastSeq),
          static_cast<unsigned long>(sub.endRecoverySeq), static_cast<unsigned long>(sub.lastAcptMsgSeq));
    while (inGap || m_bufMsgNumReplayed < replayMax)
    {
        // An empty ring ends the replay.
        if (m_bufMsgInRcvyPtr->dequeue(m_tmpTopicMsgReplay, 1, 0) != 0)
        {
            resetBufferMsgInRecovery();
            return 0;
        }
        const TopicMessage& m = m_tmpTopicMsgReplay;
        const uint64 s = m.hdr.seqNum;
        // The first number moves on as each message leaves, so storeBuffered and passGap see what
        // is left.
        m_bufMsgFirstSeq = s + 1;
        const bool newest = s == m_bufMsgLastSeq;
        if (s <= sub.lastAcptMsgSeq && !newest)
            continue; // already accepted: the round goes one further
        if (newest)
        {
            if (s > sub.lastAcptMsgSeq &&
                processMessage(m, m_bufMsgFirstAddr, currTm, nowNs, noWireTm, gap, fromTimer ? src : SRC_PUBLISHER,
                               true) != 0)
                return FrameworkErrno::m_fwErrno == MSGQ_CONGEST ? congested(m) : failed(m);
            fwLog(LOG_LEVEL_INFO, "Replay buffered msg on topic [%.16s] is completed with last msg seq# [%lu]%s.",
                  m_topicNameTxt, static_cast<unsigned long>(s), sub.onRecovery ? "" : " with recovery done");
            resetBufferMsgInRecovery();
            return 0;
        }
        if (processMessage(m, m_bufMsgFirstAddr, currTm, nowNs, noWireTm, gap, src, false) != 0)
            return FrameworkErrno::m_fwErrno == MSGQ_CONGEST ? congested(m) : failed(m);
        ++m_bufMsgNumReplayed;
    }
    return 0;
}
