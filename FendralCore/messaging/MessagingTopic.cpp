// MessagingTopic: construction, where received messages and events go, and
// the publisher's bookkeeping of its subscribers.
#include "FendralCore/messaging/MessagingTopic.h"

#include "FendralCore/dispatch/EventMessage.h"
#include "FendralCore/dispatch/Pipeline.h"
#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/messaging/MslPeerText.h"
#include "FendralCore/runtime/FwLog.h"
#include "FendralCore/runtime/ResourceManager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace
{
// Passed to lockThreadRes in the subscriber constructor; by its name it is in microseconds, so the
// walk waits up to one second for the lock before going on without it.
constexpr int32 THREAD_LOCK_WAIT_US = 1000000;

// In active mode initDelivery sends a topic's data to the replicator only when this returns true,
// that is for INPUT_REPLICATION or INPUT_OUTPUT_REPLICATION.
bool isReplicatedInput(ReplicationMode mode)
{
    return mode == INPUT_REPLICATION || mode == INPUT_OUTPUT_REPLICATION;
}

// Turns an IPv4 address into dotted text for the log lines of checkSubStatus; if inet_ntop fails,
// the text is left empty instead of holding partial output.
struct AddrText
{
    // The address is taken as in_addr stores it in s_addr, in network byte order.
    explicit AddrText(in_addr_t addr)
    {
        in_addr a{};
        a.s_addr = addr;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr)
            text[0] = '\0';
    }
    // INET_ADDRSTRLEN holds the longest dotted IPv4 form plus its terminator.
    char text[INET_ADDRSTRLEN] = {};
};
} // namespace

// Publisher-side constructor: it sets m_topicRecPtr, and methods such as isPublishReady,
// getLastSeqNum and the subscriber bookkeeping below check that pointer for null to tell which
// side they run on.
MessagingTopic::MessagingTopic(MessagingCommon& common, EventMessage& events, TopicRecord* topicRec,
                               MslSocket* dataChannel, MslSocket* ackChannel, in_addr_t interfaceAddr,
                               bool replicationTopic)
    : m_common(common),
      m_events(events),
      m_settings(common.settings()),
      m_repliTopic(replicationTopic),
      m_interfaceAddr(interfaceAddr),
      m_topicRecPtr(topicRec),
      m_dataChannelPtr(dataChannel),
      m_ackChannelPtr(ackChannel),
      m_topicResPtr(topicRec->topicResPtr)
{
    // Copies the whole fixed-size name, so it need not be terminated; log lines bound it with
    // %.16s.
    std::memcpy(m_topicNameTxt, topicRec->topicNameTxt, sizeof(ResourceName));
    m_waitForDrSiteAck = m_topicResPtr->regParam.waitForDrSiteAck;
    m_waitForMrmAck = m_topicResPtr->regParam.waitForMrmAck;
    // Numbering continues from the sequence stored in the resource. A relaxed store is enough
    // because initialize later publishes the object with release stores.
    topicRec->lastMsgSeq.store(m_topicResPtr->lastMsgSeqNum, std::memory_order_relaxed);
    initialize();
}

// Subscriber-side constructor: it sets m_subRecPtr and seeds that record's sequence counters
// before initialize runs.
MessagingTopic::MessagingTopic(MessagingCommon& common, EventMessage& events, SubscriptionRecord* subRec,
                               MslSocket* dataChannel, MslSocket* ackChannel, in_addr_t interfaceAddr,
                               bool replicationTopic)
    : m_common(common),
      m_events(events),
      m_settings(common.settings()),
      m_repliTopic(replicationTopic),
      m_interfaceAddr(interfaceAddr),
      m_subRecPtr(subRec),
      m_dataChannelPtr(dataChannel),
      m_ackChannelPtr(ackChannel),
      m_topicResPtr(subRec->topicResPtr)
{
    std::memcpy(m_topicNameTxt, subRec->topicNameTxt, sizeof(ResourceName));
    // The larger of the stored and the configured start wins. For example, lastMsgSeqNum 120 with
    // startingSeqNum 100 gives 120, and 0 with 500 gives 500. All three record counters start at
    // that value.
    const uint64 start = std::max(m_topicResPtr->lastMsgSeqNum, m_topicResPtr->regParam.startingSeqNum);
    subRec->lastAcptMsgSeq = start;
    subRec->initialMsgSeqNum = start;
    subRec->highestMsgSeqRcvd = start;
    // Per-thread large-message buffers are built only when a replicator thread exists and this
    // object serves a replication topic.
    if (m_common.replicatorThread() != nullptr && replicationTopic)
    {
        // A replicated outgoing message is joined per application thread.
        // The table's walk keeps one cursor: other threads walk it too (the
        // control thread's checks), so only under its lock.
        ResourceManager& reg = m_common.registry();
        // A result of 0 means the lock was taken. On timeout the walk still runs, and the unlock
        // further down is skipped.
        const bool locked = reg.lockThreadRes(THREAD_LOCK_WAIT_US) == 0;
        if (!locked)
            fwLog(LOG_LEVEL_NOTICE, "Timeout waiting for the thread resource lock, proceed anyway.");
        ResourceName name{};
        ThreadResource* thr = nullptr;
        // The first/next calls return 0 while they yield a thread resource, and the loop ends at
        // the first non-zero result.
        for (int32 w = reg.getThreadFirstRes(name, &thr); w == 0; w = reg.getThreadNextRes(name, &thr))
        {
            // Only application threads get a buffer; null entries and other threads are skipped.
            if (thr == nullptr || !thr->appThread)
                continue;
            // operator[] creates the entry when the thread name is new. A name met again reuses
            // its entry, and reset then frees the old buffer.
            LargeMsgBuffer& buf = m_largeMsgRepository[UInt128(thr->threadNameTxt, true)];
            buf.bufSize = m_common.globalData().m_maxMsgSize;
            // Each buffer holds one message of the global maximum size.
            buf.bufPtr.reset(new char[buf.bufSize]);
        }
        // The lock is released only if this call took it, matching the timeout path above.
        if (locked)
            reg.unlockThreadRes();
    }
    initialize();
}

MessagingTopic::~MessagingTopic() = default;

// Shared by both constructors. It fills the outgoing templates, picks the delivery target, builds
// the rings, and only at the end makes the topic visible, so every step above that point must
// finish before the two release stores.
void MessagingTopic::initialize()
{
    GlobalData& gd = m_common.globalData();
    const MsgTopicParam& reg = m_topicResPtr->regParam;
    m_openType = reg.openType;
    m_mrmApplication = gd.m_mrmApplication;

    m_tmpMsgBufSize = gd.m_maxMsgSize;
    // PL_HDR_SIZE extra bytes sit in front of the body, so a header of that size can be placed
    // before a message in the same buffer; m_tmpMsgBodyPtr points just past them.
    m_tmpMsgBufPtr.reset(new char[m_tmpMsgBufSize + PL_HDR_SIZE]);
    m_tmpMsgBodyPtr = m_tmpMsgBufPtr.get() + PL_HDR_SIZE;

    // Resets the whole header before stamping the command and the sender identity, so a field not
    // set afterwards, such as bodyLen of the data template, starts at zero.
    auto identify = [&](TopicMsgHeader& h, uint32 cmd) {
        h = TopicMsgHeader{};
        h.cmdType = cmd;
        std::memcpy(h.senderAppIdTxt, m_common.appIdTxt(), sizeof(ApplicationID));
        h.senderInstId = m_common.appInstId();
        h.senderSiteId = m_common.siteId();
    };
    identify(m_tmpTopicMsg.hdr, TOPIC_MSG);
    std::memcpy(m_tmpTopicMsg.dataMsg.topicNameTxt, m_topicNameTxt, sizeof(ResourceName));
    identify(m_tmpTopicMsgAck.hdr, TOPIC_MSG_ACK);
    // Acknowledgements and heartbeats have fixed bodies, so their lengths are set once here and
    // not per send.
    m_tmpTopicMsgAck.hdr.bodyLen = TopicWire::ACK_BODY;
    std::memcpy(m_tmpTopicMsgAck.topicNameTxt, m_topicNameTxt, sizeof(ResourceName));
    identify(m_tmpTopicHeartbeat.hdr, TOPIC_HEARTBEAT);
    m_tmpTopicHeartbeat.hdr.bodyLen = TopicWire::HEARTBEAT_BODY;
    std::memcpy(m_tmpTopicHeartbeat.heartbeat.topicNameTxt, m_topicNameTxt, sizeof(ResourceName));
    identify(m_tmpTopicHeartbeatAck.hdr, TOPIC_HEARTBEAT_ACK);
    m_tmpTopicHeartbeatAck.hdr.bodyLen = TopicWire::ACK_BODY;
    std::memcpy(m_tmpTopicHeartbeatAck.topicNameTxt, m_topicNameTxt, sizeof(ResourceName));
    // processMsgAck on a publisher reads this flag from each acknowledgement to count its sender
    // among the MRM subscribers.
    if (m_mrmApplication)
    {
        m_tmpTopicMsgAck.msgFlags = TopicDataMsgAck::MRM_APPLICATION_FLAG;
        m_tmpTopicHeartbeatAck.msgFlags = TopicDataMsgAck::MRM_APPLICATION_FLAG;
    }

    // Template of the internal message that carries incoming topic data. It is stamped with the
    // service thread as originator, and its recipient is filled in by initDelivery.
    FwIntMessage& m = m_dataMsg;
    std::memcpy(m.originatorTxt, m_common.serviceThread()->threadNameTxt, sizeof(ResourceName));
    m.appMsg.type = MSG_DATA;
    Data_t& d = m.appMsg.data;
    std::memcpy(d.channelNameTxt, m_topicNameTxt, sizeof(ResourceName));
    d.chnType = MSG_TOPIC_CHANNEL;
    d.dataDir = INCOMING_DATA;
    // The topic resource travels with each data message as its fdPtr.
    d.fdPtr = m_topicResPtr;
    std::memcpy(m_congestParam.resNameTxt, m_topicNameTxt, sizeof(ResourceName));

    // Must run after m_dataMsg is prepared, because initDelivery writes the recipient name into
    // it.
    initDelivery();

    // A history size of zero or less still yields a one-slot ring; for example, historyBufSize 0
    // becomes 1.
    const uint32 history = static_cast<uint32>(std::max(reg.historyBufSize, 1));
    m_bufferPtr = std::make_unique<TopicRing>(history, false, LOW_LATENCY);
    // Recovery-request and MRM topics get neither the multipart staging ring nor the recovery
    // buffer.
    const bool special = m_topicResPtr->recoveryRqsTopic || m_topicResPtr->mrmTopic;
    if (isPublisher())
    {
        // A publisher takes its unacknowledged limit from the registration and a subscriber takes
        // it from the settings. Either way a zero becomes 1.
        m_numUnackMsgMax = std::max<uint32>(reg.numUnackMsgMax, 1);
        m_outstandingMsgMax = std::max<uint32>(reg.outstandingMsgMax, 1);
        if (!special)
            m_multipartMsgPtr = std::make_unique<TopicRing>(MULTIPART_STAGING_MAX, false, LOW_LATENCY);
    }
    else
    {
        m_numUnackMsgMax = std::max<uint32>(m_settings.unackMsgMax, 1);
        m_outstandingMsgMax = std::max<uint32>(reg.outstandingMsgMax, 1);
        // The recovery buffer exists only when the registration asks for a positive size.
        if (!special && reg.msgBufSizeInRecovery > 0)
        {
            m_bufMsgInRcvySize = reg.msgBufSizeInRecovery;
            m_bufMsgInRcvyPtr = std::make_unique<TopicRing>(m_bufMsgInRcvySize, false, LOW_LATENCY);
            fwLog(LOG_LEVEL_INFO, "Topic [%.16s] created with message buffer size in recovery [%u].", m_topicNameTxt,
                  m_bufMsgInRcvySize);
        }
    }

    // Application threads find the topic from here on.
    std::atomic_ref<TopicPublisher*>(m_topicResPtr->msgTopicPtr).store(this, std::memory_order_release);
    // Stored after the topic pointer, with release, so a thread that reads RES_ACTIVE with acquire
    // also sees the pointer and all the state built above.
    m_topicResPtr->status.store(RES_ACTIVE, std::memory_order_release);
}

// Picks where incoming data goes: the replicator's queues and store, or the owning thread's queues
// and the resource's store. It also decides whether a pipeline is used.
void MessagingTopic::initDelivery()
{
    const MsgTopicParam& reg = m_topicResPtr->regParam;
    const bool priority = reg.channelType == PRIORITY_CHANNEL;
    const bool active = m_common.globalData().m_appMode.load(std::memory_order_acquire) == ACTIVE_MODE;
    ThreadResource* replicator = m_common.replicatorThread();
    // In active mode only input-replicated topics go to the replicator; in any other mode every
    // mode except NO_REPLICATION does. With no replicator thread, nothing does.
    m_toMsgRepli = replicator != nullptr &&
                   ((active && isReplicatedInput(reg.replicationMode)) ||
                    (!active && reg.replicationMode != NO_REPLICATION));
    // Cleared first, so a field that neither branch sets does not keep a value from an earlier
    // call.
    m_target = ForwardTarget{};
    m_target.queueType = priority ? MQUEUE_HIGH_PRIORITY : MQUEUE_NORMAL;
    if (m_toMsgRepli)
    {
        m_recipientThread = replicator;
        m_target.queue = replicator->msgQueuePtrArray[m_target.queueType];
        // The alternate queue is the one of the other priority; for example, a priority channel
        // pairs the high-priority queue with the normal one.
        m_target.altQueue = replicator->msgQueuePtrArray[priority ? MQUEUE_NORMAL : MQUEUE_HIGH_PRIORITY];
        m_target.store = m_common.replicatorStore();
        std::memcpy(m_target.recipient, replicator->threadNameTxt, sizeof(ResourceName));
    }
    else
    {
        ThreadResource* owner = nullptr;
        // If the lookup fails, m_recipientThread keeps whatever it held before.
        if (m_common.registry().getThreadRes(reg.threadNameTxt, &owner) == 0)
            m_recipientThread = owner;
        m_target.queue = m_topicResPtr->msgQueuePtr;
        m_target.altQueue = m_topicResPtr->altMsgQueuePtr;
        // The resource's own queues take precedence. The owner's per-priority queues are used only
        // when the resource has none.
        if (m_target.queue == nullptr && owner != nullptr)
        {
            m_target.queue = owner->msgQueuePtrArray[m_target.queueType];
            m_target.altQueue = owner->msgQueuePtrArray[priority ? MQUEUE_NORMAL : MQUEUE_HIGH_PRIORITY];
        }
        m_target.store = m_topicResPtr->tmpMsgStorePtr;
        std::memcpy(m_target.recipient, reg.threadNameTxt, sizeof(ResourceName));
    }
    // Data bound for the replicator never goes through the pipeline, even when the resource asks
    // for one.
    m_toPipeline = m_topicResPtr->usePipeline && !m_toMsgRepli;
    // Keeps the data template's recipient in step with the chosen target.
    std::memcpy(m_dataMsg.recipientTxt, m_target.recipient, sizeof(ResourceName));
}

// Always false on a subscriber, which has no topic record.
bool MessagingTopic::isPublishReady() const
{
    return m_topicRecPtr != nullptr && m_topicRecPtr->publishReady.load(std::memory_order_acquire);
}

// The publisher reports its last sent sequence, a subscriber its last accepted one, and 0 comes
// back if neither record is set.
uint64 MessagingTopic::getLastSeqNum() const
{
    if (m_topicRecPtr != nullptr)
        return m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed);
    return m_subRecPtr != nullptr ? m_subRecPtr->lastAcptMsgSeq : 0;
}

// True when the store already holds parked messages for the service list, and for the queue type
// when a store is used. A new message must then wait behind them.
bool MessagingTopic::isMsgQueueCongested() const
{
    if (m_toPipeline)
        return m_topicResPtr->tmpPlMsgStorePtr != nullptr &&
               m_topicResPtr->tmpPlMsgStorePtr->isMsgAvail(MSG_SERVICE_MSG_LIST);
    return m_target.store != nullptr && m_target.store->isMsgAvail(MSG_SERVICE_MSG_LIST, m_target.queueType);
}

// Applies only to a subscriber; a zero is ignored, so the limit never drops below 1 through this
// call.
void MessagingTopic::setNumUnackMsgMax(uint32 n)
{
    if (m_subRecPtr != nullptr && n > 0)
        m_numUnackMsgMax = n;
}

// Returns -1 when neither record is set.
int32 MessagingTopic::historyLastIdx() const
{
    if (m_topicRecPtr != nullptr)
        return m_topicRecPtr->lastMsgBufIdx;
    return m_subRecPtr != nullptr ? m_subRecPtr->lastMsgBufIdx : -1;
}

// Routes an event by precedence: the replicator first, then the pipeline, then the recipient
// thread. Unlike initDelivery, the app mode is not consulted here. When a send parks the event,
// the forwarder is told which recipient and store hold it.
int32 MessagingTopic::sendTopicEventMsg(FwEventID eventId, EventParam& para)
{
    const MsgTopicParam& reg = m_topicResPtr->regParam;
    // A reference to the common sequence counter, handed to whichever send is taken.
    uint32& seq = m_common.msgSeqNum();
    bool parked = false;
    ThreadResource* replicator = m_common.replicatorThread();
    if (replicator != nullptr && reg.replicationMode != NO_REPLICATION)
    {
        const MessageQueueType q = reg.channelType == PRIORITY_CHANNEL ? MQUEUE_HIGH_PRIORITY : MQUEUE_NORMAL;
        const int32 r = m_events.sendEventMsg(replicator, q, eventId, para, seq, m_common.replicatorStore(),
                                              MSG_SERVICE_MSG_LIST, &parked);
        // parked is set by the send when the event went into the store instead of the queue.
        if (parked)
            m_common.forwarder().registerUnsent(replicator->threadNameTxt, m_common.replicatorStore());
        return r;
    }
    if (m_topicResPtr->usePipeline && m_topicResPtr->pipelinePtr != nullptr)
    {
        const int32 r = m_events.sendEvtMsgViaPipeline(reg.threadNameTxt, m_topicResPtr->pipelinePtr, eventId, para,
                                                       seq, m_topicResPtr->tmpPlMsgStorePtr, MSG_SERVICE_MSG_LIST,
                                                       &parked);
        if (parked)
            m_common.forwarder().registerUnsentPl(reg.pipelineNameTxt, m_topicResPtr->tmpPlMsgStorePtr);
        return r;
    }
    // Without a recipient thread nothing can be queued, so the call fails with THREAD_NOT_ACTIVE.
    if (m_recipientThread == nullptr)
        return fwFail(THREAD_NOT_ACTIVE, -1);
    // The resource's own queue first; otherwise the recipient's normal queue.
    FwMessageQueue* queue = m_topicResPtr->msgQueuePtr != nullptr
                                ? m_topicResPtr->msgQueuePtr
                                : m_recipientThread->msgQueuePtrArray[MQUEUE_NORMAL];
    // The replicator stops taking data while its standby has not acknowledged
    // it; the events of the replication topic it publishes (a silent standby
    // dropped) must not wait behind that data.
    if (m_topicResPtr->replicationTopic && isPublisher() &&
        m_recipientThread->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY] != nullptr)
        queue = m_recipientThread->msgQueuePtrArray[MQUEUE_HIGH_PRIORITY];
    // Behind the data already parked for that queue, so the order holds.
    const int32 r = m_events.sendEventMsg(m_recipientThread, queue, eventId, para, seq, m_topicResPtr->tmpMsgStorePtr,
                                          MSG_SERVICE_MSG_LIST, &parked);
    // The store registered here is the resource's temporary store, the same one the send was
    // given.
    if (parked)
        m_common.forwarder().registerUnsent(m_recipientThread->threadNameTxt, m_topicResPtr->tmpMsgStorePtr);
    return r;
}

// Events for a replicated topic are always sent; for other topics they are sent only when
// subscriber status events are enabled.
int32 MessagingTopic::sendSubscriberStatusEvt(FwEventID eventId, EventParam& para)
{
    const bool forReplicator = m_topicResPtr->replicated();
    if (!forReplicator && !m_settings.subStatusEvt)
        return 0;
    return sendTopicEventMsg(eventId, para);
}

// ---- the publisher's subscribers ----

int32 MessagingTopic::addSub(std::map<std::pair<uint64, uint64>, SubAckRecord>& map, const SubInfo& info,
                             uint64 lastSeq)
{
    // A subscriber-side object has no topic record and records nothing. try_emplace leaves an
    // existing entry untouched, so a duplicate key returns 0 and keeps its acknowledgement state.
    // A new entry starts as heard now, at lastSeq, with both flags false.
    if (m_topicRecPtr == nullptr)
        return 0;
    const auto [it, inserted] =
        map.try_emplace(info.key(), SubAckRecord{info, m_common.heardNs(), lastSeq, false, false});
    return inserted ? 1 : 0;
}

int32 MessagingTopic::addSubscriberInfo(uint64 subAppId, int32 instId, int32 siteId, in_addr_t ipAddr, bool mrmAppl,
                                        uint64 lastSeqNum)
{
    // instId is narrowed to 16 bits and siteId to 8, the same narrowing processMsgAck uses, so the
    // keys match for the same peer.
    const SubInfo info{subAppId, ipAddr, static_cast<uint16>(instId), static_cast<uint8>(siteId),
                       static_cast<uint8>(mrmAppl ? 1 : 0)};
    // Active subscribers go into m_subAckMap with their last sequence; passive ones go into
    // m_passiveSubMap with 0.
    return addSub(m_subAckMap, info, lastSeqNum);
}

int32 MessagingTopic::addPassiveSubInfo(uint64 subAppId, int32 instId, int32 siteId, in_addr_t ipAddr, bool mrmAppl)
{
    const SubInfo info{subAppId, ipAddr, static_cast<uint16>(instId), static_cast<uint8>(siteId),
                       static_cast<uint8>(mrmAppl ? 1 : 0)};
    return addSub(m_passiveSubMap, info, 0);
}

int32 MessagingTopic::removeSubscriberInfo(uint64 subAppId, int32 instId, int32 siteId, in_addr_t ipAddr,
                                           bool mrmAppl)
{
    // A ready subscriber is first taken out of the effective counts. The windows are then
    // recomputed, since the removed entry may have been the slowest.
    if (m_topicRecPtr == nullptr)
        return 0;
    const SubInfo info{subAppId, ipAddr, static_cast<uint16>(instId), static_cast<uint8>(siteId),
                       static_cast<uint8>(mrmAppl ? 1 : 0)};
    const auto it = m_subAckMap.find(info.key());
    if (it == m_subAckMap.end())
        return 0;
    if (it->second.subscriberReady)
        loseEffective(it->second.info);
    m_subAckMap.erase(it);
    updateWindowPositions(m_common.heardNs());
    return 1;
}

int32 MessagingTopic::removePassiveSubInfo(uint64 subAppId, int32 instId, int32 siteId, in_addr_t ipAddr,
                                           bool mrmAppl)
{
    if (m_topicRecPtr == nullptr)
        return 0;
    const SubInfo info{subAppId, ipAddr, static_cast<uint16>(instId), static_cast<uint8>(siteId),
                       static_cast<uint8>(mrmAppl ? 1 : 0)};
    // map::erase returns how many entries went, 0 or 1.
    return m_passiveSubMap.erase(info.key()) != 0 ? 1 : 0;
}

// Hands over and removes the first passive entry, in key order, that matches the site and the MRM
// kind. Returning right after erase means the invalidated iterator is never used.
int32 MessagingTopic::retrievePassiveSubInfo(int32 siteId, bool mrmAppl, SubInfo& out)
{
    for (auto it = m_passiveSubMap.begin(); it != m_passiveSubMap.end(); ++it)
    {
        const SubInfo& info = it->second.info;
        if (info.siteId == siteId && (info.mrmInd != 0) == mrmAppl)
        {
            out = info;
            m_passiveSubMap.erase(it);
            return 1;
        }
    }
    return 0;
}

// Needs a non-null topic record; the callers reach this only from a publisher. Each counter class
// is raised, with its MRM subset where the subscriber is MRM.
void MessagingTopic::becomeEffective(const SubInfo& who, bool remote)
{
    TopicRecord& rec = *m_topicRecPtr;
    rec.numEffectiveSub.fetch_add(1, std::memory_order_relaxed);
    const bool mrm = who.mrmInd != 0;
    const bool dr = who.siteId == DR_SITE;
    if (mrm)
        rec.numEffectiveMrmSub.fetch_add(1, std::memory_order_relaxed);
    if (remote)
    {
        rec.numRemoteSub.fetch_add(1, std::memory_order_relaxed);
        if (mrm)
            rec.numRemoteMrmSub.fetch_add(1, std::memory_order_relaxed);
    }
    if (dr)
    {
        rec.numDrSiteSub.fetch_add(1, std::memory_order_relaxed);
        if (mrm)
            rec.numDrSiteMrmSub.fetch_add(1, std::memory_order_relaxed);
    }
    if (m_settings.subStatusEvt)
    {
        EventParam p{};
        std::memcpy(p.resNameTxt, m_topicNameTxt, sizeof(ResourceName));
        // The 64-bit application id is copied as raw bytes into the text field.
        std::memcpy(p.appIdTxt, &who.appId, sizeof(who.appId));
        p.paramInt16 = who.siteId;
        p.paramInt64 = who.instId;
        p.resPtr = m_topicResPtr;
        sendTopicEventMsg(ACTIVE_SUBSCRIBER_JOINED, p);
    }
}

// Mirrors becomeEffective, but decides locality itself by comparing the subscriber's address with
// the interface address, as processMsgAck does. Each count stops at zero: a counter already at 0
// stays 0.
void MessagingTopic::loseEffective(const SubInfo& who)
{
    TopicRecord& rec = *m_topicRecPtr;
    auto dec = [](std::atomic<int32>& n) {
        if (n.load(std::memory_order_relaxed) > 0)
            n.fetch_sub(1, std::memory_order_relaxed);
    };
    const bool mrm = who.mrmInd != 0;
    const bool remote = who.ipAddr != m_interfaceAddr;
    dec(rec.numEffectiveSub);
    if (mrm)
        dec(rec.numEffectiveMrmSub);
    if (remote)
    {
        dec(rec.numRemoteSub);
        if (mrm)
            dec(rec.numRemoteMrmSub);
    }
    if (who.siteId == DR_SITE)
    {
        dec(rec.numDrSiteSub);
        if (mrm)
            dec(rec.numDrSiteMrmSub);
    }
    if (m_settings.subStatusEvt)
    {
        EventParam p{};
        std::memcpy(p.resNameTxt, m_topicNameTxt, sizeof(ResourceName));
        std::memcpy(p.appIdTxt, &who.appId, sizeof(who.appId));
        p.paramInt16 = who.siteId;
        p.paramInt64 = who.instId;
        p.resPtr = m_topicResPtr;
        sendTopicEventMsg(ACTIVE_SUBSCRIBER_LEFT, p);
    }
}

// Removes every DR-site entry, sending a left event for each ready one. After the loop the DR
// counters are forced to zero, whatever the decrements left.
void MessagingTopic::removeDrSubscriberInfo()
{
    if (m_topicRecPtr == nullptr)
        return;
    for (auto it = m_subAckMap.begin(); it != m_subAckMap.end();)
    {
        if (it->second.info.siteId != DR_SITE)
        {
            ++it;
            continue;
        }
        if (it->second.subscriberReady)
            loseEffective(it->second.info);
        it = m_subAckMap.erase(it);
    }
    m_topicRecPtr->numDrSiteSub.store(0, std::memory_order_relaxed);
    m_topicRecPtr->numDrSiteMrmSub.store(0, std::memory_order_relaxed);
    updateWindowPositions(m_common.heardNs());
}

// The same as the DR case, but for MRM entries. The total count numEffectiveSub is lowered only
// through the decrements, not forced to zero.
void MessagingTopic::removeMrmSubscriberInfo()
{
    if (m_topicRecPtr == nullptr)
        return;
    for (auto it = m_subAckMap.begin(); it != m_subAckMap.end();)
    {
        if (it->second.info.mrmInd == 0)
        {
            ++it;
            continue;
        }
        if (it->second.subscriberReady)
            loseEffective(it->second.info);
        it = m_subAckMap.erase(it);
    }
    m_topicRecPtr->numEffectiveMrmSub.store(0, std::memory_order_relaxed);
    m_topicRecPtr->numRemoteMrmSub.store(0, std::memory_order_relaxed);
    m_topicRecPtr->numDrSiteMrmSub.store(0, std::memory_order_relaxed);
    updateWindowPositions(m_common.heardNs());
}

// Only entries that are both MRM and at the DR site go, and only the counter for that pair is
// forced to zero.
void MessagingTopic::removeDrMrmSubscriberInfo()
{
    if (m_topicRecPtr == nullptr)
        return;
    for (auto it = m_subAckMap.begin(); it != m_subAckMap.end();)
    {
        if (it->second.info.mrmInd == 0 || it->second.info.siteId != DR_SITE)
        {
            ++it;
            continue;
        }
        if (it->second.subscriberReady)
            loseEffective(it->second.info);
        it = m_subAckMap.erase(it);
    }
    m_topicRecPtr->numDrSiteMrmSub.store(0, std::memory_order_relaxed);
    updateWindowPositions(m_common.heardNs());
}

// Clears the map without loseEffective, so no left events are sent and the counters are zeroed
// directly. The passive map is not touched.
void MessagingTopic::removeAllSubscriberInfo()
{
    if (m_topicRecPtr == nullptr)
        return;
    m_subAckMap.clear();
    for (std::atomic<int32>* n : {&m_topicRecPtr->numEffectiveSub, &m_topicRecPtr->numRemoteSub,
                                  &m_topicRecPtr->numDrSiteSub, &m_topicRecPtr->numEffectiveMrmSub,
                                  &m_topicRecPtr->numRemoteMrmSub, &m_topicRecPtr->numDrSiteMrmSub})
        n->store(0, std::memory_order_relaxed);
    updateWindowPositions(m_common.heardNs());
}

int32 MessagingTopic::checkSubStatus(int64 nowNs)
{
    if (m_topicRecPtr == nullptr || !isPublishReady() || m_topicResPtr->mrmTopic)
        return 0;
    const int64 limitNs = 3 * static_cast<int64>(m_settings.topicTimeoutMs) * 1000000;
    int32 dropped = 0;
    for (auto it = m_subAckMap.begin(); it != m_subAckMap.end();)
    {
        const SubAckRecord& sub = it->second;
        // A zero timestamp means the subscriber was never heard, and such an entry is never
        // dropped here.
        if (sub.lastAckRcvdNs == 0 || nowNs - sub.lastAckRcvdNs <= limitNs)
        {
            ++it;
            continue;
        }
        ApplicationID id{};
        // The raw id bytes are copied into an ApplicationID so MslPeerText can print it.
        std::memcpy(id, &sub.info.appId, sizeof(sub.info.appId));
        fwLog(LOG_LEVEL_INFO,
              "No ACK received from [%s:%s:%d:%d] on topic [%.16s] for [%ld] msec. Last ACKed seq# rcvd [%lu], "
              "expected ACK on msg seq# [%lu], Current msg seq# [%lu].",
              AddrText(sub.info.ipAddr).text, MslPeerText(id).c_str(), sub.info.instId, sub.info.siteId,
              m_topicNameTxt, static_cast<long>((nowNs - sub.lastAckRcvdNs) / 1000000),
              static_cast<unsigned long>(sub.lastAckedSeq),
              static_cast<unsigned long>(m_topicRecPtr->lastAckedSeq.load(std::memory_order_relaxed)),
              static_cast<unsigned long>(m_topicRecPtr->lastMsgSeq.load(std::memory_order_relaxed)));
        if (sub.subscriberReady)
            loseEffective(sub.info);
        it = m_subAckMap.erase(it);
        ++dropped;
    }
    // Silence moves the window too, not only acknowledgements.
    updateWindowPositions(nowNs);
    // Returns 1 if any subscriber was dropped, else 0.
    return dropped > 0 ? 1 : 0;
}

// The map key holds more than the application and instance, so every entry with that pair is
// refreshed, whatever its address, site or MRM flag. The windows move only if one matched.
void MessagingTopic::noteSubscriberHeard(uint64 subAppId, int32 instId, int64 nowNs)
{
    if (m_topicRecPtr == nullptr)
        return;
    bool heard = false;
    for (auto& [key, sub] : m_subAckMap)
        if (sub.info.appId == subAppId && sub.info.instId == static_cast<uint16>(instId))
        {
            sub.lastAckRcvdNs = nowNs;
            heard = true;
        }
    if (heard)
        updateWindowPositions(nowNs);
}

// Each window is the lowest sequence acknowledged by the qualifying subscribers of its class. When
// no subscriber of a class qualifies, the window takes that class's highest acknowledged sequence.
void MessagingTopic::updateWindowPositions(int64 nowNs)
{
    TopicRecord& rec = *m_topicRecPtr;
    const int64 limitNs = 3 * static_cast<int64>(m_settings.topicTimeoutMs) * 1000000;
    const uint64 last = rec.lastMsgSeq.load(std::memory_order_relaxed);
    // Sequences the history ring can still hold. For example, with last 1000 and a capacity of
    // 256, a subscriber at 700 is 300 behind and is excluded, while one at 800 is 200 behind and
    // holds the window.
    const uint64 held = m_bufferPtr->getCapacity();
    enum Kind
    {
        ALL,
        REMOTE,
        DR,
        MRM,
        REMOTE_MRM,
        DR_MRM,
        KINDS
    };
    uint64 slowest[KINDS];
    // UINT64_MAX marks a class with no qualifying subscriber yet.
    std::fill(std::begin(slowest), std::end(slowest), UINT64_MAX);
    for (const auto& [key, sub] : m_subAckMap)
    {
        // Only a subscriber that counts, is live and that the history can
        // still serve holds the window: waiting for any other loses nothing.
        if (!sub.subscriberReady || sub.inRecovery || nowNs - sub.lastAckRcvdNs > limitNs ||
            (last > sub.lastAckedSeq && last - sub.lastAckedSeq > held))
            continue;
        const uint64 seq = sub.lastAckedSeq;
        const bool remote = sub.info.ipAddr != m_interfaceAddr;
        const bool mrm = sub.info.mrmInd != 0;
        const bool dr = sub.info.siteId == DR_SITE;
        auto lower = [&](Kind k, bool applies) {
            if (applies)
                slowest[k] = std::min(slowest[k], seq);
        };
        lower(ALL, true);
        lower(REMOTE, remote);
        lower(DR, dr);
        lower(MRM, mrm);
        lower(REMOTE_MRM, remote && mrm);
        lower(DR_MRM, dr && mrm);
    }
    // For example, with no remote subscriber qualifying, windowRemoteAckedSeq becomes
    // lastRemoteAckedSeq.
    auto set = [&](std::atomic<uint64>& window, Kind k, const std::atomic<uint64>& acked) {
        window.store(slowest[k] != UINT64_MAX ? slowest[k] : acked.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    };
    set(rec.windowAckedSeq, ALL, rec.lastAckedSeq);
    set(rec.windowRemoteAckedSeq, REMOTE, rec.lastRemoteAckedSeq);
    set(rec.windowDrAckedSeq, DR, rec.lastDrAckedSeq);
    set(rec.windowMrmAckedSeq, MRM, rec.lastMrmAckedSeq);
    set(rec.windowRemoteMrmAckedSeq, REMOTE_MRM, rec.lastRemoteMrmAckedSeq);
    set(rec.windowDrMrmAckedSeq, DR_MRM, rec.lastDrMrmAckedSeq);
}

// Raises each class's highest acknowledged sequence and counts the acks received at it. A higher
// sequence sets the position and resets the count to 1, an equal one adds 1, and a lower one
// changes nothing. For example, 50 with count 2 becomes 3 on another 50, and 52 with count 1 on a
// 52.
void MessagingTopic::ackPositions(const SubInfo& who, uint64 seq, bool remote)
{
    TopicRecord& rec = *m_topicRecPtr;
    auto raise = [seq](std::atomic<uint64>& pos, int32* count) {
        const uint64 cur = pos.load(std::memory_order_relaxed);
        if (seq > cur)
        {
            pos.store(seq, std::memory_order_relaxed);
            if (count != nullptr)
                *count = 1;
        }
        else if (seq == cur && count != nullptr)
            ++*count;
    };
    const bool mrm = who.mrmInd != 0;
    raise(rec.lastAckedSeq, &rec.numAckRcvd);
    if (mrm)
        raise(rec.lastMrmAckedSeq, &rec.numMrmAckRcvd);
    if (remote)
    {
        raise(rec.lastRemoteAckedSeq, &rec.numRemoteAckRcvd);
        if (mrm)
            raise(rec.lastRemoteMrmAckedSeq, &rec.numRemoteMrmAckRcvd);
    }
    if (who.siteId == DR_SITE)
    {
        raise(rec.lastDrAckedSeq, &rec.numDrAckRcvd);
        if (mrm)
            raise(rec.lastDrMrmAckedSeq, &rec.numDrMrmAckRcvd);
    }
    else
        raise(rec.lastPriAckedSeq, nullptr);
}

// Takes one acknowledgement on a publisher. It stamps the receive times, updates or creates the
// sender's entry, then raises the class positions and recomputes the windows.
int32 MessagingTopic::processMsgAck(const TopicDataMsgAck& ack, uint64 subAppId, in_addr_t subIpAddr, int64 nowNs)
{
    if (m_topicRecPtr == nullptr)
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    TopicRecord& rec = *m_topicRecPtr;
    const uint64 seq = ack.lastSeqNumRcvd;
    const bool heartbeat = ack.hdr.cmdType == TOPIC_HEARTBEAT_ACK;
    const int32 instId = ack.hdr.senderInstId;
    const int32 siteId = ack.hdr.senderSiteId;
    const uint64 lastMsgSeq = rec.lastMsgSeq.load(std::memory_order_relaxed);
    // An acknowledgement beyond what was sent is discarded whole; for example, an ack of 105 when
    // the last sent is 100.
    if (seq > lastMsgSeq)
    {
        fwLog(LOG_LEVEL_INFO,
              "Rcvd %s with last acpt seq# [%lu] from [%s:%d:%d] on topic [%.16s] but the current msg seq# sent is "
              "[%lu]. Discard ACK and continue.",
              heartbeat ? "TOPIC_HEARTBEAT_ACK" : "TOPIC_MSG_ACK", static_cast<unsigned long>(seq),
              MslPeerText(ack.hdr.senderAppIdTxt).c_str(), instId, siteId, m_topicNameTxt,
              static_cast<unsigned long>(lastMsgSeq));
        return 0;
    }
    const bool mrm = (ack.msgFlags & TopicDataMsgAck::MRM_APPLICATION_FLAG) != 0;
    const bool recovering = (ack.msgFlags & TopicDataMsgAck::RECOVERY_FLAG) != 0;
    // The recovery indicator is logged as 2 when the recovery flag is set, else 0.
    fwLog(LOG_LEVEL_DEBUG, "Rcvd %s from [%s:%d:%d] on topic [%.16s] with last acpt seq# [%lu]. Recovery indicator [%d]",
          heartbeat ? "TOPIC_HEARTBEAT_ACK" : "TOPIC_MSG_ACK", MslPeerText(ack.hdr.senderAppIdTxt).c_str(), instId,
          siteId, m_topicNameTxt, static_cast<unsigned long>(seq), recovering ? 2 : 0);
    // Receive times are stamped before the sender is matched, so even a sender not yet in the map
    // counts as heard.
    rec.lastAckRcvdNs.store(nowNs, std::memory_order_relaxed);
    if (mrm)
        rec.lastMrmAckRcvdNs.store(nowNs, std::memory_order_relaxed);
    if (siteId == DR_SITE)
    {
        rec.lastDrAckRcvdNs.store(nowNs, std::memory_order_relaxed);
        if (mrm)
            rec.lastDrMrmAckRcvdNs.store(nowNs, std::memory_order_relaxed);
    }

    const SubInfo who{subAppId, subIpAddr, static_cast<uint16>(instId), static_cast<uint8>(siteId),
                      static_cast<uint8>(mrm ? 1 : 0)};
    const bool remote = subIpAddr != m_interfaceAddr;
    // The key covers address, instance, site and MRM flag, so the same application differing in
    // any of these gets its own entry.
    const auto it = m_subAckMap.find(who.key());
    if (it != m_subAckMap.end())
    {
        SubAckRecord& sub = it->second;
        // An older acknowledgement leaves this entry alone. The class positions and windows below
        // still run, and raise ignores the lower sequence.
        if (seq < sub.lastAckedSeq)
        {
            fwLog(LOG_LEVEL_DEBUG,
                  "Rcvd TOPIC_MSG_ACK from [%s:%d:%d] on topic [%.16s] with last rcvd seq# [%lu] and current last "
                  "rcvd seq# [%lu].",
                  MslPeerText(ack.hdr.senderAppIdTxt).c_str(), instId, siteId, m_topicNameTxt,
                  static_cast<unsigned long>(seq), static_cast<unsigned long>(sub.lastAckedSeq));
        }
        else
        {
            // An entry becomes effective on its first acknowledgement outside recovery and stays
            // so. Later recovery only sets inRecovery, which keeps it out of the windows.
            if (!sub.subscriberReady && !recovering)
            {
                sub.subscriberReady = true;
                becomeEffective(who, remote);
            }
            sub.lastAckedSeq = seq;
            sub.lastAckRcvdNs = nowNs;
            sub.inRecovery = recovering;
        }
    }
    else
    {
        // A new sender counts at once only if it is out of recovery and has caught up with the
        // highest ack. For example, at lastAckedSeq 80, an ack of 75 adds the entry as not ready,
        // and its next non-recovery ack makes it ready through the branch above.
        const bool ready = !recovering && seq >= rec.lastAckedSeq.load(std::memory_order_relaxed);
        m_subAckMap.emplace(who.key(), SubAckRecord{who, nowNs, seq, ready, recovering});
        if (ready)
            becomeEffective(who, remote);
    }
    // The entry is updated first, then the positions, and the windows last, so the windows see the
    // new entry state.
    ackPositions(who, seq, remote);
    updateWindowPositions(nowNs);
    return 0;
}
