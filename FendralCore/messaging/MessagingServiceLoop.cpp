// MessagingService: the thread body, one pass of the loop in each mode, the
// framework events of the two queues, and the service timer.
#include "FendralCore/messaging/MessagingService.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/foundation/Timer.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/runtime/FwLog.h"
#include "FendralCore/runtime/ResourceManager.h"
#include "FendralCore/runtime/ThreadEntryGuard.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace
{
// Works in both directions: monotonic nanosecond differences are divided by it to log
// milliseconds, and millisecond settings are multiplied by it to compare them with nanosecond
// stamps.
constexpr int64 NS_PER_MS = 1000000;

// These three codes count as a full receiving queue. refuseOpen then discards its answer with a
// warning and returns 0, where any other send failure returns -1.
bool isFullQueueCode(int32 code)
{
    return code == BUFFER_FULL || code == HEAD_INDEX_CHANGED || code == LOCK_FAILED;
}

// The failing step's own line, then the line every failing step shares.
void logStepError(const char* text)
{
    // The code is read once, so both lines report the same value. The text passed in must hold
    // exactly one %d for it.
    const int32 code = FrameworkErrno::m_fwErrno;
    fwLog(LOG_LEVEL_ERROR, text, code);
    fwLog(LOG_LEVEL_ERROR, "Error [%d] occurred. Ignore and continue.", code);
}
} // namespace

// execExitHdr is set to 1 first. Only a loop that ended on terminate, after the leave
// notifications went out, sets it to 0, so a failed initialize leaves it at 1.
int32 MessagingService::run(int32& execExitHdr)
{
    execExitHdr = 1;
    return runGuarded("Messaging Service", [&]() -> int32 {
        if (initialize() != 0)
        {
            const int32 code = FrameworkErrno::m_fwErrno;
            fwLog(LOG_LEVEL_ERROR, "Error [%d] occurred. Proceed thread termination.", code);
            m_errorTermination = true;
            // A failure that left the error number at zero still returns -1, so the thread never
            // reports a failed start as 0.
            return code != 0 ? code : -1;
        }
        // Outside low-latency mode the timeout is -1, and runOnce passes it through waitLimitMs
        // before each CPU-mode wait. Low-latency passes pick their own wait time from the polling
        // setting.
        const int32 timeoutMs =
            m_optMode != LOW_LATENCY ? -1 : (m_gblData.m_netPolling ? 0 : LOW_LATENCY_WAIT_MS);
        bool terminate = false;
        // Only a TERM event sets terminate. Every other outcome, errors included, goes round for
        // another pass.
        while (!terminate)
            runOnce(timeoutMs, terminate);
        // Reached only once TERM has ended the loop, so leave notifications go out before the
        // thread reports a clean exit.
        sendLeaveNotificationForAllTopic();
        execExitHdr = 0;
        return 0;
    });
}

int32 MessagingService::runOnce(int32 timeoutMs, bool& terminate)
{
    // The mode is tested on every pass. After the pass, due retries and deferred MRM requests are
    // served with a fresh clock reading, unless the pass ended on terminate.
    const int32 r = m_optMode == LOW_LATENCY ? passLowLatency(terminate) : passCpu(waitLimitMs(timeoutMs), terminate);
    if (!terminate && !m_retries.empty())
        serveDueRetries(m_clock.monoNs());
    if (!terminate && !m_mrmDeferred.empty())
        serveDueMrmRqs(m_clock.monoNs());
    return r;
}

int32 MessagingService::passCpu(int32 timeoutMs, bool& terminate)
{
    // The wait fills three parallel arrays up to m_maxNumDesc entries: ready descriptors, their
    // I/O types and their wire-order slots, so index i means the same descriptor in each.
    // notePassReadiness runs even when nothing is ready, so the pass number advances on a timeout
    // too. A count of zero or less serves nothing and still returns 0.
    const int32 n = m_fdWait->wait(m_readyFds.get(), m_ioTypes.get(), m_wireOrder.get(), m_maxNumDesc, timeoutMs);
    notePassReadiness(n);
    if (n <= 0)
        return 0;
    // The two message queues are themselves waitable descriptors, so they are told apart from
    // sockets by comparing pointers.
    FwMessageQueue* high = m_threadResPtr->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY];
    FwMessageQueue* normal = m_threadResPtr->msgQueuePtrArray[MQUEUE_NORMAL];
    // The queue and timer flags start false. rcIdx and racIdx are only used when they are >= 0, so
    // an unset index must be negative.
    ReadyDescriptors fixed;
    // Only the fixed descriptors are picked out here. Every other ready entry is left for
    // serveOtherSockets, which skips these same ones.
    for (int32 i = 0; i < n; ++i)
    {
        const FileDescriptor* fd = m_readyFds[i];
        if (fd == high)
            fixed.high = true;
        else if (fd == normal)
            fixed.normal = true;
        else if (fd == m_timer.get())
            fixed.timer = true;
        else if (fd == m_rcSock->waitable())
            fixed.rcIdx = i;
        else if (fd == m_racSock->waitable())
            fixed.racIdx = i;
    }
    // TERM among the high-priority events ends the pass before any network
    // traffic is read.
    if (fixed.high && processMessage(high, terminate) != 0)
        logStepError("Error [%d] processing messages on high priority queue.");
    // A failure on the high queue is logged and the pass goes on; only terminate cuts it short.
    if (terminate)
        return 0;
    if (fixed.normal && processMessage(normal, terminate) != 0)
        logStepError("Error [%d] processing messages on normal priority queue.");
    if (terminate)
        return 0;
    // The request socket's wire-order slot is taken at the same index the wait reported it ready.
    if (fixed.rcIdx >= 0 && processMslRqs(&m_wireOrder[fixed.rcIdx]) != 0)
        logStepError("Error [%d] processing MSL request.");
    if (fixed.racIdx >= 0 && processMslAck(&m_wireOrder[fixed.racIdx]) != 0)
        logStepError("Error [%d] processing MSL request ACK.");
    serveOtherSockets(n, fixed);
    // The timer is served last, after all traffic read in this pass.
    if (fixed.timer)
        serveTimer();
    return 0;
}

int32 MessagingService::passLowLatency(bool& terminate)
{
    // A low-latency pass waits 0 ms when network polling is set, otherwise LOW_LATENCY_WAIT_MS.
    // The queues and the timer are handled below without any readiness report.
    const int32 n = m_fdWait->wait(m_readyFds.get(), m_ioTypes.get(), m_wireOrder.get(), m_maxNumDesc,
                                   m_gblData.m_netPolling ? 0 : LOW_LATENCY_WAIT_MS);
    notePassReadiness(n);
    const int64 now = m_clock.monoNs();
    // This measures the gap since the previous low-latency pass. For example, with timerIntervalMs
    // 100 and stsRptIntervalMs 5000, a gap of 250 ms logs at DEBUG, one of 6000 ms logs at INFO,
    // and one of 150 ms logs nothing.
    const int64 elapsedMs = (now - m_lastPassNs) / NS_PER_MS;
    if (elapsedMs > m_settings.stsRptIntervalMs)
        fwLog(LOG_LEVEL_INFO, "Elapse time [%ld] > status report interval [%d].", static_cast<long>(elapsedMs),
              m_settings.stsRptIntervalMs);
    else if (elapsedMs > 2 * static_cast<int64>(m_settings.timerIntervalMs))
        fwLog(LOG_LEVEL_DEBUG, "Elapse time [%ld] > timer interval x 2 [%d].", static_cast<long>(elapsedMs),
              2 * m_settings.timerIntervalMs);
    // Updated on every pass, logged or not, so each gap is measured from the pass just before it.
    m_lastPassNs = now;

    ReadyDescriptors fixed;
    for (int32 i = 0; i < n; ++i)
    {
        if (m_readyFds[i] == m_rcSock->waitable())
            fixed.rcIdx = i;
        else if (m_readyFds[i] == m_racSock->waitable())
            fixed.racIdx = i;
    }
    // Both queues are read on every low-latency pass whether or not they were reported ready. An
    // empty queue ends processMessage with 0 through BUFFER_EMPTY.
    if (processMessage(m_threadResPtr->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY], terminate) != 0)
        logStepError("Error [%d] processing messages on high priority queue.");
    if (terminate)
        return 0;
    if (processMessage(m_threadResPtr->msgQueuePtrArray[MQUEUE_NORMAL], terminate) != 0)
        logStepError("Error [%d] processing messages on normal priority queue.");
    if (terminate)
        return 0;
    // The request and ACK handlers run on every pass, and get nullptr when their socket was not
    // reported ready.
    if (processMslRqs(fixed.rcIdx >= 0 ? &m_wireOrder[fixed.rcIdx] : nullptr) != 0)
        logStepError("Error [%d] processing MSL request.");
    if (processMslAck(fixed.racIdx >= 0 ? &m_wireOrder[fixed.racIdx] : nullptr) != 0)
        logStepError("Error [%d] processing MSL request ACK.");
    serveOtherSockets(n, fixed);
    // Without the timer descriptor, the timer event runs once more than timerIntervalMs has passed
    // since the last run. With 100 ms it runs on the first pass after 100 ms. m_drainAllAck is
    // cleared here just as serveTimer clears it.
    if (now - m_lastTimerNs > static_cast<int64>(m_settings.timerIntervalMs) * NS_PER_MS)
    {
        m_lastTimerNs = now;
        m_drainAllAck = false;
        processMslTimerEvent();
    }
    return 0;
}

void MessagingService::notePassReadiness(int32 numReady)
{
    // prevWaitNs is when the previous wait returned. m_passWaitNs and m_passNo then describe the
    // wait just finished.
    const int64 prevWaitNs = m_passWaitNs;
    m_passWaitNs = m_clock.monoNs();
    ++m_passNo;
    // A data socket not reported readable held nothing when a wait
    // returned: what arrived before was read. One readable now was empty
    // at the last wait unless it was readable then too.
    for (int32 i = 0; i < numReady; ++i)
    {
        FileDescriptor* fd = m_readyFds[i];
        // Descriptors without a channel record, the fixed descriptors and ACK sockets are skipped.
        // Only data sockets keep read-up-to stamps.
        auto* rec = static_cast<MslChannelRecord*>(fd->getInfoPtr());
        if (rec == nullptr || fd == m_timer.get() || fd == m_rcSock->waitable() || fd == m_racSock->waitable() ||
            fd == m_threadResPtr->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY] ||
            fd == m_threadResPtr->msgQueuePtrArray[MQUEUE_NORMAL] || !rec->isDataSocket(fd))
            continue;
        // A socket not ready at the previous wait held nothing then, so all it had before that
        // wait was read. Example: ready at pass 7, not at 8, ready at 9. At 9, dataReadyPass is 7
        // and 7+1 differs from 9, so the stamp rises to the time wait 8 returned. Ready at both 8
        // and 9, it does not move.
        if (rec->dataReadyPass + 1 != m_passNo)
            rec->dataReadUpToNs = std::max(rec->dataReadUpToNs, prevWaitNs);
        rec->dataReadyPass = m_passNo;
    }
}

// With no channel, everything is taken as read up to now. A channel ready in this pass keeps its
// own stamp. One not ready now was empty at the latest wait, so the stamp is at least that wait's
// time. The result never passes the current clock.
int64 MessagingService::dataReadUpToNs(const MslChannelRecord* chn) const
{
    const int64 nowNs = m_clock.monoNs();
    if (chn == nullptr)
        return nowNs;
    const int64 upTo =
        chn->dataReadyPass == m_passNo ? chn->dataReadUpToNs : std::max(chn->dataReadUpToNs, m_passWaitNs);
    return std::min(upTo, nowNs);
}

// Every ready descriptor not already served as a queue, the timer, or the request or ACK socket is
// handed to serveTopicSocket. A failure is logged by channel kind and the loop goes on, so this
// always returns 0.
int32 MessagingService::serveOtherSockets(int32 numReady, const ReadyDescriptors& fixed)
{
    for (int32 i = 0; i < numReady; ++i)
    {
        FileDescriptor* fd = m_readyFds[i];
        if (i == fixed.rcIdx || i == fixed.racIdx || fd == m_timer.get() ||
            fd == m_threadResPtr->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY] ||
            fd == m_threadResPtr->msgQueuePtrArray[MQUEUE_NORMAL])
            continue;
        auto* rec = static_cast<MslChannelRecord*>(fd->getInfoPtr());
        if (rec == nullptr)
            continue;
        // One channel record owns both a data socket and an ACK socket. Which one became ready
        // decides how it is read and which message is logged.
        const bool data = rec->isDataSocket(fd);
        if (serveTopicSocket(rec, data, &m_wireOrder[i]) == 0)
            continue;
        switch (rec->kind)
        {
        case MSL_MRM_LOCAL_CHANNEL:
            logStepError(data ? "Error [%d] processing MRM topic message." : "Error [%d] processing MRM topic message ACK.");
            break;
        case MSL_MRM_CROSS_SITE_CHANNEL:
            logStepError(data ? "Error [%d] processing MRM cross-site topic message."
                              : "Error [%d] processing MRM cross-site topic message ACK.");
            break;
        case MSL_MRM_REQUEST_CHANNEL:
            logStepError(data ? "Error [%d] processing MRM request topic message."
                              : "Error [%d] processing MRM request topic message ACK.");
            break;
        case MSL_REPLICATION_CHANNEL:
            logStepError(data ? "Error [%d] processing replication topic message."
                              : "Error [%d] processing replication topic message ACK.");
            break;
        default:
            logStepError(data ? "Error [%d] processing topic message." : "Error [%d] processing topic message ACK.");
            break;
        }
    }
    return 0;
}

// Reads one batch and throws it away, counting each datagram as dropped. A missing socket, or
// WOULD_BLOCK with nothing queued, returns 0; any other receive error returns -1.
int32 MessagingService::drainTopicSocket(MslChannelRecord* rec, bool data)
{
    MslSocket* sock = data ? rec->dataSock.get() : rec->ackSock.get();
    if (sock == nullptr)
        return 0;
    // Data sockets use the per-channel batch size; ACK sockets use numMsgRcvMax.
    const int32 batch = data ? dataBatchOf(*rec) : m_settings.numMsgRcvMax;
    int32 count = 0;
    if (sock->receiveBatch(m_topicRcvSlots.get(), batch, count) != 0)
        return FrameworkErrno::m_fwErrno == WOULD_BLOCK ? 0 : -1;
    // Before the topics open nobody reads them: a level-triggered readiness
    // must still be emptied.
    for (int32 i = 0; i < count; ++i)
        m_stats.topicDatagramsDropped.add();
    return 0;
}

int32 MessagingService::serveTimer()
{
    uint64 count = 0;
    int done = 0;
    if (m_timer->receive(reinterpret_cast<char*>(&count), sizeof(count), done) != 0)
        return 0; // re-armed since it was reported: nothing expired
    // Timer ticks per status report, by integer division. With stsRptIntervalMs 5000 and
    // timerIntervalMs 100 this is 50: a count of 60 logs at INFO, 3 at DEBUG, and 1 logs nothing.
    const uint64 perReport = static_cast<uint64>(m_settings.stsRptIntervalMs / m_settings.timerIntervalMs);
    if (count > perReport)
        fwLog(LOG_LEVEL_INFO, "Timer event received with tmCount = %lu.", static_cast<unsigned long>(count));
    else if (count > 1)
        fwLog(LOG_LEVEL_DEBUG, "Timer event received with tmCount = %lu.", static_cast<unsigned long>(count));
    // Cleared on every timer event in both modes; CONN_INIT sets it.
    m_drainAllAck = false;
    return processMslTimerEvent();
}

int32 MessagingService::processMslTimerEvent()
{
    // The health check reads the liveness stamp in wall-clock seconds.
    m_threadResPtr->lastStatusUpdTm.store(m_clock.wallTime().tv_sec, std::memory_order_relaxed);
    // One clock reading serves every step of this timer event, so they all judge time against the
    // same instant.
    const int64 now = m_clock.monoNs();
    // Before any publisher judges its subscribers' silence.
    readAllAcks(now);
    // Runs after readAllAcks, so pending requests, the recovery-mode end check, MRM requests and
    // dormant topics see the ACKs just read.
    processPendingRqs(now);
    checkEndRecoveryMode();
    handleOutstandingMrmRqs(now);
    handleDormantTopic(now);
    // A recovery instance tells the subscribers of its topics that it lives.
    if (m_gblData.m_mrmApplication &&
        now - m_lastMrmHbSentNs >= static_cast<int64>(m_settings.mrmHeartbeatMs) * NS_PER_MS)
    {
        // The stamp is applied to the heartbeat header before each send. m_lastMrmHbSentNs moves
        // only on a successful send, so a failed heartbeat is tried again at the next timer event.
        stampWire(m_mrmHeartbeat.hdr);
        if (sendRequest(m_mrmHeartbeat.bytes, MslProtocol::MRM_HEARTBEAT_SIZE) == 0)
            m_lastMrmHbSentNs = now;
    }
    keepMslChannelAlive(now);
    return 0;
}

// acksReadBy runs even before CONN_INIT is done; the channels are drained only once it is done.
void MessagingService::readAllAcks(int64 nowNs)
{
    acksReadBy(nowNs);
    if (!m_connInitDone)
        return;
    // A batch is capped by the receive slots. With numMsgRcvMax 64 and 32 slots it is 32.
    const int32 batch = std::min(m_settings.numMsgRcvMax, m_numRcvSlots);
    for (int32 i = 0; i < m_channelTable->size(); ++i)
    {
        MslChannelRecord* chn = m_channelTable->slotRecord(i);
        if (chn == nullptr || chn->ackSock == nullptr || chn->ackJoinCnt <= 0)
            continue;
        // Each channel that has an ACK socket and at least one join is read for at most
        // DRAIN_ALL_BATCHES_MAX batches. It stops on an error or a short batch: with a batch of
        // 32, a read of 20 means the socket is empty.
        for (int32 b = 0; b < DRAIN_ALL_BATCHES_MAX; ++b)
        {
            int32 read = 0;
            if (processMultiMslDataAck(chn, nullptr, &read) != 0 || read < batch)
                break;
        }
    }
}

// Delegates entirely to the forwarder; its return value is passed through as is.
int32 MessagingService::retryForwardMsg()
{
    return m_forwarder->retry();
}

// ---- framework events ----

int32 MessagingService::processMessage(FwMessageQueue* queue, bool& terminate)
{
    // A queue missing from the thread's array is treated as empty.
    if (queue == nullptr)
        return 0;
    FwIntMessage msg;
    bool more = true;
    // Drains until getMessage reports no more. BUFFER_EMPTY counts as a normal end; any other get
    // failure returns -1.
    while (more)
    {
        if (queue->getMessage(&msg, more) != 0)
            return FrameworkErrno::m_fwErrno == BUFFER_EMPTY ? 0 : -1;
        // Data messages are skipped silently and other non-event types with a warning; neither
        // stops the drain.
        if (msg.appMsg.type != MSG_EVENT)
        {
            if (msg.appMsg.type != MSG_DATA)
                fwLog(LOG_LEVEL_WARNING,
                      "Unexpected message type [%d] received from [%.16s], message seq [%u] . Ignore and continue.",
                      msg.appMsg.type, msg.originatorTxt, msg.msgSeqNum);
            continue;
        }
        logEvent(msg);
        // A BUFFER_EMPTY failure from an event only skips that event. Any other failure is logged
        // with the event's parameters and returns through fwFail, leaving the rest of the queue
        // for a later pass.
        if (processEvent(msg, terminate) != 0)
        {
            const int32 code = FrameworkErrno::m_fwErrno;
            if (code == BUFFER_EMPTY)
                continue;
            const EventParam& p = msg.appMsg.event.eventParam;
            fwLog(LOG_LEVEL_ERROR, "Error [%d] processing event message [%d]. Param: [%.16s] [%d] [%d] [%ld]", code,
                  msg.appMsg.event.id, p.resNameTxt, p.paramInt16, p.paramInt32, static_cast<long>(p.paramInt64));
            return fwFail(code, -1);
        }
        // TERM stops the drain at once; events still queued behind it are not read.
        if (terminate)
            return 0;
        // CONN_INIT has just put itself back on this thread's high-priority queue. Leaving the
        // drain now lets that copy be read on a later pass, so this drain does not pick it up
        // again at once. The flag is reset here.
        if (m_connInitRequeued)
        {
            m_connInitRequeued = false;
            return 0;
        }
    }
    return 0;
}

// Every event is logged at DEBUG with its parameters, and all but CONN_INIT again at INFO.
// CONN_INIT can be requeued about once a millisecond while it waits for the recovery topic.
void MessagingService::logEvent(const FwIntMessage& msg)
{
    const EventMsg& e = msg.appMsg.event;
    const EventParam& p = e.eventParam;
    fwLog(LOG_LEVEL_DEBUG, "Received event [%d] from [%.16s]. Param: [%.16s] [%d] [%d] [%ld].", e.id, msg.originatorTxt,
          p.resNameTxt, p.paramInt16, p.paramInt32, static_cast<long>(p.paramInt64));
    if (e.id != CONN_INIT)
        fwLog(LOG_LEVEL_INFO, "Received event [%d] from [%.16s].", e.id, msg.originatorTxt);
}

// Fails with RES_NOT_EXIST when no control thread is known. Otherwise it sends the ACK with an
// empty parameter record on the control thread's high-priority queue.
int32 MessagingService::answerControl(FwEventID ack)
{
    if (m_ctlThdResPtr == nullptr)
        return fwFail(RES_NOT_EXIST, -1);
    EventParam param{};
    return sendEventMsg(m_ctlThdResPtr, MQUEUE_HIGH_PRIORITY, ack, param, m_msgSeqNum);
}

int32 MessagingService::processEvent(const FwIntMessage& msg, bool& terminate)
{
    const EventMsg& e = msg.appMsg.event;
    const EventParam& p = e.eventParam;
    switch (e.id)
    {
    // Until INIT or SW_ACTIVE sets m_initEventRcvd, CONN_INIT is ignored and returns 0 without
    // opening anything.
    case INIT:
        m_initEventRcvd = true;
        return answerControl(INIT_ACK);
    case APP_READY:
    {
        // The status-check interval is saved, then made ten times longer and clamped to INT32_MAX,
        // for example 3000 to 30000. CONN_INIT restores the saved value once the topics are open,
        // unless it saved zero.
        std::atomic_ref<int32> interval(m_threadResPtr->statusCheckInterval);
        m_savedStatusCheckInterval = interval.load(std::memory_order_relaxed);
        const int64 longer = static_cast<int64>(m_savedStatusCheckInterval) * 10;
        interval.store(longer > INT32_MAX ? INT32_MAX : static_cast<int32>(longer), std::memory_order_relaxed);
        return initMrmTopics();
    }
    case CONN_INIT:
        if (!m_initEventRcvd)
            return 0;
        // With no recovery request topic record there is nothing to wait for, and the topics open
        // at once.
        if (m_recovTopicRecPtr != nullptr && !m_recovTopicRecPtr->publishReady.load(std::memory_order_acquire))
        {
            // The other topics open once recovery can be asked for, or once
            // the handshake had more than its whole time (its resends and
            // two time-outs more).
            const int64 now = m_clock.monoNs();
            if (m_connInitWaitSinceNs == 0)
                m_connInitWaitSinceNs = now;
            // With resendThold 3 and rqsTimeoutMs 500, the limit is (3+3)*500 = 3000 ms of waiting
            // for the recovery topic.
            const int64 limitNs =
                static_cast<int64>(m_settings.resendThold + 3) * m_settings.rqsTimeoutMs * NS_PER_MS;
            // Within the limit it sleeps 1 ms and refreshes the liveness stamp, so the wait still
            // shows the thread as alive. It then sends CONN_INIT to its own high-priority queue,
            // and the send's result is the event's result.
            if (now - m_connInitWaitSinceNs <= limitNs)
            {
                ::usleep(1000);
                m_threadResPtr->lastStatusUpdTm.store(m_clock.wallTime().tv_sec, std::memory_order_relaxed);
                m_connInitRequeued = true;
                return sendEventMsg(m_threadResPtr, MQUEUE_HIGH_PRIORITY, CONN_INIT, EventParam{}, m_msgSeqNum);
            }
            // Past the limit it warns and opens the other topics without the recovery topic.
            fwLog(LOG_LEVEL_WARNING, "Recovery request topic [%.16s] is not ready after [%ld] ms. Open the other topics.",
                  m_recovTopicNameTxt, static_cast<long>((now - m_connInitWaitSinceNs) / NS_PER_MS));
        }
        m_connInitWaitSinceNs = 0;
        // A failure here is logged only. CONN_INIT still counts as done, so ACK draining and the
        // restored interval follow either way.
        if (initAllTopics() != 0)
            fwLog(LOG_LEVEL_ERROR, "Error [%d] initializing the registered topics.", FrameworkErrno::m_fwErrno);
        m_connInitDone = true;
        m_threadResPtr->lastStatusUpdTm.store(m_clock.wallTime().tv_sec, std::memory_order_relaxed);
        if (m_savedStatusCheckInterval != 0)
            std::atomic_ref<int32>(m_threadResPtr->statusCheckInterval)
                .store(m_savedStatusCheckInterval, std::memory_order_relaxed);
        m_drainAllAck = true;
        return 0;
    case TERM:
        terminate = true;
        return 0;
    // The replication topic is opened for publishing first; its failure is logged, not returned.
    // Then the active side of the pair is joined and the control thread is answered.
    case SW_ACTIVE:
        m_initEventRcvd = true;
        m_swActiveRcvd = true;
        if (publishReplicationTopic() != 0)
            fwLog(LOG_LEVEL_ERROR, "Error [%d] opening replication topic [%.16s] for publishing.",
                  FrameworkErrno::m_fwErrno, m_repliTopicNameTxt);
        joinReplicationPairAsActive();
        return answerControl(SW_ACTIVE_ACK);
    // Only the flag changes on the switch to standby; the topics stay as they were.
    case SW_STANDBY:
        m_swActiveRcvd = false;
        return answerControl(SW_STANDBY_ACK);
    case CHK_END_REPLICATION:
        fwLog(LOG_LEVEL_INFO, "Received CHK_END_REPLICATION while m_noAppRepliTopic is set to [%d].",
              m_noAppRepliTopic);
        m_chkEndRepli = true;
        return checkAppReplicationTail();
    case TOPIC_PUBLISH:
        return openPublisher(msg);
    case TOPIC_PUBLISH_ACK:
        // paramInt16 of -1 marks a failed open, with the error in paramInt32, which is the layout
        // refuseOpen sends.
        if (p.paramInt16 == -1)
            fwLog(LOG_LEVEL_WARNING, "Error [%d] creating topic [%.16s] for publishing.", p.paramInt32, p.resNameTxt);
        else
            fwLog(LOG_LEVEL_INFO, "Topic [%.16s] created for publishing.", p.resNameTxt);
        return 0;
    case TOPIC_LEAVE_PUB:
    {
        fwLog(LOG_LEVEL_INFO, "Received TOPIC_LEAVE_PUB event from [%.16s] on topic [%.16s].", msg.originatorTxt,
              p.resNameTxt);
        ResourceName name{};
        // At most sizeof(ResourceName)-1 bytes are copied into a zeroed buffer, so the name always
        // ends with a NUL.
        std::memcpy(name, p.resNameTxt, sizeof(ResourceName) - 1);
        return deleteTopic(name, 0);
    }
    case TOPIC_SUBSCRIBE:
        return openSubscription(msg);
    case TOPIC_SUBSCRIBE_ACK:
        if (p.paramInt16 == -1)
            fwLog(LOG_LEVEL_WARNING, "Error [%d] creating topic [%.16s] for subscribing.", p.paramInt32, p.resNameTxt);
        else
            fwLog(LOG_LEVEL_INFO, "Topic [%.16s] created for subscribing.", p.resNameTxt);
        return 0;
    case TOPIC_LEAVE_SUB:
    {
        fwLog(LOG_LEVEL_INFO, "Received TOPIC_LEAVE_SUB event from [%.16s] on topic [%.16s].", msg.originatorTxt,
              p.resNameTxt);
        ResourceName name{};
        std::memcpy(name, p.resNameTxt, sizeof(ResourceName) - 1);
        return deleteSubscription(name);
    }
    // These events are only logged and change nothing.
    case TOPIC_SUB_READY_TO_OPEN:
        fwLog(LOG_LEVEL_INFO, "Topic [%.16s] is ready to open for subscription.", p.resNameTxt);
        return 0;
    case TOPIC_PUBLISHER_JOINED:
        fwLog(LOG_LEVEL_INFO, "Publisher [%.8s] joined topic [%.16s].", p.appIdTxt, p.resNameTxt);
        return 0;
    case TOPIC_PUBLISHER_LEFT:
        fwLog(LOG_LEVEL_INFO, "Publisher left topic [%.16s].", p.resNameTxt);
        return 0;
    case UNRECOVERABLE_TOPIC_MSG_GAP:
        fwLog(LOG_LEVEL_WARNING, "Unrecoverable message gap detected on topic [%.16s].", p.resNameTxt);
        return 0;
    case FIRST_SUBSCRIBER_JOINED:
        fwLog(LOG_LEVEL_INFO, "First active subscriber(s) joined topic [%.16s] with currently [%d] DR site subscribers.",
              p.resNameTxt, p.paramInt16);
        return 0;
    case FIRST_DR_SUBSCRIBER_JOINED:
        fwLog(LOG_LEVEL_INFO,
              "First active DR site subscriber(s) joined topic [%.16s] with currently [%d] subscribers.", p.resNameTxt,
              p.paramInt32);
        return 0;
    case LAST_SUBSCRIBER_LEFT:
        fwLog(LOG_LEVEL_INFO, "Last active subscriber left topic [%.16s].", p.resNameTxt);
        return 0;
    case LAST_DR_SUBSCRIBER_LEFT:
        fwLog(LOG_LEVEL_INFO,
              "Last active DR site subscriber left topic [%.16s] with [%d] remaining primary site subscribers.",
              p.resNameTxt, p.paramInt32);
        return 0;
    case MSG_QUEUE_CONGEST:
        fwLog(LOG_LEVEL_WARNING, "Received MSG_QUEUE_CONGEST from [%.16s] on topic [%.16s]. Ignore and continue.",
              msg.originatorTxt, p.resNameTxt);
        return 0;
    case CHK_TAIL_LOST:
    {
        fwLog(LOG_LEVEL_INFO, "Received CHK_TAIL_LOST on topic [%.16s] from [%.16s].", p.resNameTxt,
              msg.originatorTxt);
        ResourceName name{};
        std::memcpy(name, p.resNameTxt, sizeof(ResourceName) - 1);
        return checkReplicationTail(name);
    }
    case FIRST_MRM_SUBSCRIBER_JOINED:
        fwLog(LOG_LEVEL_INFO,
              "First active MRM subscriber(s) joined topic [%.16s] with currently [%d] DR site MRM subscribers.",
              p.resNameTxt, p.paramInt16);
        return 0;
    case FIRST_DR_MRM_SUBSCRIBER_JOINED:
        fwLog(LOG_LEVEL_INFO,
              "First active DR site MRM subscriber(s) joined topic [%.16s] with currently [%d] MRM subscribers.",
              p.resNameTxt, p.paramInt32);
        return 0;
    case LAST_MRM_SUBSCRIBER_LEFT:
        fwLog(LOG_LEVEL_INFO, "Last active MRM subscriber left topic [%.16s].", p.resNameTxt);
        return 0;
    case LAST_DR_MRM_SUBSCRIBER_LEFT:
        fwLog(LOG_LEVEL_INFO,
              "Last active DR site MRM subscriber left topic [%.16s] with [%d] remaining primary site MRM subscribers.",
              p.resNameTxt, p.paramInt32);
        return 0;
    // These two are accepted silently.
    case ACTIVE_SUBSCRIBER_JOINED:
    case ACTIVE_SUBSCRIBER_LEFT:
        return 0;
    // Unknown events return 0, so processMessage keeps draining.
    default:
        fwLog(LOG_LEVEL_WARNING, "Unexpected event message [%d] received. Ignore and continue.", e.id);
        return 0;
    }
}

// Three outcomes. 0 with a null topic means closing or closed: the caller does nothing. 0 with a
// topic means open it. A nonzero code refuses the open, and the topic pointer may still be set
// then. Only statuses from RES_INITIALIZED up to, but not including, RES_ACTIVE return 0 with a
// topic.
int32 MessagingService::topicToOpen(const FwIntMessage& msg, const char* eventName, ResourceName& name,
                                    MsgTopicResource*& topic)
{
    const EventParam& p = msg.appMsg.event.eventParam;
    std::memset(name, 0, sizeof(ResourceName));
    std::memcpy(name, p.resNameTxt, sizeof(ResourceName) - 1);
    fwLog(LOG_LEVEL_INFO, "Received %s event from [%.16s] on topic [%.16s]. Open override [%d]. Last message seq [%lu]",
          eventName, msg.originatorTxt, name, p.paramInt32, static_cast<unsigned long>(p.paramInt64));
    topic = nullptr;
    if (m_resMgr.getMsgTopicRes(name, &topic) != 0 || topic == nullptr)
    {
        const int32 lookup = FrameworkErrno::m_fwErrno;
        topic = nullptr;
        // A failed lookup that reports RES_NOT_EXIST, or no error number at all, becomes
        // MSL_REC_NOT_FOUND; other lookup errors pass through.
        return lookup == RES_NOT_EXIST || lookup == 0 ? MSL_REC_NOT_FOUND : lookup;
    }
    const ResourceStatus status = topic->status.load();
    if (status > RES_ACTIVE)
    {
        topic = nullptr; // closing or closed: nothing to answer
        return 0;
    }
    if (status < RES_INITIALIZED)
        return RES_NOT_INITIALIZED;
    if (status == RES_ACTIVE)
        return MSL_TOPIC_ALREADY_OPEN;
    return 0;
}

int32 MessagingService::publishReplicationTopic()
{
    // A used application replication subscription is handed over even when the replication service
    // is off.
    if (m_appRepliSubRecPtr != nullptr && m_appRepliSubRecPtr->used)
        handOverSubscription(*m_appRepliSubRecPtr);
    if (!m_gblData.m_repliServiceEnabled || m_repliTopicNameTxt[0] == '\0')
        return 0;
    MsgTopicResource* topic = nullptr;
    // A topic already open for publishing is left alone, so a second SW_ACTIVE does not open it
    // again.
    if (m_resMgr.getMsgTopicRes(m_repliTopicNameTxt, &topic) != 0 || topic == nullptr ||
        topic->regParam.openType == PUBLISH)
        return 0;
    // The subscription is handed over before openType changes, so publishing starts from what this
    // instance accepted as subscriber.
    if (SubscriptionRecord* sub = findSubscription(m_repliTopicNameTxt))
        handOverSubscription(*sub);
    topic->regParam.openType = PUBLISH;
    fwLog(LOG_LEVEL_NOTICE, "Replication topic [%.16s] opened for publishing on the switch to active.",
          m_repliTopicNameTxt);
    return addTopic(topic, false);
}

void MessagingService::handOverSubscription(SubscriptionRecord& sub)
{
    ResourceName name{};
    // The name is copied out, so the log and deleteSubscription do not read the record being
    // removed.
    std::memcpy(name, sub.topicNameTxt, sizeof(ResourceName));
    MsgTopicResource* topic = sub.topicResPtr;
    // The numbering goes on from what this instance accepted as subscriber.
    uint64 last = sub.lastAcptMsgSeq;
    TopicHistoryBuffer* hist = topicHistory(name);
    if (hist != nullptr && sub.subscriberTopicPtr != nullptr)
    {
        sub.subscriberTopicPtr->transferTopicHistory(*hist);
        // Publishing resumes after the higher of the accepted number and the history's last. With
        // 120 accepted and a history ending at 125, the topic's last number becomes 125. The
        // history is moved only when both it and the subscriber topic exist.
        last = std::max(last, hist->lastSeqNum);
    }
    if (topic != nullptr)
        topic->lastMsgSeqNum = last;
    fwLog(LOG_LEVEL_NOTICE, "Subscription of topic [%.16s] handed over at seq# [%lu] on the switch to active.", name,
          static_cast<unsigned long>(last));
    deleteSubscription(name);
}

int32 MessagingService::openPublisher(const FwIntMessage& msg)
{
    const EventParam& p = msg.appMsg.event.eventParam;
    ResourceName name{};
    MsgTopicResource* topic = nullptr;
    int32 code = topicToOpen(msg, "TOPIC_PUBLISH", name, topic);
    if (code == 0 && topic == nullptr)
        return 0;
    if (code == 0)
    {
        MsgTopicOpenType& type = topic->regParam.openType;
        // Open override 1 turns a SUBSCRIBE topic into PUBLISH. Only PUBLISH, or APPL_REPLICATE on
        // an active instance, may be published.
        if (p.paramInt32 == 1 && type == SUBSCRIBE)
            type = PUBLISH;
        const bool active = m_gblData.m_appMode.load() == ACTIVE_MODE;
        if (type != PUBLISH && !(type == APPL_REPLICATE && active))
            code = MSL_INVALID_TOPIC_TYPE;
        else if (addTopic(topic, false) != 0)
            code = FrameworkErrno::m_fwErrno;
    }
    // Only refusals are answered from here; a successful open sends nothing in this method.
    return code != 0 ? refuseOpen(TOPIC_PUBLISH_ACK, msg.originatorTxt, name, code) : 0;
}

int32 MessagingService::openSubscription(const FwIntMessage& msg)
{
    const EventParam& p = msg.appMsg.event.eventParam;
    ResourceName name{};
    MsgTopicResource* topic = nullptr;
    int32 code = topicToOpen(msg, "TOPIC_SUBSCRIBE", name, topic);
    if (code == 0 && topic == nullptr)
        return 0;
    if (code == 0)
    {
        MsgTopicOpenType& type = topic->regParam.openType;
        // The mirror of openPublisher: override 1 turns a PUBLISH topic into SUBSCRIBE.
        // APPL_REPLICATE is subscribed only while not active.
        if (p.paramInt32 == 1 && type == PUBLISH)
            type = SUBSCRIBE;
        const bool active = m_gblData.m_appMode.load() == ACTIVE_MODE;
        if (type != SUBSCRIBE && !(type == APPL_REPLICATE && !active))
            code = MSL_INVALID_TOPIC_TYPE;
        else
        {
            // A nonzero last sequence number from the event sets where the subscription starts;
            // zero keeps the topic's own.
            if (p.paramInt64 != 0)
                topic->lastMsgSeqNum = static_cast<uint64>(p.paramInt64);
            if (addSubscription(topic, false) != 0)
                code = FrameworkErrno::m_fwErrno;
        }
    }
    return code != 0 ? refuseOpen(TOPIC_SUBSCRIBE_ACK, msg.originatorTxt, name, code) : 0;
}

int32 MessagingService::refuseOpen(FwEventID ack, const ResourceName& origin, const ResourceName& topic, int32 code)
{
    ThreadResource* thread = nullptr;
    // The answer goes to the thread that sent the event. If that thread cannot be found, nothing
    // is sent and this returns -1.
    if (m_resMgr.getThreadRes(origin, &thread) != 0 || thread == nullptr)
    {
        fwLog(LOG_LEVEL_ERROR, "Unable to look up the thread resource for [%.16s].", origin);
        return -1;
    }
    // A parameter record of its own per answer: nothing of an earlier
    // event's answer is carried into this one.
    EventParam param{};
    std::memcpy(param.resNameTxt, topic, sizeof(ResourceName));
    param.paramInt16 = -1;
    param.paramInt32 = code;
    if (sendEventMsg(thread, MQUEUE_NORMAL, ack, param, m_msgSeqNum) == 0)
        return 0;
    // A full queue on the receiving side discards the answer with a warning and returns 0. Any
    // other send failure returns -1.
    if (!isFullQueueCode(FrameworkErrno::m_fwErrno))
        return -1;
    fwLog(LOG_LEVEL_WARNING, "The message queue of [%.16s] is full. Discard event %s and continue.", origin,
          ack == TOPIC_PUBLISH_ACK ? "TOPIC_PUBLISH_ACK" : "TOPIC_SUBSCRIBE_ACK");
    return 0;
}
