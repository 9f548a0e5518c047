/*
 * Implements the operations that every state of the control thread shares. It sends events to one
 * thread, found by pointer or by name, and broadcasts an event to every other active thread under
 * the registry lock. After a broadcast it waits on the signal descriptor, the health-check timer
 * and the two control queues until the acknowledgements are counted in. A mode switch starts the
 * framework threads it needs, broadcasts SW_ACTIVE or SW_STANDBY through postAndAwait and enters a
 * switching state; awaitSwitch and finishSwitch then wait and write the resulting status into the
 * application's shared block. SIGTERM, an enabled SIGINT, a confirmed thread end on SIGCHLD or an
 * abandoned start all end in terminateChildThreads. The counters and pointers are class-wide
 * statics, so postAndAwait must come before waitForAcks for the counts to describe the last
 * broadcast.
 */
#include "FendralCore/control/CtlThdBaseState.h"

#include "FendralCore/control/ThreadManager.h"
#include "FendralCore/foundation/FileDescMultiplexer.h"
#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/GlobalData.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/foundation/MonoClock.h"
#include "FendralCore/foundation/SemaphoreLock.h"
#include "FendralCore/foundation/SignalDescriptor.h"
#include "FendralCore/foundation/Timer.h"
#include "FendralCore/runtime/AgentSharedMemory.h"
#include "FendralCore/dispatch/EventMessage.h"
#include "FendralCore/runtime/FwLog.h"
#include "FendralCore/runtime/ResourceManager.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Each thread that runs this code has its own counter starting at 0, handed by reference to the
// event sender with every message.
thread_local uint32 CtlThdBaseState::m_msgSeqNum = 0;

// Zeroes the whole description before copying, so the text stays NUL-terminated: at most one byte
// less than the buffer is copied, and a longer text is cut there.
void CtlEventSender::setDescTxt(const char* text, size_t length)
{
    EventDesc& desc = m_evtMsgPtr->appMsg.event.descTxt;
    std::memset(desc, 0, sizeof(desc));
    if (text != nullptr)
        std::memcpy(desc, text, std::min(length, sizeof(desc) - 1));
}

namespace
{
// Compares over a resource name's full length, so a name that fills the field without a NUL still
// matches.
bool isNamed(const ResourceName& name, const char* text)
{
    return std::strncmp(name, text, sizeof(ResourceName)) == 0;
}
} // namespace

// The logger and configuration pointers are class-wide, so only the first state object constructed
// fills them; later ones find them already set.
CtlThdBaseState::CtlThdBaseState()
    : m_resMgr(ResourceManager::getInst()), m_thdMgr(ThreadManager::getInst()), m_gblData(GlobalData::getInst())
{
    if (m_loggerPtr == nullptr)
        m_loggerPtr = m_gblData.getLogger();
    if (m_configMgrPtr == nullptr)
        m_configMgrPtr = m_gblData.getConfigManager();
}

// A null gotoText changes the state without logging.
void CtlThdBaseState::setState(State state, const char* gotoText)
{
    m_state = state;
    if (gotoText != nullptr)
        fwLog(LOG_LEVEL_DEBUG, "%s", gotoText);
}

// Maps an application mode to the status reported in shared memory; any unknown mode reports
// NOT_STARTED.
int32 CtlThdBaseState::statusOfMode(int32 mode)
{
    switch (mode)
    {
    case ACTIVE_MODE:
        return ACTIVE;
    case STANDBY_MODE:
        return STANDBY;
    case RECOVERY_MODE:
        return RECOVERY;
    default:
        return NOT_STARTED;
    }
}

// Written without the semaphore; waitForAcks calls it on each timer expiry so the report time
// keeps moving during a long wait.
void CtlThdBaseState::writeReportTime()
{
    if (m_appShmPtr != nullptr)
        m_appShmPtr->statBuf.statusRec.reportTime = static_cast<int64>(::time(nullptr));
}

void CtlThdBaseState::writeAppStatus(int32 status, int32 lockWait)
{
    if (m_appShmPtr == nullptr)
        return;
    SemaphoreLock* lock = m_agentShmPtr != nullptr ? m_agentShmPtr->getAppShmLockPtr() : nullptr;
    const bool locked = lock != nullptr && lock->lock(lockWait) == 0;
    // A lock time-out or other lock error is only logged: the time and status below are still
    // written, unguarded, and only a lock actually taken is released.
    if (lock != nullptr && !locked)
    {
        if (FrameworkErrno::m_fwErrno == LOCK_TIMEOUT)
            fwLog(LOG_LEVEL_NOTICE, "Timeout waiting for the application resource lock.");
        else
            fwLog(LOG_LEVEL_ERROR, "Error [%d] occurred. Ignore and continue.", FrameworkErrno::m_fwErrno);
    }
    m_appShmPtr->statBuf.statusRec.reportTime = static_cast<int64>(::time(nullptr));
    m_appShmPtr->statBuf.statusRec.status = status;
    if (locked)
        lock->unlock();
}

// Fails with THREAD_NOT_ACTIVE until the sender exists.
int32 CtlThdBaseState::sendEventMsg(ThreadResource* thread, MessageQueueType queueType, FwEventID eventId,
                                    const EventParam& param)
{
    if (m_evtSenderPtr == nullptr)
        return fwFail(THREAD_NOT_ACTIVE, -1);
    // The sender retries a full queue SEND_RETRY_CNT times itself.
    return m_evtSenderPtr->sendEventMsg(thread, queueType, eventId, param, m_msgSeqNum);
}

// The name is copied into a fixed resource name before the lookup; a failed lookup returns -1 and
// leaves the registry's error code in place.
int32 CtlThdBaseState::sendEventMsg(const char* thread, MessageQueueType queueType, FwEventID eventId,
                                    const EventParam& param)
{
    ResourceName name{};
    ResourceManager::copyResourceName(name, thread);
    ThreadResource* res = nullptr;
    if (m_resMgr.getThreadRes(name, &res) != 0)
        return -1;
    return sendEventMsg(res, queueType, eventId, param);
}

// The count is reset first, so a return of 0 with no threads leaves m_numEvtPosted at 0 for the
// following wait.
int32 CtlThdBaseState::postEventToChildThreads(FwEventID evt, const EventParam& param, MessageQueueType queueType,
                                              bool appThreadOnly)
{
    m_numEvtPosted = 0;
    int32 size = 0;
    if (m_resMgr.getThreadResSize(size) != 0 || size == 0)
        return 0;
    bool locked = false;
    // Any lock error other than a time-out is retried every second with no limit; a time-out makes
    // the walk run without the lock.
    while (!locked)
    {
        if (m_resMgr.lockThreadRes(RES_LOCK_WAIT) == 0)
            locked = true;
        else if (FrameworkErrno::m_fwErrno == LOCK_TIMEOUT)
        {
            fwLog(LOG_LEVEL_NOTICE, "Timeout waiting for the resource lock, proceed anyway.");
            break;
        }
        else
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "Failed [%d] to acquire the thread resource lock. Sleep for 1 second and retry.",
                  FrameworkErrno::m_fwErrno);
            ::sleep(1);
        }
    }
    ResourceName name{};
    ThreadResource* res = nullptr;
    int32 walk = m_resMgr.getThreadFirstRes(name, &res);
    while (walk == 0)
    {
        // Skips the control thread itself, threads that are not active or have no queue of this
        // type, and non-application threads when appThreadOnly is set; only sends that succeed are
        // counted.
        if (!isNamed(res->threadNameTxt, "CTL_THREAD") && res->status.load() == RES_ACTIVE &&
            res->msgQueuePtrArray[queueType] != nullptr && (!appThreadOnly || res->appThread) &&
            sendEventMsg(res, queueType, evt, param) == 0)
            ++m_numEvtPosted;
        walk = m_resMgr.getThreadNextRes(name, &res);
    }
    // The walk stops on the first nonzero return, and RES_NEXT_END means the list was finished.
    // The code is captured before the unlock so the unlock cannot overwrite it.
    const int32 code = FrameworkErrno::m_fwErrno;
    if (locked)
        m_resMgr.unlockThreadRes();
    return code == RES_NEXT_END ? 0 : fwFail(code, -1);
}

// Restarting the acknowledgement count and the start time before the broadcast makes ackTimedOut
// measure from this broadcast.
int32 CtlThdBaseState::postAndAwait(FwEventID evt, const EventParam& param, MessageQueueType queueType)
{
    m_numAckRcvd = 0;
    m_ackWaitStartNs = MonoClock::nowNs();
    return postEventToChildThreads(evt, param, queueType, false);
}

bool CtlThdBaseState::ackTimedOut(const char* timeoutText)
{
    // Nanoseconds become milliseconds to match m_evtTmoutInterval; with its default of 1000000, a
    // wait of 1000001 ms times out.
    const int64 elapsedMs = (MonoClock::nowNs() - m_ackWaitStartNs) / 1000000;
    if (elapsedMs <= m_evtTmoutInterval)
        return false;
    fwLog(LOG_LEVEL_NOTICE, timeoutText, m_numAckRcvd, m_numEvtPosted, static_cast<long>(elapsedMs));
    return true;
}

// Reads until the queue reports nothing more. Only acknowledgements (when count is set) and a TERM
// are acted on; other messages read here are not processed further.
int32 CtlThdBaseState::drainForAcks(FwMessageQueue* queue, FwEventID ackId, bool count, const char* timeoutText)
{
    FwIntMessage msg;
    bool more = true;
    while (more)
    {
        // On a read error the time-out is checked first. An empty buffer, a moved tail index or a
        // failed queue lock simply ends this drain with 0.
        if (queue->getMessage(&msg, more) != 0)
        {
            const int32 code = FrameworkErrno::m_fwErrno;
            if (ackTimedOut(timeoutText))
                return fwFail(MSG_TIMEOUT, -1);
            if (code == BUFFER_EMPTY || code == TAIL_INDEX_CHANGED || code == LOCK_FAILED)
                return 0;
            return fwFail(code, -1);
        }
        if (count && msg.appMsg.type == MSG_EVENT && msg.appMsg.event.id == ackId)
        {
            ++m_numAckRcvd;
            // An acknowledgement skips the time-out check; it runs again on the next
            // non-acknowledgement or the next read error.
            continue;
        }
        // A thread that asks for the end meanwhile (the messaging service
        // finding this instance behind its standby) is heard after the wait.
        // Only a TERM that ends the application is kept, so that one from an
        // application thread read first cannot take the place of the service's.
        if (msg.appMsg.type == MSG_EVENT && msg.appMsg.event.id == TERM && !m_termDeferred && honoursTerm(msg))
        {
            // Only the first honoured TERM is parked; later ones are neither kept nor logged until
            // the parked one is acted on.
            m_deferredTerm = msg;
            m_termDeferred = true;
            fwLog(LOG_LEVEL_NOTICE, "TERM from [%.16s] received while waiting for acknowledgements. Act on it once "
                                    "the wait ends.",
                  msg.originatorTxt);
        }
        if (count && ackTimedOut(timeoutText))
            return fwFail(MSG_TIMEOUT, -1);
    }
    return 0;
}

bool CtlThdBaseState::honoursTerm(const FwIntMessage& msg) const
{
    static constexpr const char* FRAMEWORK_THREADS[] = {"NET_RECEIVER", "DATA_STREAM_HDR", "MSG_REPLICATOR",
                                                        "LOGGER",       "MSG_SERVICE",     "IPC_RECEIVER"};
    // In middleware mode, or when application-triggered ends are allowed, a TERM from any
    // originator is honoured; otherwise only one from the listed framework threads is.
    if (m_gblData.m_runAsFwMiddleware || m_gblData.m_allowAppTriggeredTerm)
        return true;
    for (const char* name : FRAMEWORK_THREADS)
        if (std::strncmp(msg.originatorTxt, name, sizeof(ResourceName)) == 0)
            return true;
    return false;
}

bool CtlThdBaseState::actOnDeferredTerm()
{
    if (!m_termDeferred)
        return false;
    // The flag is cleared first so that a parked TERM is acted on at most once; if the machine is
    // already stopped, nothing more is done.
    m_termDeferred = false;
    if (m_state == STOP_STATE)
        return false;
    fwLog(LOG_LEVEL_CRITICAL, "Received TERM event from [%.16s]. Terminate the application.",
          m_deferredTerm.originatorTxt);
    terminateChildThreads();
    return true;
}

int32 CtlThdBaseState::waitForAcks(FwEventID ackId, const char* timeoutText, bool& allIn)
{
    allIn = m_numAckRcvd >= m_numEvtPosted;
    const State waitingIn = m_state;
    while (!allIn)
    {
        // Blocks with no time-out; the periodic health-check timer is what wakes the loop to check
        // the elapsed time.
        const int32 n = m_fdWaitPtr->wait(m_fdAryPtr, NUM_OF_DESC, -1);
        bool sig = false, timer = false, high = false, normal = false;
        for (int32 i = 0; i < n; ++i)
        {
            sig |= m_fdAryPtr[i] == m_sigDescPtr;
            timer |= m_fdAryPtr[i] == m_timerPtr;
            high |= m_fdAryPtr[i] == m_msgQueuePtr[MQUEUE_HIGH_PRIORITY];
            normal |= m_fdAryPtr[i] == m_msgQueuePtr[MQUEUE_NORMAL];
        }
        // A failing signal read returns -1; a signal that stopped the machine returns 0 with allIn
        // still false.
        if (sig)
        {
            fwLog(LOG_LEVEL_DEBUG, "Signal received.");
            if (processSignal() != 0)
                return -1;
            if (m_state == STOP_STATE)
                return 0;
        }
        if (timer)
        {
            char expiry[8];
            int done = 0;
            // The expiry count is read to clear the timer; WOULD_BLOCK only means there was
            // nothing to read.
            if (m_timerPtr->receive(expiry, sizeof(expiry), done) != 0 && FrameworkErrno::m_fwErrno != WOULD_BLOCK)
                return -1;
            writeReportTime();
            if (ackTimedOut(timeoutText))
                return fwFail(MSG_TIMEOUT, -1);
        }
        // The health-check timer wakes this wait often enough to see it.
        if (stopIfStartAbandoned())
            return 0;
        // Acknowledgements are counted from the high-priority queue only; the normal queue is
        // drained just for a TERM.
        if (high && drainForAcks(m_msgQueuePtr[MQUEUE_HIGH_PRIORITY], ackId, true, timeoutText) != 0)
            return -1;
        if (normal && drainForAcks(m_msgQueuePtr[MQUEUE_NORMAL], ackId, false, timeoutText) != 0)
            return -1;
        allIn = m_numAckRcvd >= m_numEvtPosted;
    }
    (void)waitingIn;
    return 0;
}

// CONN_INIT goes out in this fixed order. A thread missing from the registry is skipped, and an
// inactive one is skipped only with skipInactive; any other failure returns -1, and the remaining
// threads are not sent anything.
int32 CtlThdBaseState::sendConnInit(bool skipInactive)
{
    static constexpr const char* ORDER[] = {"MSG_REPLICATOR", "DATA_STREAM_HDR", "NET_RECEIVER", "MSG_SERVICE",
                                            "IPC_RECEIVER"};
    EventParam empty{};
    for (const char* name : ORDER)
    {
        if (sendEventMsg(name, MQUEUE_HIGH_PRIORITY, CONN_INIT, empty) == 0)
            continue;
        const int32 code = FrameworkErrno::m_fwErrno;
        if (code == RES_NOT_EXIST || (skipInactive && code == THREAD_NOT_ACTIVE))
            continue;
        return -1;
    }
    return 0;
}

EventParam CtlThdBaseState::switchParam(int64 repliTopicSeq) const
{
    EventParam param{};
    // The site id is narrowed to int16 to fit the parameter.
    param.paramInt16 = static_cast<int16>(m_gblData.m_siteId);
    param.paramInt32 = m_gblData.m_appInstId;
    param.paramInt64 = repliTopicSeq;
    return param;
}

int32 CtlThdBaseState::awaitSwitch(FwEventID ackId, const char* timeoutText, bool& proceed)
{
    proceed = false;
    const State switching = m_state;
    // With nothing posted, the switch proceeds at once, without waiting.
    if (m_numEvtPosted < 1)
    {
        proceed = true;
        return 0;
    }
    bool allIn = false;
    const int32 result = waitForAcks(ackId, timeoutText, allIn);
    // Told to end meanwhile: the switch is not completed, nor reported.
    if (actOnDeferredTerm() || m_state == STOP_STATE)
        return result;
    if (result != 0)
    {
        // The mode stays as it was; the machine goes back to waiting.
        if (m_state == switching)
            setState(WAIT_STATE, "Goto Wait State.");
        return result;
    }
    proceed = true;
    return 0;
}

void CtlThdBaseState::finishSwitch(int32 status, State switching)
{
    writeAppStatus(status, APP_LOCK_WAIT);
    if (m_state == switching)
        setState(WAIT_STATE, "Goto Wait State.");
    else
        fwLog(LOG_LEVEL_DEBUG, "Goto [%d] State.", m_state);
}

int32 CtlThdBaseState::switchToActiveMode(int64 repliTopicSeq, MessageQueueType queueType)
{
    // The counts start at 0, and the return codes of the size queries are not checked.
    int32 tcp = 0, udp = 0, topics = 0, ipc = 0;
    m_resMgr.getTcpConnResSize(tcp);
    m_resMgr.getUdpConnResSize(udp);
    m_resMgr.getMsgTopicResSize(topics);
    m_resMgr.getIpcResSize(ipc);
    const struct
    {
        bool wanted;
        const char* name;
    } starts[] = {{tcp > 0 || udp > 0, "NET_RECEIVER"},
                  {tcp > 0, "DATA_STREAM_HDR"},
                  {topics > 0, "MSG_SERVICE"},
                  {ipc > 0, "IPC_RECEIVER"}};
    // For example, 0 TCP, 2 UDP, 1 topic and 0 IPC resources start NET_RECEIVER and MSG_SERVICE.
    // The first start that fails returns -1 before any broadcast and without a state change.
    for (const auto& start : starts)
    {
        if (!start.wanted)
            continue;
        ResourceName name{};
        ResourceManager::copyResourceName(name, start.name);
        if (m_thdMgr.startThread(name) != 0)
            return -1;
    }
    const int32 result = postAndAwait(SW_ACTIVE, switchParam(repliTopicSeq), queueType);
    // The switching state is entered even when the broadcast failed; the caller receives the
    // broadcast's result.
    setState(ACTIVE_MODE_SWITCHING_STATE, "Goto Active Mode Switching State.");
    return result;
}

int32 CtlThdBaseState::switchToStandbyMode(int64 repliTopicSeq, MessageQueueType queueType)
{
    const int32 result = postAndAwait(SW_STANDBY, switchParam(repliTopicSeq), queueType);
    setState(STANDBY_MODE_SWITCHING_STATE, "Goto Standby Mode Switching State.");
    return result;
}

bool CtlThdBaseState::stopIfStartAbandoned()
{
    if (!m_gblData.m_runAsFwMiddleware || m_state == STOP_STATE)
        return false;
    // A nonzero stop request, read with acquire ordering, is the starting thread's error code; it
    // becomes the start's failure code.
    const int32 code = m_gblData.m_fwStatusInfo.stopRequest.load(std::memory_order_acquire);
    if (code == 0)
        return false;
    fwLog(LOG_LEVEL_CRITICAL, "The framework start was given up with error [%d]. Stop all threads.", code);
    m_startFailCode = code;
    m_termType = UNEXPECTED_TERMINATION;
    terminateChildThreads();
    return true;
}

int32 CtlThdBaseState::terminateChildThreads()
{
    // The framework threads stop whatever the application threads did: the
    // process's end must not leave them running past main.
    const int32 apps = m_thdMgr.stopAppThreads(true);
    // Captured before the framework stop, and restored after it, so the caller sees the
    // application threads' error rather than a later one.
    const int32 appCode = FrameworkErrno::m_fwErrno;
    if (apps != 0)
        fwLog(LOG_LEVEL_CRITICAL, "An application thread would not end (error [%d]). Stopping the framework threads "
                                  "regardless.",
              appCode);
    const int32 fws = m_thdMgr.stopFwThreads(true);
    if (apps != 0)
        FrameworkErrno::m_fwErrno = appCode;
    // Stop is entered whatever either stop returned; -1 reports that either of them failed.
    setState(STOP_STATE, "Goto Stop State.");
    return apps != 0 || fws != 0 ? -1 : 0;
}

void CtlThdBaseState::handleSigChld()
{
    static constexpr const char* STOP_TEXT =
        "Received SIGCHLD from one of its threads. Terminate all remaining threads and transit to Stop state.";
    // A thread that has already declared its end stops every remaining thread at once.
    if (m_thdMgr.checkThreadTerminate())
    {
        fwLog(LOG_LEVEL_CRITICAL, "%s", STOP_TEXT);
        terminateChildThreads();
        return;
    }
    // The sender's process id comes from the last signal record that processSignal stored; a
    // SIGCHLD from a child process is ignored.
    if (static_cast<pid_t>(m_fdsi.ssi_pid) != ::getpid())
    {
        fwLog(LOG_LEVEL_NOTICE, "Received SIGCHLD originated from a child process. Ignore and continue.");
        return;
    }
    // Up to two one-second sleeps on the control thread give a thread time to declare its end
    // before the health check takes over.
    for (int32 retry = 0; retry < 2; ++retry)
    {
        fwLog(LOG_LEVEL_NOTICE,
              "Received SIGCHLD from one of its threads but none has terminated. Wait 1 second and retry!");
        ::sleep(1);
        if (m_thdMgr.checkThreadTerminate())
        {
            fwLog(LOG_LEVEL_CRITICAL, "%s", STOP_TEXT);
            terminateChildThreads();
            return;
        }
    }
    fwLog(LOG_LEVEL_NOTICE, "Received SIGCHLD from one of its threads but none has declared terminated. It will be "
                            "handled when the health check timer expires.");
}

int32 CtlThdBaseState::processSignal()
{
    char buf[SignalDescriptor::SIGNAL_RECORD_SIZE];
    int done = 0;
    // A missing descriptor or a failed read returns -1. One record is read, and it is copied to
    // m_fdsi, which handleSigChld reads the sender from.
    if (m_sigDescPtr == nullptr || m_sigDescPtr->receive(buf, sizeof(buf), done) != 0)
        return -1;
    std::memcpy(&m_fdsi, buf, sizeof(m_fdsi));
    switch (m_fdsi.ssi_signo)
    {
    case SIGINT:
        if (m_terminateOnSigInt)
        {
            fwLog(LOG_LEVEL_NOTICE, "Received SIGINT. Transit to Stop state.");
            return terminateChildThreads();
        }
        fwLog(LOG_LEVEL_NOTICE, "Received SIGINT. Ignore and continue.");
        return 0;
    case SIGUSR1:
        fwLog(LOG_LEVEL_INFO, "Received SIGUSR1. Transit to Command Processing state.");
        // SIGUSR1 only changes the state; the command itself is handled by Command Processing.
        setState(CMD_PROCESS_STATE, "Goto Command Processing State.");
        return 0;
    case SIGTERM:
        fwLog(LOG_LEVEL_NOTICE, "Received SIGTERM. Transit to Stop state.");
        return terminateChildThreads();
    case SIGCHLD:
        handleSigChld();
        return 0;
    default:
        fwLog(LOG_LEVEL_INFO, "Signal [%d] received and ignored.", static_cast<int>(m_fdsi.ssi_signo));
        return 0;
    }
}
