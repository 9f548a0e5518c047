// MessagingTopic: the history ring and what is done with it. Range checks
// and paced resends in slices, the process's history repository (taken
// over, handed over, filled from replicated outgoing messages), and the
// topic's side of the recovery instances' records.
#include "FendralCore/messaging/MessagingTopic.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/messaging/MslSocket.h"
#include "FendralCore/runtime/FwLog.h"

#include <algorithm>
#include <cstring>
#include <time.h>

namespace
{
// Sleeps the calling thread for the given microseconds, passed to nanosleep as nanoseconds with a
// zero seconds field; with no remainder pointer, a sleep cut short by a signal is not resumed.
void pauseMicros(int32 microseconds)
{
    timespec t{0, static_cast<long>(microseconds) * 1000};
    nanosleep(&t, nullptr);
}

// Pause taken after each resendBatchSize records in resendFrom, so a long resend does not flood
// the data channel.
constexpr int32 RESEND_PAUSE_US = 100;
} // namespace

// Adds msg as the newest history record and returns enqueue's result; enqueue moves lastIdx to the
// slot written. Used for the topic's own ring and for the process repository rings alike.
int32 MessagingTopic::storeInRing(TopicRing& ring, const TopicMessage& msg, int32& lastIdx)
{
    // The history keeps the newest: a full ring gives up its oldest entry.
    if (ring.getNumFreeEntry() == 0)
        ring.discardOldest();
    return ring.enqueue(msg, &lastIdx, RING_RETRY_CNT, 0);
}

// Returns the offset from the newest record (offset 0) of the oldest record numbered seq or more,
// and its number in heldSeq. Returns -1 when the ring is empty, a peek fails or even the newest is
// below seq. Example: records 5, 6, 9, 10 (offsets 3..0) and seq 7: the newest, 10, qualifies
// (found 0); mid 2 holds 6, so hi becomes 1; mid 1 holds 9, so found becomes 1. Result: offset 1,
// heldSeq 9.
int32 MessagingTopic::findHeld(uint64 seq, uint64& heldSeq)
{
    heldSeq = 0;
    const int32 lastIdx = historyLastIdx();
    const uint32 n = m_bufferPtr->getNumElem();
    // The shared scratch record m_tmpTopicMsg2 is overwritten here, so callers must peek again
    // before using its contents.
    TopicMessage& m = m_tmpTopicMsg2;
    if (n == 0 || m_bufferPtr->peek(m, lastIdx, 0) != 0 || m.hdr.seqNum < seq)
        return -1;
    // Numbers rise from the oldest record (offset n - 1) to the newest
    // (offset 0), with holes where numbers were passed: the oldest record
    // numbered seq or more is found by halving.
    int32 found = 0;
    uint64 foundSeq = m.hdr.seqNum;
    // Offset 0 was already checked above and qualifies, so the search covers only the older
    // offsets 1..n-1.
    int32 lo = 1;
    int32 hi = static_cast<int32>(n) - 1;
    while (lo <= hi)
    {
        const int32 mid = lo + (hi - lo) / 2;
        if (m_bufferPtr->peek(m, lastIdx, mid) != 0)
            return -1;
        if (m.hdr.seqNum >= seq)
        {
            found = mid;
            foundSeq = m.hdr.seqNum;
            lo = mid + 1;
        }
        else
            hi = mid - 1;
    }
    heldSeq = foundSeq;
    return found;
}

// Publisher-side check before a resend. On success lastSeq is the last number sent; a startSeq
// beyond it is accepted as an empty range.
int32 MessagingTopic::chkResendRange(uint64 startSeq, uint64& lastSeq)
{
    lastSeq = 0;
    if (m_topicRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a publisher topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE || !isPublishReady())
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to send.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
    // The newest number is the topic's last sent sequence, not the newest record in the ring.
    return checkHeldFrom(startSeq, m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed), lastSeq);
}

// Examples with records 5, 6, 9, 10 and newest 10: startSeq 11 gives lastSeq 10 and 0, so the
// caller sees an empty range; startSeq 7 finds 9 and fails; startSeq 6 is held and gives lastSeq
// 10. An empty ring fails even for a startSeq beyond newest.
int32 MessagingTopic::checkHeldFrom(uint64 startSeq, uint64 newest, uint64& lastSeq)
{
    // Past the newest number nothing is lacked: the range is empty, not
    // refused (a requester refused would report a gap that is not there).
    // The first number asked otherwise must be held itself: a hole (a
    // number passed before this history was taken over) is answered as not
    // held.
    uint64 held = 0;
    if (m_bufferPtr->getNumElem() == 0 ||
        (startSeq <= newest && (findHeld(startSeq, held) < 0 || held != startSeq)))
        return fwFail(NO_SUCH_ENTRY, -1);
    lastSeq = newest;
    return 0;
}

// Returns the first held number at or after from (0 if there is none) and the newest held number.
// hole is set when from is missing but an older record exists. Example: records 5, 6, 9, 10 and
// from 7 give 9 with hole set; from 3 gives 5 with no hole, because 3 lies before the history.
uint64 MessagingTopic::nextHeldSeq(uint64 from, uint64& newest, bool& hole)
{
    newest = 0;
    hole = false;
    uint64 held = 0;
    const int32 offset = findHeld(from, held);
    // The peek is repeated because findHeld left the scratch record at the found offset, not at
    // the newest one.
    if (offset < 0 || m_bufferPtr->peek(m_tmpTopicMsg2, historyLastIdx(), 0) != 0)
        return 0;
    newest = m_tmpTopicMsg2.hdr.seqNum;
    // An older record held: from lies inside the history, in a hole.
    hole = held != from && static_cast<uint32>(offset) + 1 < m_bufferPtr->getNumElem();
    return held;
}

// Subscriber-side counterpart of chkResendRange. It measures against the last accepted number, so
// a subscriber can resend what it accepted.
int32 MessagingTopic::chkTailLostResendRange(uint64 startSeq, uint64& lastSeq)
{
    lastSeq = 0;
    if (m_subRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a subscriber topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE || !m_subRecPtr->subscribeReady)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to support tail lost recovery.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
    return checkHeldFrom(startSeq, m_subRecPtr->lastAcptMsgSeq, lastSeq);
}

// Sends held records from startSeq towards the newest, up to both lastSeq and stopSeq, in slices.
// It returns 0 with more set when a slice ends early; lastResentSeq is the last number sent, or 0
// when nothing went out.
int32 MessagingTopic::resendFrom(uint64 startSeq, uint64 lastSeq, uint64& lastResentSeq, bool& more, bool tailLost,
                                 uint8 sessionId, uint64 stopSeq)
{
    lastResentSeq = 0;
    more = false;
    if (startSeq > lastSeq)
        return 0;
    // Each record goes under its own number, looked up by number: a slice
    // may start in a hole (the next held record starts it), but a range whose
    // start has left the history (live sends since pushed it out) fails.
    uint64 held = 0;
    int32 offset = findHeld(startSeq, held);
    // A start not held at the oldest offset means startSeq predates the history. Example: records
    // 5, 6, 9, 10 and startSeq 3 give offset 3 with held 5, and 3 + 1 >= 4, so this fails. With
    // startSeq 7, records 9 and 10 are sent.
    if (offset < 0 || (held != startSeq && static_cast<uint32>(offset) + 1 >= m_bufferPtr->getNumElem()))
        return fwFail(NO_SUCH_ENTRY, -1);
    const int32 lastIdx = historyLastIdx();
    uint64 sent = 0;
    int32 count = 0;
    while (offset >= 0)
    {
        TopicMessage& m = m_tmpTopicMsg2;
        if (m_bufferPtr->peek(m, lastIdx, offset) != 0)
        {
            lastResentSeq = 0;
            return -1;
        }
        const uint64 seq = m.hdr.seqNum;
        // Past the announced end, or a history that started again lower:
        // nothing more belongs to this range.
        if (seq > stopSeq || seq > lastSeq || (sent != 0 && seq <= sent))
            break;
        // Every resent record carries the resend flag. Tail-lost records get their own command
        // type; plain data records carry the recovery session id.
        m.hdr.resendFlag = 1;
        if (tailLost)
            m.hdr.cmdType = TAIL_LOST_RECOVERY_DATA_MSG;
        else if (m.hdr.cmdType == TOPIC_MSG)
            m.dataMsg.pubRecoverySessId = sessionId;
        // The length is capped at the record size, so a body length read from a record cannot make
        // send read past it.
        const uint32 size = std::min<uint32>(TopicWire::HEADER_SIZE + m.hdr.bodyLen, sizeof(TopicMessage));
        if (m_dataChannelPtr->send(m.bytes, static_cast<int32>(size)) != 0)
        {
            lastResentSeq = 0;
            return -1;
        }
        sent = seq;
        --offset;
        ++count;
        // True while more records remain in the requested range; it decides whether ending a slice
        // sets more.
        const bool left = offset >= 0 && sent < stopSeq && sent < lastSeq;
        // This needs count to reach resendBatchSize; a range shorter than that is sent without a
        // pause.
        if (count % m_settings.resendBatchSize == 0)
            pauseMicros(RESEND_PAUSE_US);
        // Every numMsgPerResend records the service thread's status time is refreshed in
        // wall-clock seconds, and the slice ends if anything is left.
        if (count % m_settings.numMsgPerResend == 0)
        {
            m_common.serviceThread()->lastStatusUpdTm.store(m_common.clock().wallTime().tv_sec,
                                                            std::memory_order_relaxed);
            if (left)
            {
                more = true;
                break;
            }
        }
        else if (count % RESEND_MSGS_BEFORE_YIELD == 0 && m_topicRecPtr != nullptr && left)
        {
            more = true;
            break;
        }
    }
    lastResentSeq = sent;
    return 0;
}

// Publisher entry point for a recovery resend. endSeq becomes resendFrom's stop number, and the
// last sent number is the range's upper bound.
int32 MessagingTopic::resend(uint64 msgSeq, uint64 endSeq, uint64& lastResentSeq, bool& more, uint8 recoverySessionId)
{
    lastResentSeq = 0;
    more = false;
    if (m_topicRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a publisher topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE || !isPublishReady())
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to send.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
    const uint64 lastSeq = m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed);
    fwLog(LOG_LEVEL_NOTICE, "Send recovered message topic [%.16s] starting from [%lu]. Last msg seq# [%lu]. Last buf idx [%d].",
          m_topicNameTxt, static_cast<unsigned long>(msgSeq), static_cast<unsigned long>(lastSeq),
          m_topicRecPtr->lastMsgBufIdx);
    return resendFrom(msgSeq, lastSeq, lastResentSeq, more, false, recoverySessionId, endSeq);
}

// Subscriber entry point for tail-lost recovery. Unlike chkTailLostResendRange it refuses without
// logging, and the session id passed is unused because tail-lost records have their command type
// replaced.
int32 MessagingTopic::tailLostResend(uint64 msgSeq, uint64 endSeq, uint64& lastResentSeq, bool& more)
{
    lastResentSeq = 0;
    more = false;
    if (m_subRecPtr == nullptr)
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE || !m_subRecPtr->subscribeReady)
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    const uint64 lastSeq = m_subRecPtr->lastAcptMsgSeq;
    fwLog(LOG_LEVEL_NOTICE, "Recover tail lost for topic [%.16s] starting from [%lu]. Last msg seq# [%lu]. Last buf idx [%d].",
          m_topicNameTxt, static_cast<unsigned long>(msgSeq), static_cast<unsigned long>(lastSeq),
          m_subRecPtr->lastMsgBufIdx);
    return resendFrom(msgSeq, lastSeq, lastResentSeq, more, true, 0, endSeq);
}

// Drains the process repository `from` into this publisher's ring. Numbers are kept, the oldest
// records are dropped if the ring overflows, and the topic's last sent number is raised to the
// newest one taken over.
void MessagingTopic::populateTopicHistory(MessagingCommon::TopicHistoryBuffer& from)
{
    if (m_topicRecPtr == nullptr || from.bufPtr == nullptr)
        return;
    int32 moved = 0;
    uint64 first = 0;
    uint64 last = 0;
    while (from.bufPtr->dequeue(m_tmpTopicMsg2, 1, 0) == 0)
    {
        if (moved++ == 0)
            first = m_tmpTopicMsg2.hdr.seqNum;
        last = m_tmpTopicMsg2.hdr.seqNum;
        storeInRing(*m_bufferPtr, m_tmpTopicMsg2, m_topicRecPtr->lastMsgBufIdx);
    }
    // The repository is now empty, so its last index is reset to -1.
    from.lastBufIdx = -1;
    // Never below the number the topic starts from: a history that holds
    // less than was sent does not number anything again.
    if (last > m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed))
        m_topicRecPtr->lastMsgSeq.store(last, std::memory_order_relaxed);
    // The resource's last number is set only while it is still 0, so an existing value is never
    // replaced.
    if (m_topicResPtr->lastMsgSeqNum == 0)
        m_topicResPtr->lastMsgSeqNum = last;
    fwLog(LOG_LEVEL_INFO,
          "[%d] messages populated to topic [%.16s] history buffer with the first seq# [%lu] and the last seq# [%lu]. "
          "There are currently [%u] message in history buffer.",
          moved, m_topicNameTxt, static_cast<unsigned long>(first), static_cast<unsigned long>(last),
          m_bufferPtr->getNumElem());
}

// Subscriber side: drains this ring into the repository `to` and restamps each record as sent by
// this process, not a resend. The ring is left empty, so its last index becomes -1.
void MessagingTopic::transferTopicHistory(MessagingCommon::TopicHistoryBuffer& to)
{
    if (m_subRecPtr == nullptr || to.bufPtr == nullptr)
        return;
    int32 moved = 0;
    uint64 first = 0;
    uint64 last = 0;
    while (m_bufferPtr->dequeue(m_tmpTopicMsg2, 1, 0) == 0)
    {
        TopicMessage& m = m_tmpTopicMsg2;
        m.hdr.senderInstId = m_common.appInstId();
        m.hdr.senderSiteId = m_common.siteId();
        m.hdr.resendFlag = 0;
        if (moved++ == 0)
            first = m.hdr.seqNum;
        last = m.hdr.seqNum;
        storeInRing(*to.bufPtr, m, to.lastBufIdx);
    }
    m_subRecPtr->lastMsgBufIdx = -1;
    // This overwrites the number rather than raising it: an empty ring leaves it at 0.
    to.lastSeqNum = last;
    fwLog(LOG_LEVEL_INFO,
          "[%d] messages transferred from topic [%.16s] history buffer with the first seq# [%lu] and the last seq# "
          "[%lu].",
          moved, m_topicNameTxt, static_cast<unsigned long>(first), static_cast<unsigned long>(last));
}

// Publisher hand-back: drains the ring into the repository. The repository's last number is raised
// to the topic's last sent number but never lowered, so a ring holding fewer records than were
// sent still keeps numbering continuous.
void MessagingTopic::returnTopicHistory(MessagingCommon::TopicHistoryBuffer& to)
{
    if (m_topicRecPtr == nullptr || to.bufPtr == nullptr)
        return;
    int32 moved = 0;
    uint64 first = 0;
    while (m_bufferPtr->dequeue(m_tmpTopicMsg2, 1, 0) == 0)
    {
        if (moved++ == 0)
            first = m_tmpTopicMsg2.hdr.seqNum;
        storeInRing(*to.bufPtr, m_tmpTopicMsg2, to.lastBufIdx);
    }
    m_topicRecPtr->lastMsgBufIdx = -1;
    const uint64 last = m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed);
    to.lastSeqNum = std::max(to.lastSeqNum, last);
    fwLog(LOG_LEVEL_INFO,
          "[%d] messages returned from topic [%.16s] history buffer with the first seq# [%lu]. Last sent seq# [%lu].",
          moved, m_topicNameTxt, static_cast<unsigned long>(first), static_cast<unsigned long>(last));
}

// Turns one outgoing application message into TOPIC_MSG records in the topic's repository,
// numbered on from the repository's last number. Topics without a repository are skipped.
void MessagingTopic::insertToTopicHistoryBuffer(const ResourceName& topicNameTxt, uint64 lastTopicSeq,
                                                const char* buf, uint32 len, const timespec& tm, uint64 applSeqNum)
{
    MessagingCommon::TopicHistoryBuffer* hist = m_common.topicHistory(topicNameTxt);
    if (hist == nullptr || hist->bufPtr == nullptr)
        return;
    // The number is raised to the sender's topic sequence first, so the records written below
    // continue from whichever of the two is higher.
    if (hist->lastSeqNum < lastTopicSeq)
        hist->lastSeqNum = lastTopicSeq;
    hist->applSeqNum = applSeqNum;
    TopicDataMsg& d = m_tmpTopicMsgReplay.dataMsg;
    d.hdr = TopicMsgHeader{};
    d.hdr.cmdType = TOPIC_MSG;
    std::memcpy(d.hdr.senderAppIdTxt, m_common.appIdTxt(), sizeof(ApplicationID));
    d.hdr.senderInstId = m_common.appInstId();
    d.hdr.senderSiteId = m_common.siteId();
    d.hdr.tm = MslWireTime{static_cast<int64>(tm.tv_sec), static_cast<int64>(tm.tv_nsec)};
    std::memcpy(d.topicNameTxt, topicNameTxt, sizeof(ResourceName));
    d.pubRecoverySessId = 0;
    uint32 offset = 0;
    int32 part = 0;
    // This is a do-while, so a zero-length message still stores one empty record with part 0 and
    // more 0. Example: len of 2.5 × DATA_MAX gives parts 0, 1 and 2 of DATA_MAX, DATA_MAX and half
    // of it, with more set on the first two, numbered last + 1 to last + 3.
    do
    {
        const uint32 dataLen = std::min<uint32>(len - offset, TopicDataMsg::DATA_MAX);
        d.hdr.seqNum = ++hist->lastSeqNum;
        d.hdr.msgPartNum = part++;
        d.hdr.more = offset + dataLen < len ? 1 : 0;
        d.hdr.bodyLen = dataLen + TopicWire::DATA_BODY_FIXED;
        d.dataLen = dataLen;
        if (dataLen > 0)
            std::memcpy(d.data, buf + offset, dataLen);
        storeInRing(*hist->bufPtr, m_tmpTopicMsgReplay, hist->lastBufIdx);
        offset += dataLen;
    } while (offset < len);
}

// Adds a replicated outgoing framework message to the topic's repository. Multi-part messages are
// collected per originator in m_largeMsgRepository and inserted once complete.
int32 MessagingTopic::storeRepliFwMsg(const FwIntMessage& fwMsg, const ResourceName& topicNameTxt)
{
    const Data_t& d = fwMsg.appMsg.data;
    // What a peer sent: never more than a framework message holds.
    if (d.dataLen > Data_t::MAX_DATA_LEN || d.msgPartNum < 0)
        return fwFail(MSL_INVALID_MSG_SIZE, -1);
    // A single-part message, or no large-message buffers at all, goes straight to the history; in
    // the latter case each part becomes its own entry.
    const bool whole = d.msgPartNum == 0 && !d.more;
    if (m_largeMsgRepository.empty() || whole)
    {
        insertToTopicHistoryBuffer(topicNameTxt, d.msgTopicSeq, d.buffer, d.dataLen, fwMsg.tm, d.applMsgSeq);
        return 0;
    }
    ResourceName origin{};
    // At most size - 1 bytes are copied into the zeroed key, so the originator text stays
    // terminated.
    std::memcpy(origin, fwMsg.originatorTxt, sizeof(ResourceName) - 1);
    const auto it = m_largeMsgRepository.find(UInt128(origin, true));
    // Parts from an originator with no assembly buffer are dropped without error.
    if (it == m_largeMsgRepository.end())
        return 0;
    LargeMsgBuffer& buf = it->second;
    // A part out of order abandons the partial message. Example: last part 2 and a part 4 arrive:
    // the buffer is reset and 4 is dropped. A part 0 arriving instead starts a new message.
    if (d.msgPartNum != buf.lastPartNumRcvd + 1)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Incomplete topic [%.16s] outgoing multi-part message [%lu] encountered from [%.16s]. Expected part [%d], "
              "received part [%d]. Discard the incomplete message.",
              topicNameTxt, static_cast<unsigned long>(d.msgTopicSeq), origin, buf.lastPartNumRcvd + 1, d.msgPartNum);
        buf.lastPartNumRcvd = -1;
        buf.bufOffset = 0;
        if (d.msgPartNum != 0)
            return 0;
    }
    // Written as a subtraction so the check cannot overflow; a message that would not fit is
    // discarded whole.
    if (d.dataLen > buf.bufSize - buf.bufOffset)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Topic [%.16s] outgoing multi-part message [%lu] received from [%.16s] is too large. The current message "
              "part is [%d]. Discard and continue.",
              topicNameTxt, static_cast<unsigned long>(d.msgTopicSeq), origin, d.msgPartNum);
        buf.lastPartNumRcvd = -1;
        buf.bufOffset = 0;
        return 0;
    }
    std::memcpy(buf.bufPtr.get() + buf.bufOffset, d.buffer, d.dataLen);
    buf.bufOffset += d.dataLen;
    buf.lastPartNumRcvd = d.msgPartNum;
    if (d.more)
        return 0;
    // The whole message is inserted under the last part's topic sequence, application sequence and
    // time; the buffer is then reset for the next message.
    insertToTopicHistoryBuffer(topicNameTxt, d.msgTopicSeq, buf.bufPtr.get(), buf.bufOffset, fwMsg.tm, d.applMsgSeq);
    buf.lastPartNumRcvd = -1;
    buf.bufOffset = 0;
    return 0;
}

// ---- recovery instances ----

int32 MessagingTopic::processMrmMessage(const TopicMessage& msg, const TopicDataMsg*& dataMsgPtr, int64 nowNs,
                                        uint64& gapSize)
{
    // Accepts a record heard on a recovery-instance topic. It keeps the receipt time and highest
    // number, checks the number follows the last accepted one, and stores it. It points dataMsgPtr
    // at an embedded recovered message and acknowledges every m_numUnackMsgMax accepted numbers. A
    // gap returns MSL_MSG_GAP with its size in gapSize.
    dataMsgPtr = nullptr;
    gapSize = 0;
    if (m_subRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a subscriber topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    SubscriptionRecord& sub = *m_subRecPtr;
    sub.lastMsgRcvdNs = nowNs;
    const uint64 s = msg.hdr.seqNum;
    if (s > sub.highestMsgSeqRcvd)
        sub.highestMsgSeqRcvd = s;
    // Before the subscription is ready only receipt is recorded; nothing is accepted.
    if (!sub.subscribeReady)
        return 0;
    const uint64 l = sub.lastAcptMsgSeq;
    if (s != l + 1)
    {
        // Nothing accepted: an instance's topic is heard only while this
        // process needs it, and a request starts its count again (last
        // accepted 0), as a late join without recovery starts a topic.
        const bool skipLateJoin = sub.lastMsgAcptNs == 0 && m_topicResPtr->regParam.skipLateJoinRecovery;
        // A late join takes any number as the start, but only with nothing accepted and on an MRM
        // topic or with late-join recovery skipped before anything was accepted.
        const bool lateJoin = l == 0 && (m_topicResPtr->mrmTopic || skipLateJoin);
        if (lateJoin && msg.hdr.msgPartNum != 0)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "The first message seq# [%lu] rcvd on topic [%.16s] is an incomplete multi-part message, which "
                  "should not happen in MRM topic. Discard and continue.",
                  static_cast<unsigned long>(s), m_topicNameTxt);
            return 0;
        }
        // A number already accepted is a duplicate and is dropped silently.
        if (!lateJoin && s <= l)
        {
            fwLog(LOG_LEVEL_DEBUG,
                  "Message discarded in topic [%.16s]. Current msg seq# [%lu], last accepted msg seq# [%lu], skip late "
                  "join flag [%d], current msg part# [%d].",
                  m_topicNameTxt, static_cast<unsigned long>(s), static_cast<unsigned long>(l),
                  m_topicResPtr->regParam.skipLateJoinRecovery, msg.hdr.msgPartNum);
            return 0;
        }
        if (!lateJoin)
        {
            if (!sub.onRecovery && noteGap(l))
                fwLog(LOG_LEVEL_NOTICE, "Message gap detected in topic [%.16s]. Received seq# [%lu], expect seq# [%lu].",
                      m_topicNameTxt, static_cast<unsigned long>(s), static_cast<unsigned long>(l + 1));
            // Example: last accepted 10 and 14 received give a gap of 3 (11, 12 and 13).
            gapSize = s - 1 - l;
            return fwFail(MSL_MSG_GAP, -1);
        }
    }
    sub.lastMsgAcptNs = nowNs;
    // Recovery ends once a number at or past its announced end is accepted.
    if (sub.onRecovery && sub.endRecoverySeq != 0 && sub.endRecoverySeq <= s)
    {
        sub.onRecovery = false;
        fwLog(LOG_LEVEL_NOTICE, "The data recovery for topic [%.16s] is completed with end recovery seq# [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(sub.endRecoverySeq));
    }
    storeAccepted(msg);
    int32 result = 0;
    const TopicMrmMsg& mrm = msg.mrmMsg;
    const uint32 carried = mrm.dataLen; // a packed field: read by value
    const uint32 dataLen = std::min<uint32>(carried, TopicMrmMsg::MRM_DATA_MAX);
    // The record must hold the MRM data header and a full topic header before the embedded
    // message's fields are read.
    if (dataLen >= TopicWire::MRM_DATA_HEADER + TopicWire::HEADER_SIZE)
    {
        const auto* data = reinterpret_cast<const MrmDataMsg*>(mrm.mrmData);
        const uint32 cmd = data->mrmCmd;
        if (cmd == MRM_QUICK_RECOVERY_MSG || cmd == MRM_LONG_RECOVERY_MSG)
        {
            const uint64 embedded = uint64{TopicWire::HEADER_SIZE} + data->recoveredMsg.hdr.bodyLen;
            // The embedded message's own length must fill exactly the rest of the MRM data;
            // anything else leaves dataMsgPtr null and fails.
            if (embedded != dataLen - TopicWire::MRM_DATA_HEADER)
            {
                fwLog(LOG_LEVEL_NOTICE,
                      "Incorrect embedded topic message size on topic [%.16s] within MrmDataMsg. Expected [%u], rcvd "
                      "[%lu].",
                      m_topicNameTxt, dataLen - TopicWire::MRM_DATA_HEADER, static_cast<unsigned long>(embedded));
                result = fwFail(MSL_INVALID_MSG_SIZE, -1);
            }
            else
                dataMsgPtr = &data->recoveredMsg;
        }
    }
    if (sub.lastAcptMsgSeq != 0 && sub.lastAcptMsgSeq % m_numUnackMsgMax == 0)
    {
        // The error code is saved and restored so an ACK failure cannot replace the code behind
        // result, such as MSL_INVALID_MSG_SIZE.
        const int32 code = FrameworkErrno::m_fwErrno;
        if (sendAck(m_tmpTopicMsgAck, sub.lastAcptMsgSeq, m_settings.skipWaitAckOnTopicRecovery && sub.onRecovery,
                    nowNs) != 0)
            fwLog(LOG_LEVEL_NOTICE, "Error [%d] sending topic ACK on topic [%.16s].", FrameworkErrno::m_fwErrno,
                  m_topicNameTxt);
        FrameworkErrno::m_fwErrno = code;
    }
    return result;
}

// Lets an MRM application publish on its MRM topic. Quick recovery resends the caller's record
// unchanged. The other commands are wrapped in a numbered MRM record built in the shared
// m_tmpTopicMsg under the baton, and kept in the history.
int32 MessagingTopic::sendMrmMessage(MrmCmdType mrmCmd, uint32 mrmSessionId, const char* msg, int32 len,
                                     const char* appId, int32 appInstId)
{
    if (!m_mrmApplication || !m_topicResPtr->mrmTopic)
    {
        fwLog(LOG_LEVEL_NOTICE, "sendMrmMessage() can only be called by MRM on MRM topic.");
        return fwFail(FUNC_NOT_ALLOWED, -1);
    }
    if (m_topicRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a publisher topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE || !isPublishReady())
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to send.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
    // len is bounded before any copy; a null msg is allowed only with length 0.
    if (len < 0 || static_cast<uint32>(len) > TopicWire::DATA_MSG_MAX || (msg == nullptr && len > 0))
        return fwFail(MSG_TOO_LARGE, -1);
    // Retries a send only while it fails with WOULD_BLOCK, for up to PART_SEND_TRY_CNT attempts,
    // pausing PART_SEND_PAUSE_US between them; any other error ends it at once.
    auto sendTries = [&](const char* bytes, int32 size) {
        for (int32 attempt = 1;; ++attempt)
        {
            if (m_dataChannelPtr->send(bytes, size) == 0)
                return 0;
            if (FrameworkErrno::m_fwErrno != WOULD_BLOCK || attempt >= PART_SEND_TRY_CNT)
                return -1;
            pauseMicros(PART_SEND_PAUSE_US);
        }
    };
    if (mrmCmd == MRM_QUICK_RECOVERY_MSG)
    {
        // The caller's topic message, sent again as it is: its own number,
        // no baton, no history.
        if (static_cast<uint32>(len) < TopicWire::HEADER_SIZE + TopicWire::DATA_BODY_FIXED)
            return fwFail(MSL_INVALID_MSG_SIZE, -1);
        TopicMessage& q = m_tmpTopicMsgReplay;
        std::memcpy(q.bytes, msg, static_cast<size_t>(len));
        if (TopicWire::HEADER_SIZE + q.hdr.bodyLen != static_cast<uint32>(len))
            return fwFail(MSL_INVALID_MSG_SIZE, -1);
        q.hdr.cmdType = QUICK_RECOVERY_DATA_MSG;
        q.hdr.resendFlag = 1;
        return sendTries(q.bytes, len);
    }
    if (mrmCmd != MRM_TOPIC_RSP && mrmCmd != MRM_RECOVERY_FAILURE && mrmCmd != MRM_LONG_RECOVERY_MSG)
    {
        fwLog(LOG_LEVEL_NOTICE, "Unexpected MRM message type [%d] for transmission.", mrmCmd);
        return fwFail(MRM_UNEXPECTED_CMD, -1);
    }
    TopicRecord& rec = *m_topicRecPtr;
    // No return follows until releaseBaton below, so every path after this point releases what it
    // takes.
    takeBaton(-1);
    const timespec now = m_common.clock().wallTime();
    TopicMrmMsg& m = m_tmpTopicMsg.mrmMsg;
    m.hdr.cmdType = MRM_TOPIC_MESSAGE;
    std::memset(m.hdr.recipientAppIdTxt, 0, sizeof(ApplicationID));
    if (appId != nullptr)
        std::memcpy(m.hdr.recipientAppIdTxt, appId, strnlen(appId, sizeof(ApplicationID) - 1));
    m.hdr.recipientInstId = appInstId;
    m.hdr.tm = MslWireTime{static_cast<int64>(now.tv_sec), static_cast<int64>(now.tv_nsec)};
    m.hdr.msgPartNum = 0;
    m.hdr.more = 0;
    m.hdr.resendFlag = 0;
    m.pubRecoverySessId = 0;
    if (mrmCmd == MRM_LONG_RECOVERY_MSG)
    {
        auto* data = reinterpret_cast<MrmDataMsg*>(m.mrmData);
        data->mrmCmd = MRM_LONG_RECOVERY_MSG;
        data->mrmSessionId = mrmSessionId;
        // Long recovery nests the caller's record after the MRM data header, so the carried length
        // is len plus that header, matching what processMrmMessage checks.
        std::memcpy(&data->recoveredMsg, msg, static_cast<size_t>(len));
        data->recoveredMsg.hdr.resendFlag = 1;
        m.dataLen = static_cast<uint32>(len) + TopicWire::MRM_DATA_HEADER;
    }
    else
    {
        std::memcpy(m.mrmData, msg, static_cast<size_t>(len));
        m.dataLen = static_cast<uint32>(len);
    }
    m.hdr.bodyLen = m.dataLen + TopicWire::DATA_BODY_FIXED;
    // The next number is committed only after a successful send, so a failed send leaves it to be
    // used again.
    const uint64 seq = rec.lastMsgSeq.load(std::memory_order_relaxed) + 1;
    m.hdr.seqNum = seq;
    const int32 r = sendTries(m_tmpTopicMsg.bytes, static_cast<int32>(TopicWire::HEADER_SIZE + m.hdr.bodyLen));
    // The send's error code is kept before the clock and ring calls below, so it is the code
    // returned on failure.
    const int32 code = FrameworkErrno::m_fwErrno;
    if (r == 0)
    {
        rec.lastMsgSeq.store(seq, std::memory_order_relaxed);
        storeInRing(*m_bufferPtr, m_tmpTopicMsg, rec.lastMsgBufIdx);
        // Each number that is a multiple of m_numUnackMsgMax marks the start of a new ACK interval
        // with the time it was sent.
        if (seq % m_numUnackMsgMax == 0)
        {
            rec.lastTmIntervalMsgSeq = seq;
            rec.lastTopicTimeoutNs = m_common.clock().monoNs();
        }
    }
    // The last-sent times are updated even when the send failed.
    rec.lastMsgSentTime = now;
    rec.lastMsgSentNs = m_common.clock().monoNs();
    // The data record is the publisher's again.
    m_tmpTopicMsg.hdr.cmdType = TOPIC_MSG;
    // The topic name is written back, so the next data message built in this shared record names
    // this topic.
    std::memcpy(m_tmpTopicMsg.dataMsg.topicNameTxt, m_topicNameTxt, sizeof(ResourceName));
    releaseBaton();
    return r == 0 ? 0 : fwFail(code, -1);
}
