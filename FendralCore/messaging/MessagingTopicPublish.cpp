// MessagingTopic: the publishing side. Sending a message in parts under the
// baton and the acknowledgement window, and the topic heartbeat.
#include "FendralCore/messaging/MessagingTopic.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/messaging/MslSocket.h"
#include "FendralCore/messaging/TopicWindow.h"
#include "FendralCore/runtime/FwLog.h"

#include <cassert>
#include <cstring>
#include <sched.h>
#include <time.h>

namespace
{
// Nanoseconds in a millisecond. decideWindow divides monotonic-clock differences by it to turn
// acknowledgement silence into whole milliseconds.
constexpr int64 NS_PER_MS = 1000000;

// The whole count goes into tv_nsec, so a caller must pass less than one second (1,000,000
// microseconds) for the timespec to be valid for nanosleep.
void pauseMicros(int32 microseconds)
{
    timespec t{0, static_cast<long>(microseconds) * 1000};
    // The return value is not read: a sleep cut short by a signal just ends early, and the send
    // loop tries again either way.
    nanosleep(&t, nullptr);
}

// Widens both fields to int64, so the wire header does not depend on the platform's sizes of
// time_t and long.
MslWireTime wireTime(const timespec& t)
{
    return MslWireTime{static_cast<int64>(t.tv_sec), static_cast<int64>(t.tv_nsec)};
}

#ifndef NDEBUG
// Debug-only hash over the message bytes: each byte is XORed in, then the value is multiplied. It
// is never sent; it only lets the next send after a rewound failure be checked against the message
// that failed.
uint64 digest(const char* msg, uint32 len)
{
    uint64 h = 1469598103934665603ull;
    for (uint32 i = 0; i < len; ++i)
        h = (h ^ static_cast<uint8>(msg[i])) * 1099511628211ull;
    return h;
}
#endif
} // namespace

// Takes the topic's publish baton. A negative limitNs waits without limit, so it then only returns
// true. Otherwise it returns false once more than limitNs of monotonic time has passed. An
// uncontended first try returns without reading the clock.
bool MessagingTopic::takeBaton(int64 limitNs)
{
    TopicRecord& rec = *m_topicRecPtr;
    if (rec.tryTakeBaton())
        return true;
    const int64 start = m_common.clock().monoNs();
    // Scope guard on rec.batonWaiters: it adds one while this thread waits and takes it off on
    // every return, including a timeout, so the count cannot be left raised.
    struct Waiting
    {
        std::atomic<int32>& count;
        explicit Waiting(std::atomic<int32>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
        ~Waiting() { count.fetch_sub(1, std::memory_order_release); }
    } waiting(rec.batonWaiters);
    // spins starts at 1, so the clock is read and the thread yields only on every
    // BATON_SPINS_BEFORE_YIELD-th failed try, not on the first.
    for (int32 spins = 1;; ++spins)
    {
        if (rec.tryTakeBaton())
            return true;
        // A bounded spin, then the processor goes to the holder: a holder
        // preempted on this core must be able to finish.
        if (spins % BATON_SPINS_BEFORE_YIELD == 0)
        {
            // The deadline is checked only at yield points, so the real wait can pass limitNs by
            // up to one batch of spins.
            if (limitNs >= 0 && m_common.clock().monoNs() - start > limitNs)
                return false;
            sched_yield();
        }
    }
}

// Each path in sendMessage and sendTopicHeartbeat that took the baton calls this before it
// returns.
void MessagingTopic::releaseBaton()
{
    m_topicRecPtr->releaseBaton();
}

// Sends one wire part. A WOULD_BLOCK failure is retried up to PART_SEND_TRY_CNT times, with a
// pause of PART_SEND_PAUSE_US between tries. Any other error returns -1 at once and leaves the
// channel's code in FrameworkErrno. When the tries run out, it logs the sequence state and fails
// with WOULD_BLOCK.
int32 MessagingTopic::sendPart(const char* bytes, int32 len)
{
    for (int32 attempt = 1;; ++attempt)
    {
        if (m_dataChannelPtr->send(bytes, len) == 0)
            return 0;
        // send reports its failure through the framework errno, not through its return value.
        const int32 code = FrameworkErrno::m_fwErrno;
        if (code != WOULD_BLOCK)
            return -1;
        if (attempt >= PART_SEND_TRY_CNT)
        {
            const TopicRecord& rec = *m_topicRecPtr;
            fwLog(LOG_LEVEL_INFO,
                  "The multicast socket send buffer for topic [%.16s] is full. Last message seq# sent [%lu], last ACK "
                  "rcvd [%lu], last DR site ACK rcvd [%lu].",
                  m_topicNameTxt, static_cast<unsigned long>(rec.lastMsgSeq.load(std::memory_order_relaxed)),
                  static_cast<unsigned long>(rec.lastAckedSeq.load(std::memory_order_relaxed)),
                  static_cast<unsigned long>(rec.lastDrAckedSeq.load(std::memory_order_relaxed)));
            return fwFail(WOULD_BLOCK, -1);
        }
        pauseMicros(PART_SEND_PAUSE_US);
    }
}

// Copies the topic record's sequence, acknowledgement and subscriber counters into a
// TopicWindowInput and lets decideTopicWindow choose. It returns 0 to send and -1 to hold. The
// decision's code goes out through code even when the message is sent, and sendMessage then
// returns it as a failure after sending.
int32 MessagingTopic::decideWindow(uint64 parts, bool forceSend, int32& code)
{
    const TopicRecord& rec = *m_topicRecPtr;
    TopicWindowInput in;
    in.parts = parts;
    in.outstandingMax = m_outstandingMsgMax;
    in.numUnackMax = m_numUnackMsgMax;
    // The acknowledgement timeout is three topic timeouts. For example, a topicTimeoutMs of 500
    // gives 1500 ms, and that is the figure the no-ACK logs print.
    in.ackTimeoutMs = 3 * static_cast<int64>(m_settings.topicTimeoutMs);
    in.lastMsgSeq = rec.lastMsgSeq.load(std::memory_order_relaxed);
    const int64 ackNs = rec.lastAckRcvdNs.load(std::memory_order_relaxed);
    // A receive time of zero means no acknowledgement has been heard yet.
    in.anyAck = ackNs != 0;
    // Each kind counts from its slowest live subscriber, not its fastest.
    in.ackedAll = rec.windowAckedSeq.load(std::memory_order_relaxed);
    in.ackedRemote = rec.windowRemoteAckedSeq.load(std::memory_order_relaxed);
    in.ackedDr = rec.windowDrAckedSeq.load(std::memory_order_relaxed);
    in.ackedMrm = rec.windowMrmAckedSeq.load(std::memory_order_relaxed);
    in.ackedRemoteMrm = rec.windowRemoteMrmAckedSeq.load(std::memory_order_relaxed);
    in.ackedDrMrm = rec.windowDrMrmAckedSeq.load(std::memory_order_relaxed);
    // Silence counts only over time the service spent reading
    // acknowledgements: a service busy elsewhere, with acknowledgements
    // waiting in its socket, has not heard a subscriber stop.
    const int64 heard = m_common.heardNs();
    // Whole milliseconds from t up to the heard time, or 0 if t was never set or is not before it.
    // For example, heard 5,300,000 ns and t 2,100,000 ns give 3 ms, because integer division drops
    // the remainder.
    auto since = [heard](int64 t) { return t != 0 && heard > t ? (heard - t) / NS_PER_MS : 0; };
    in.sinceAckMs = since(ackNs);
    in.sinceDrMs = since(rec.lastDrAckRcvdNs.load(std::memory_order_relaxed));
    in.sinceMrmMs = since(rec.lastMrmAckRcvdNs.load(std::memory_order_relaxed));
    in.sinceDrMrmMs = since(rec.lastDrMrmAckRcvdNs.load(std::memory_order_relaxed));
    in.drAckSeen = rec.lastDrAckRcvdNs.load(std::memory_order_relaxed) != 0;
    in.numEffectiveSub = rec.numEffectiveSub.load(std::memory_order_relaxed);
    in.numRemoteSub = rec.numRemoteSub.load(std::memory_order_relaxed);
    in.numDrSiteSub = rec.numDrSiteSub.load(std::memory_order_relaxed);
    in.numEffectiveMrmSub = rec.numEffectiveMrmSub.load(std::memory_order_relaxed);
    in.numRemoteMrmSub = rec.numRemoteMrmSub.load(std::memory_order_relaxed);
    in.numDrSiteMrmSub = rec.numDrSiteMrmSub.load(std::memory_order_relaxed);
    in.waitDr = m_waitForDrSiteAck;
    in.waitMrm = m_waitForMrmAck;
    in.site = m_common.siteId();
    in.forceSend = forceSend;
    const TopicWindowDecision d = decideTopicWindow(in);
    // Narrowed only for the %d in the log text.
    const int32 ms = static_cast<int32>(in.ackTimeoutMs);
    // The notes are bit flags, so one call may print several of these logs.
    if (d.notes & TopicWindowDecision::NOTE_NO_ACK)
        fwLog(LOG_LEVEL_INFO, "No ACK rcvd on topic [%.16s] over [%d] msec.", m_topicNameTxt, ms);
    if (d.notes & TopicWindowDecision::NOTE_NO_DR_ACK)
        fwLog(LOG_LEVEL_INFO, "No ACK rcvd from DR site on topic [%.16s] over [%d] msec.", m_topicNameTxt, ms);
    if (d.notes & TopicWindowDecision::NOTE_NO_MRM_ACK)
        fwLog(LOG_LEVEL_INFO, "No ACK rcvd from MRM on topic [%.16s] over [%d] msec.", m_topicNameTxt, ms);
    if (d.notes & TopicWindowDecision::NOTE_NO_DR_MRM_ACK)
        fwLog(LOG_LEVEL_INFO, "No ACK rcvd from DR site MRM on topic [%.16s] over [%d] msec.", m_topicNameTxt, ms);
    code = d.code;
    return d.send ? 0 : -1;
}

// A staged part goes into the multipart staging queue and reaches the topic ring only after the
// whole message has been sent. An unstaged part goes straight into the ring at lastMsgBufIdx.
void MessagingTopic::storeSent(const TopicMessage& msg, bool staged)
{
    if (staged)
    {
        int32 idx = -1;
        // The staging ring holds the largest message's parts.
        m_multipartMsgPtr->enqueue(msg, &idx, 1, 0);
        return;
    }
    storeInRing(*m_bufferPtr, msg, m_topicRecPtr->lastMsgBufIdx);
}

// Sends one message as parts of at most DATA_MAX bytes each. Every part carries its own topic
// sequence number, and all of it happens under the baton, so parts of different senders never
// interleave. If a part fails and rewindOnFailure is set, lastMsgSeq and the ring index go back to
// where they were before the message. Without it, the parts already sent stay. msgSeq receives the
// last number in use.
int32 MessagingTopic::sendMessage(const char* msg, uint32 len, uint64& msgSeq, uint64 applSeqNum,
                                  bool rewindOnFailure, const char* recipientAppId, int32 recipientInstId,
                                  bool forceSend)
{
    // Checked before the baton is taken, so an oversized message never holds it.
    if (len > m_common.globalData().m_maxMsgSize)
        return fwFail(MSG_TOO_LARGE, -1);
    if (m_topicRecPtr == nullptr)
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not a publisher topic.", m_topicNameTxt);
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    }
    TopicRecord& rec = *m_topicRecPtr;
    // Checked once without the baton so that a topic which is not ready fails fast, and checked
    // again after the baton is taken.
    if (m_topicResPtr->status.load(std::memory_order_acquire) != RES_ACTIVE ||
        !rec.publishReady.load(std::memory_order_acquire))
    {
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to send.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
    // The wait is bounded by BATON_WAIT_NS, and a timeout is reported as WOULD_BLOCK so the caller
    // may try again.
    if (!takeBaton(BATON_WAIT_NS))
    {
        fwLog(LOG_LEVEL_INFO, "Timeout waiting for the baton to send via topic [%.16s]. Return WOULD_BLOCK.",
              m_topicNameTxt);
        return fwFail(WOULD_BLOCK, -1);
    }
    // A message may have been taken back while this thread waited.
    if (!rec.publishReady.load(std::memory_order_acquire))
    {
        releaseBaton();
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s] not ready to send.", m_topicNameTxt);
        return fwFail(MSL_TOPIC_NOT_ACTIVE, -1);
    }
#ifndef NDEBUG
    // Numbers given back are sent again only with the message they carried.
    if (m_rewound)
        assert(len == m_rewoundLen && digest(msg, len) == m_rewoundHash &&
               "a message sent after a rewound failure must be the one that failed");
    // Cleared once a message gets this far, so only the first send after a rewind is checked.
    m_rewound = false;
#endif
    // Wall time goes into every part's header. Monotonic time records when the topic last sent,
    // for timeout checks.
    const timespec now = m_common.clock().wallTime();
    const int64 nowNs = m_common.clock().monoNs();
    // Ceiling division. For example, with a DATA_MAX of 1000, len 2500 gives 3 parts. A len of 0
    // gives 0 parts, yet the do-while below still sends one empty part.
    const uint64 parts = (static_cast<uint64>(len) + TopicDataMsg::DATA_MAX - 1) / TopicDataMsg::DATA_MAX;
    int32 windowCode = 0;
    // Every refusal releases the baton, and the caller sees WOULD_BLOCK.
    if (decideWindow(parts, forceSend, windowCode) != 0)
    {
        fwLog(LOG_LEVEL_DEBUG,
              "The topic [%.16s] is not ready to send. Last message seq# sent [%lu], last ACK rcvd [%lu], last DR "
              "site ACK rcvd [%lu].",
              m_topicNameTxt, static_cast<unsigned long>(rec.lastMsgSeq.load(std::memory_order_relaxed)),
              static_cast<unsigned long>(rec.lastAckedSeq.load(std::memory_order_relaxed)),
              static_cast<unsigned long>(rec.lastDrAckedSeq.load(std::memory_order_relaxed)));
        releaseBaton();
        return fwFail(WOULD_BLOCK, -1);
    }

    TopicDataMsg& d = m_tmpTopicMsg.dataMsg;
    // The recipient is zeroed first, so a shorter or absent id leaves no bytes from the previous
    // message. At most size-1 bytes are copied, so the last byte stays zero. The subscriber's
    // addressedElsewhere treats a leading zero as addressed to all.
    std::memset(d.hdr.recipientAppIdTxt, 0, sizeof(ApplicationID));
    if (recipientAppId != nullptr)
        std::memcpy(d.hdr.recipientAppIdTxt, recipientAppId, strnlen(recipientAppId, sizeof(ApplicationID) - 1));
    d.hdr.recipientInstId = recipientInstId;
    d.hdr.resendFlag = 0;
    d.pubRecoverySessId = 0;
    d.hdr.tm = wireTime(now);
    d.hdr.msgPartNum = 0;
    // Saved so that a rewind can restore both values exactly.
    const uint64 prevTopicSeq = rec.lastMsgSeq.load(std::memory_order_relaxed);
    const int32 prevBufIdx = rec.lastMsgBufIdx;
    // Staging is used only with a rewind request, more than one part, and a staging queue. A
    // single part that fails was never stored, so it needs no staging.
    const bool staged = rewindOnFailure && parts > 1 && m_multipartMsgPtr != nullptr;
    if (staged)
        m_multipartMsgPtr->reset();

    // Each part takes the next number. For example, a last number of 41 and 3 parts give 42, 43
    // and 44.
    uint64 seq = prevTopicSeq;
    uint32 offset = 0;
    do
    {
        const uint32 dataLen = std::min<uint32>(len - offset, TopicDataMsg::DATA_MAX);
        ++seq;
        rec.lastMsgSeq.store(seq, std::memory_order_relaxed);
        d.hdr.seqNum = seq;
        d.dataLen = dataLen;
        // more is 1 on every part except the last.
        d.hdr.more = offset + dataLen < len ? 1 : 0;
        d.hdr.bodyLen = dataLen + TopicWire::DATA_BODY_FIXED;
        if (dataLen > 0)
            std::memcpy(d.data, msg + offset, dataLen);
        // Only the header and this part's body are sent, not the whole message buffer.
        if (sendPart(m_tmpTopicMsg.bytes, static_cast<int32>(TopicWire::HEADER_SIZE + d.hdr.bodyLen)) != 0)
        {
            const int32 code = FrameworkErrno::m_fwErrno;
            if (rewindOnFailure)
            {
                // Nothing of this message stays: the caller sends it again.
                rec.lastMsgSeq.store(prevTopicSeq, std::memory_order_relaxed);
                rec.lastMsgBufIdx = prevBufIdx;
                if (staged)
                    m_multipartMsgPtr->reset();
#ifndef NDEBUG
                m_rewound = true;
                m_rewoundLen = len;
                m_rewoundHash = digest(msg, len);
#endif
            }
            else
                rec.lastMsgSeq.store(seq - 1, std::memory_order_relaxed);
            // Without a rewind, lastMsgSeq stays at the last part actually sent. For example, if
            // 42 and 43 went out and 44 failed, msgSeq is 43. With a rewind, msgSeq is 41.
            msgSeq = rec.lastMsgSeq.load(std::memory_order_relaxed);
            // The send time is updated even on failure, since parts may have gone out.
            rec.lastMsgSentTime = now;
            rec.lastMsgSentNs = nowNs;
            releaseBaton();
            return fwFail(code, -1);
        }
        // A part is kept for resending only after its send succeeded.
        storeSent(m_tmpTopicMsg, staged);
        ++d.hdr.msgPartNum;
        // Every m_numUnackMsgMax-th number restarts the topic timeout interval. For example, with
        // a value of 100, sending 300 records 300 and the current time.
        if (seq % m_numUnackMsgMax == 0)
        {
            rec.lastTmIntervalMsgSeq = seq;
            rec.lastTopicTimeoutNs = nowNs;
        }
        offset += dataLen;
    } while (offset < len);

    // applSeqNum only rises. A lower value, or zero, leaves it as it is.
    if (applSeqNum > rec.applSeqNum)
        rec.applSeqNum = applSeqNum;
    if (staged)
    {
        // Moves the staged parts into the ring, in order, once all of them have gone out.
        while (m_multipartMsgPtr->dequeue(m_tmpTopicMsg2, 1, 0) == 0)
            storeInRing(*m_bufferPtr, m_tmpTopicMsg2, rec.lastMsgBufIdx);
    }
    msgSeq = seq;
    rec.lastMsgSentTime = now;
    rec.lastMsgSentNs = nowNs;
    releaseBaton();
    // The message has been sent even when the window returned a nonzero code. The caller then sees
    // a failure with that code while msgSeq is already set.
    return windowCode == 0 ? 0 : fwFail(windowCode, -1);
}

// Reads the last sequence number and the application sequence number under the baton, so they
// describe a finished message, and stamps the send time. It then sends outside the baton and
// returns the channel's result directly, with no retry such as sendPart does.
int32 MessagingTopic::sendTopicHeartbeat()
{
    if (m_topicRecPtr == nullptr)
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    TopicRecord& rec = *m_topicRecPtr;
    // A limit of -1 waits without limit, so the result needs no check.
    takeBaton(-1);
    const uint64 applSeqNum = rec.applSeqNum;
    const uint64 lastSeq = rec.lastMsgSeq.load(std::memory_order_relaxed);
    rec.lastMsgSentTime = m_common.clock().wallTime();
    rec.lastMsgSentNs = m_common.clock().monoNs();
    const timespec sentTm = rec.lastMsgSentTime;
    releaseBaton();
    fwLog(LOG_LEVEL_DEBUG, "Send TOPIC_HEARTBEAT on topic [%.16s] with last seq# sent [%lu]. Latest application seq# [%lu].",
          m_topicNameTxt, static_cast<unsigned long>(lastSeq), static_cast<unsigned long>(applSeqNum));
    TopicHeartbeat& hb = m_tmpTopicHeartbeat.heartbeat;
    hb.hdr.tm = wireTime(sentTm);
    hb.lastSeqNumSent = lastSeq;
    hb.applSeqNum = applSeqNum;
    return m_dataChannelPtr->send(m_tmpTopicHeartbeat.bytes, static_cast<int32>(TopicWire::HEARTBEAT_SIZE));
}
