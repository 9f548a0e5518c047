// MessagingService: the topics of this process. Preparing the registered
// topics, opening publishers and subscriptions and their handshakes with
// the other processes, the pending requests' resends and time-outs, leaving
// topics, and promoting passive subscribers.
#include "FendralCore/messaging/MessagingService.h"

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
// Drives this process's side of the topic handshakes. Registered topics are prepared, then opened
// as a publisher (addTopic) or a subscription (addSubscription), and each open sends a request
// that is kept in m_pendingRqs. Answers arriving through the process* handlers update the
// TopicRecord or SubscriptionRecord and the MessagingTopic object shared with the sending threads.
// processPendingRqs resends each request until its count reaches m_settings.resendThold, then runs
// the matching processPending* step to finish it. Leaving and passive-subscriber promotion use the
// same request, answer and time-out cycle, with publishReady, guarded by the record's baton,
// marking when senders may publish.
constexpr int64 NS_PER_MS = 1000000;
// Reason code that sendLeaveNotificationForAllTopic puts in its leave notifications;
// processPubLeaveTopicMsg checks for it to choose the tail-lost query path over a recovery request
// to the publisher.
constexpr int32 LEAVE_AT_TERMINATION = 9998;

// Dotted IPv4 text of a sender address, built only for log lines.
struct AddrText
{
    explicit AddrText(const sockaddr_in& from)
    {
        // On a failed conversion the text is left empty, so the log shows an empty address and not
        // stale bytes.
        if (inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)) == nullptr)
            text[0] = '\0';
    }
    char text[INET_ADDRSTRLEN] = {};
};

// Key under which records and repositories are stored by topic, thread or pipeline name; the same
// name always gives the same key.
UInt128 nameKey(const ResourceName& name)
{
    return UInt128(name, true);
}

// The errno values that notifyThread counts as a full or busy queue: these are logged as warnings
// and not treated as failures.
bool isFullQueueCode(int32 code)
{
    return code == BUFFER_FULL || code == HEAD_INDEX_CHANGED || code == LOCK_FAILED;
}

// A name from the wire, cut and NUL-padded as a resource name.
void wireName(const char (&field)[17], ResourceName& out)
{
    // Clearing first leaves every byte after the copied text NUL, so two wire names compare equal
    // with memcmp over the whole ResourceName, as the pending-request scan in processPubTopicRqs
    // does.
    std::memset(out, 0, sizeof(ResourceName));
    std::memcpy(out, field, strnlen(field, sizeof(ResourceName) - 1));
}

// Reasons for which deleteTopic removes the publisher record at once, without the timed leave
// notification; processPubTopicAck passes these reasons through unchanged.
bool forcedLeave(int32 reason)
{
    return reason == MSL_PUB_TOPIC_EXIST || reason == MSL_TOPIC_CONFLICT || reason == MSL_UNRECOVERABLE_MSG_GAP;
}
} // namespace

// ---- records ----

TopicRecord* MessagingService::findTopic(const ResourceName& topicNameTxt)
{
    // The map stores the record's address as its value; null comes back both when no map exists
    // yet and when the name is not registered.
    DataValueType value = 0;
    if (m_topicMap == nullptr || !m_topicMap->getValueByKey(nameKey(topicNameTxt), value, false))
        return nullptr;
    return reinterpret_cast<TopicRecord*>(value);
}

SubscriptionRecord* MessagingService::findSubscription(const ResourceName& topicNameTxt)
{
    // Same lookup as findTopic, over the subscription map.
    DataValueType value = 0;
    if (m_subMap == nullptr || !m_subMap->getValueByKey(nameKey(topicNameTxt), value, false))
        return nullptr;
    return reinterpret_cast<SubscriptionRecord*>(value);
}

bool MessagingService::isMrmAppId(const char* appIdTxt) const
{
    // Prefix match of an application ID against the configured base name; an empty base name gives
    // length 0 and never matches, so no sender is taken for a recovery instance then.
    const size_t baseLen = strnlen(m_gblData.m_mrmBaseName, sizeof(ApplicationID) - 1);
    return baseLen > 0 && std::strncmp(appIdTxt, m_gblData.m_mrmBaseName, baseLen) == 0;
}

in_addr_t MessagingService::topicInterface(const MsgTopicResource& topic, bool mrmLocalInterface) const
{
    in_addr a{};
    // A recovery topic opened on the local interface uses the separate interface text; all others
    // use the main one. Text that does not parse gives address 0.
    const char* text = topic.mrmTopic && mrmLocalInterface ? m_mrmInterfaceTxt : m_interfaceTxt;
    if (inet_pton(AF_INET, text, &a) != 1)
        return 0;
    return a.s_addr;
}

int32 MessagingService::notifyThread(const ResourceName& thread, const MsgTopicResource* topic, FwEventID id,
                                     EventParam& param, const char* fullText)
{
    ThreadResource* thr = nullptr;
    // A thread that cannot be found is an error (-1); the event is then never queued.
    if (m_resMgr.getThreadRes(thread, &thr) != 0 || thr == nullptr)
    {
        fwLog(LOG_LEVEL_ERROR, "Unable to look up the thread resource for [%.16s].", thread);
        return -1;
    }
    // The topic's own queue is used when it has been prepared; otherwise the thread's normal
    // queue.
    FwMessageQueue* queue = topic != nullptr && topic->msgQueuePtr != nullptr ? topic->msgQueuePtr
                                                                              : thr->msgQueuePtrArray[MQUEUE_NORMAL];
    if (sendEventMsg(thr, queue, id, param, m_msgSeqNum) == 0)
        return 0;
    // A full queue drops the event with a warning built from fullText (which must take the thread
    // name as its one %.16s) and still returns 0; any other send failure returns -1.
    if (!isFullQueueCode(FrameworkErrno::m_fwErrno))
        return -1;
    fwLog(LOG_LEVEL_WARNING, fullText, thread);
    return 0;
}

int32 MessagingService::prepareTopicResource(MsgTopicResource* topic)
{
    // Binds a topic to its owner thread's queues and stores; a failure here leaves the topic
    // RES_REGISTERED in initTopic, so a later call tries again.
    const MsgTopicParam& reg = topic->regParam;
    ThreadResource* owner = nullptr;
    if (m_resMgr.getThreadRes(reg.threadNameTxt, &owner) != 0 || owner == nullptr)
    {
        fwLog(LOG_LEVEL_ERROR, "Unable to look up the thread resource for [%.16s].", reg.threadNameTxt);
        return fwFail(RES_NOT_EXIST, -1);
    }
    DataValueType value = 0;
    // Temporary stores are attached once only: an already set pointer is kept, and a thread with
    // no repository entry simply gets none.
    if (topic->tmpMsgStorePtr == nullptr &&
        m_gblData.m_tmpMsgRepository.getValueByKey(nameKey(reg.threadNameTxt), value, false))
        topic->tmpMsgStorePtr = reinterpret_cast<MessageStore*>(value);
    // A pipeline topic needs its pipeline resolved; both its queues are the owner's normal queue.
    if (topic->usePipeline)
    {
        PipelineResource* pl = nullptr;
        if (m_resMgr.getPipelineRes(reg.pipelineNameTxt, &pl) != 0 || pl == nullptr || pl->pipelinePtr == nullptr)
            return fwFail(RES_PL_NOT_EXIST, -1);
        topic->pipelinePtr = pl->pipelinePtr;
        if (topic->tmpPlMsgStorePtr == nullptr &&
            m_gblData.m_tmpPlMsgRepository.getValueByKey(nameKey(reg.pipelineNameTxt), value, false))
            topic->tmpPlMsgStorePtr = reinterpret_cast<PlMessageStore*>(value);
        topic->msgQueuePtr = owner->msgQueuePtrArray[MQUEUE_NORMAL];
        topic->altMsgQueuePtr = owner->msgQueuePtrArray[MQUEUE_NORMAL];
    }
    else
    {
        // A priority channel takes the high-priority queue first and keeps the normal one as its
        // alternate; any other channel the reverse.
        const bool priority = reg.channelType == PRIORITY_CHANNEL;
        topic->msgQueuePtr = owner->msgQueuePtrArray[priority ? MQUEUE_HIGH_PRIORITY : MQUEUE_NORMAL];
        topic->altMsgQueuePtr = owner->msgQueuePtrArray[priority ? MQUEUE_NORMAL : MQUEUE_HIGH_PRIORITY];
    }
    return 0;
}

// ---- preparing the registered topics ----

int32 MessagingService::initAllTopics()
{
    // The mode is read once, so every topic in this pass is judged by the same mode.
    const bool active = m_gblData.m_appMode.load() == ACTIVE_MODE;
    ResourceName name{};
    MsgTopicResource* topic = nullptr;
    int32 w = m_resMgr.getFirstMsgTopicRes(name, &topic);
    for (; w == 0; w = m_resMgr.getNextMsgTopicRes(name, &topic))
    {
        // Topics already opened or in any other state are left as they are; only registered or
        // initialized ones are prepared and opened.
        const ResourceStatus status = topic->status.load();
        if (status != RES_REGISTERED && status != RES_INITIALIZED)
            continue;
        const MsgTopicParam& reg = topic->regParam;
        // A standby subscribes to the replication topic: that is how it replicates.
        const bool standby = !active && reg.openType != APPL_REPLICATE && !reg.openInStandbyMode &&
                             !topic->replicationTopic && !m_gblData.m_mrmApplication;
        // The first topic that fails ends the pass with -1; the topics after it are not touched.
        if (initTopic(topic, standby, false) != 0)
            return -1;
    }
    // The loop stops on any nonzero return from the iterator, so the errno decides: an empty list
    // or the end of the list is success, any other code a failure of the walk.
    const int32 code = FrameworkErrno::m_fwErrno;
    return code == RES_EMPTY || code == RES_NEXT_END || code == 0 ? 0 : -1;
}

int32 MessagingService::initMrmTopics()
{
    // Opens one recovery-instance topic by name: an empty name, an unregistered name or an already
    // active topic counts as success, so missing entries in the tables are skipped.
    auto open = [this](const ResourceName& name) {
        if (name[0] == '\0')
            return 0;
        MsgTopicResource* topic = nullptr;
        if (m_resMgr.getMsgTopicRes(name, &topic) != 0)
            return FrameworkErrno::m_fwErrno == RES_NOT_EXIST ? 0 : -1;
        if (topic->status.load() == RES_ACTIVE)
            return 0;
        return initTopic(topic, false, true);
    };
    if (open(m_recovTopicNameTxt) != 0)
        return -1;
    // Both counts are clamped to the table sizes, so a configured count above the maximum never
    // indexes past the name tables.
    const int32 partitions = std::min<int32>(m_gblData.m_numMrmPartition, GlobalData::MRM_MAX_PARTITION);
    const int32 instances = std::min<int32>(m_gblData.m_numMrmInst, GlobalData::MRM_MAX_INSTANCE);
    for (int32 p = 0; p < partitions; ++p)
        for (int32 i = 0; i < instances; ++i)
            if (open(m_gblData.m_mrmLocalTopicNameList[p][i]) != 0 ||
                open(m_gblData.m_mrmCrossSiteTopicNameList[p][i]) != 0)
                return -1;
    return 0;
}

int32 MessagingService::initTopic(MsgTopicResource* topic, bool standby, bool mrmLocalInterface)
{
    const MsgTopicParam& reg = topic->regParam;
    const bool active = m_gblData.m_appMode.load() == ACTIVE_MODE;
    int32 prepared = 0;
    // Only a registered topic is prepared; an initialized one skips straight to the history and
    // open steps with prepared = 0.
    if (topic->status.load() == RES_REGISTERED)
    {
        prepared = prepareTopicResource(topic);
        if (prepared == 0)
        {
            topic->status.store(RES_INITIALIZED);
            fwLog(LOG_LEVEL_WARNING,
                  "Topic resource [%.16s] initialized for thread [%.16s]. Open type [%d], logical channel [%d], "
                  "starting seq# [%lu], skip late join [%d], wait for DR ACK [%d], wait for MRM ACK [%d], "
                  "replication mode [%d], internal channel type [%d].",
                  topic->topicNameTxt, reg.threadNameTxt, reg.openType, reg.logicalChnNum,
                  static_cast<unsigned long>(reg.startingSeqNum), reg.skipLateJoinRecovery, reg.waitForDrSiteAck,
                  reg.waitForMrmAck, reg.replicationMode, reg.channelType);
        }
    }
    // What this instance may publish later keeps a history apart from any
    // topic object.
    const bool replicated = reg.replicationMode != NO_REPLICATION;
    // The history is kept when the instance is active, when the topic is replicated, or for a
    // replicated publisher topic a standby may publish later, leaving out recovery-instance and
    // recovery-request topics. A size of 0 or less still gets a one-entry buffer.
    if (active || topic->replicated() ||
        (reg.openType == PUBLISH && replicated && !reg.openInStandbyMode && !topic->mrmTopic &&
         !topic->recoveryRqsTopic))
        addTopicHistory(topic->topicNameTxt, static_cast<uint32>(reg.historyBufSize > 0 ? reg.historyBufSize : 1));
    // A standby stops here after preparing, with no open and no event; a failed preparation
    // returns its error.
    if (standby || prepared != 0)
        return prepared;

    // An application-replication topic publishes on the active instance and subscribes on a
    // standby; any other open type is rejected.
    const bool publish = reg.openType == PUBLISH || (reg.openType == APPL_REPLICATE && active);
    const bool subscribe = reg.openType == SUBSCRIBE || (reg.openType == APPL_REPLICATE && !active);
    if (!publish && !subscribe)
        return fwFail(MSL_INVALID_TOPIC_TYPE, -1);
    // Opened now, a failure is reported to the owner thread as a negative open answer (paramInt16
    // -1, paramInt32 the errno), and the call still returns 0 so the remaining topics are opened.
    if (reg.openAtStartup)
    {
        const int32 r = publish ? addTopic(topic, mrmLocalInterface) : addSubscription(topic, mrmLocalInterface);
        if (r != 0)
        {
            EventParam p{};
            std::memcpy(p.resNameTxt, topic->topicNameTxt, sizeof(ResourceName));
            p.paramInt16 = -1;
            p.paramInt32 = FrameworkErrno::m_fwErrno;
            notifyThread(reg.threadNameTxt, topic, publish ? TOPIC_PUBLISH_ACK : TOPIC_SUBSCRIBE_ACK, p,
                         "The message queue of [%.16s] is full. Discard the topic open answer and continue.");
        }
        return 0;
    }
    // Topics not opened at startup only tell the owner thread they are ready; resPtr carries the
    // topic so the thread can open it later.
    EventParam p{};
    std::memcpy(p.resNameTxt, topic->topicNameTxt, sizeof(ResourceName));
    p.resPtr = topic;
    ThreadResource* owner = nullptr;
    // The thread is looked up again only to fail early with RES_NOT_EXIST; notifyThread does its
    // own lookup.
    if (m_resMgr.getThreadRes(reg.threadNameTxt, &owner) != 0 || owner == nullptr)
    {
        fwLog(LOG_LEVEL_ERROR, "Unable to look up the thread resource for [%.16s].", reg.threadNameTxt);
        return fwFail(RES_NOT_EXIST, -1);
    }
    return notifyThread(reg.threadNameTxt, topic, publish ? TOPIC_PUB_READY_TO_OPEN : TOPIC_SUB_READY_TO_OPEN, p,
                        "The message queue of [%.16s] is full. Discard the topic ready-to-open event and continue.");
}

// ---- opening a publisher ----

int32 MessagingService::locateChannels(const MsgTopicResource& topic, MslChannelRole role, MslChannelRecord*& chn)
{
    // On failure the channel table's errno is logged and set again through fwFail, so the caller
    // sees that code.
    if (m_channelTable->channelFor(topic, role, chn) == 0)
        return 0;
    const int32 code = FrameworkErrno::m_fwErrno;
    fwLog(LOG_LEVEL_ERROR, "Error [%d] locating the multicast channels for topic [%.16s].", code, topic.topicNameTxt);
    return fwFail(code, -1);
}

int32 MessagingService::addTopic(MsgTopicResource* topic, bool mrmLocalInterface)
{
    const ResourceName& name = topic->topicNameTxt;
    // Order of checks: duplicate name, free slot, preparation, channels. Any failure leaves no
    // record in use and nothing in the map.
    if (findTopic(name) != nullptr)
        return fwFail(MSL_PUB_TOPIC_EXIST, -1);
    // Records come from a fixed array of m_settings.topicMax entries; when all are used the open
    // fails with MSL_LIST_FULL.
    TopicRecord* rec = firstUnused(m_topicRecs, m_settings.topicMax);
    if (rec == nullptr)
        return fwFail(MSL_LIST_FULL, -1);
    // A topic opened before initTopic prepared it is prepared here.
    if (topic->msgQueuePtr == nullptr && prepareTopicResource(topic) != 0)
        return -1;
    MslChannelRecord* chn = nullptr;
    if (locateChannels(*topic, MSL_PUBLISHER_ROLE, chn) != 0)
        return -1;
    // clear resets the slot reused from an earlier topic before it is filled.
    rec->clear();
    rec->used = true;
    std::memcpy(rec->topicNameTxt, name, sizeof(ResourceName));
    std::memcpy(rec->publisherThreadTxt, topic->regParam.threadNameTxt, sizeof(ResourceName));
    rec->topicResPtr = topic;
    rec->chnRecPtr = chn;
    rec->mrmPartitionId = -1;
    // The recovery topic's record is remembered so it can be reached without a lookup;
    // removeTopicRecord clears this pointer.
    if (nameKey(name) == m_recovTopicId)
        m_recovTopicRecPtr = rec;
    const bool replication = topic->replicated();
    // The MessagingTopic is owned by m_topicObjects and is not destroyed when the record is
    // removed; the record only points at it.
    m_topicObjects.push_back(std::make_unique<MessagingTopic>(*this, *this, rec, chn->dataSock.get(),
                                                              chn->ackSock.get(),
                                                              topicInterface(*topic, mrmLocalInterface), replication));
    rec->publisherTopicPtr = m_topicObjects.back().get();
    topic->congested = false;
    // The record is findable by name from here on, before the handshake, so answers and clashing
    // requests for this name find it.
    m_topicMap->insert(nameKey(name), reinterpret_cast<DataValueType>(rec), true);
    // A history kept from an earlier open (see keepReplicationHistory) is handed to the new topic
    // object.
    if (TopicHistoryBuffer* hist = topicHistory(name))
        rec->publisherTopicPtr->populateTopicHistory(*hist);

    // The request carries the publisher's unacknowledged-message window; subscribers adopt it
    // through adoptPublisherWindow.
    MslMsgRqs& rqs = composeRequest(PUBLISHER_TOPIC_RQS, name, 0);
    rqs.numUnackMsgMax = topic->regParam.numUnackMsgMax;
    fwLog(LOG_LEVEL_INFO,
          "Send PUBLISHER_TOPIC_RQS on topic [%.16s]. Resend count [%d],  numUnackMsgMax [%u], Rqs ID [%u].", name, 0,
          topic->regParam.numUnackMsgMax, rqs.hdr.rqsId);
    // lastMsgSeq in the pending record starts at the record's own last sequence;
    // processPubTopicAck raises it to the highest answer, and processPendingPubTopicRqs negotiates
    // from it. publishReady stays false until then.
    PendingRqsRecord pending;
    pending.pubRecPtr = rec;
    pending.lastMsgSeq = rec->lastMsgSeq.load(std::memory_order_relaxed);
    sendPendingRequest(rqs, pending);
    return 0;
}

// ---- opening a subscription ----

int32 MessagingService::sendSubscriberRequest(SubscriptionRecord& sub)
{
    // The request carries the last accepted sequence so the publisher records where this
    // subscriber stands.
    MslMsgRqs& rqs = composeRequest(SUBSCRIBER_TOPIC_RQS, sub.topicNameTxt, sub.lastAcptMsgSeq);
    const bool passive = !sub.topicResPtr->regParam.activeSubscriber;
    // A passive subscriber marks the request with the passive bit; the publisher then files it as
    // passive in processSubTopicRqs.
    if (passive)
        rqs.reasonCode = static_cast<int32>(MslProtocol::PASSIVE_SUBSCRIBER_BIT);
    fwLog(LOG_LEVEL_INFO, "Send SUBSCRIBER_TOPIC_RQS on topic [%.16s]. Passive subscriber ind [%d]. Resend count [%d].",
          sub.topicNameTxt, passive, 0);
    PendingRqsRecord pending;
    pending.subRecPtr = &sub;
    // subRqsPending tells processPubTopicConfirmMsg that a request is still outstanding; the
    // time-out or the answer clears it.
    sub.subRqsPending = true;
    sub.lastTopicSubRqsNs = m_clock.monoNs();
    sendPendingRequest(rqs, pending);
    return 0;
}

int32 MessagingService::addSubscription(MsgTopicResource* topic, bool mrmLocalInterface)
{
    const ResourceName& name = topic->topicNameTxt;
    if (findSubscription(name) != nullptr)
        return fwFail(MSL_SUB_TOPIC_EXIST, -1);
    SubscriptionRecord* sub = firstUnused(m_subRecs, m_settings.subMax);
    if (sub == nullptr)
        return fwFail(MSL_LIST_FULL, -1);
    if (topic->msgQueuePtr == nullptr && prepareTopicResource(topic) != 0)
        return -1;
    MslChannelRecord* chn = nullptr;
    if (locateChannels(*topic, MSL_SUBSCRIBER_ROLE, chn) != 0)
        return -1;
    // A topic that joins on demand leaves the data channel straight away; deleteSubscription skips
    // leaving it for such topics.
    if (joinsOnDemand(*topic))
        m_channelTable->leaveData(chn, false);
    sub->clear();
    sub->used = true;
    sub->topicResPtr = topic;
    sub->chnRecPtr = chn;
    std::memcpy(sub->topicNameTxt, name, sizeof(ResourceName));
    std::memcpy(sub->subscriberThreadTxt, topic->regParam.threadNameTxt, sizeof(ResourceName));
    sub->publisherInstId = -1;
    sub->mrmPartitionId = m_mrmPartitionId;
    const int32 numMrmInst = m_gblData.m_numMrmInst;
    // Which recovery instance to use: a DR site starts at the middle instance, others at 0.
    // Example: 4 instances at the DR site gives instance 2.
    sub->mrmInstId = m_siteId == DR_SITE && numMrmInst > 0 ? numMrmInst / 2 : 0;
    // A recovery application skips its own instance and takes the next one, wrapping. Example: 4
    // instances and this instance 2 gives 3; with one instance, (0+1)%1 stays 0.
    if (m_gblData.m_mrmApplication && numMrmInst > 0 && m_appInstId == sub->mrmInstId)
        sub->mrmInstId = (sub->mrmInstId + 1) % numMrmInst;
    bool replication = false;
    // For a recovery application, replication is told by the name: longer than 8 characters and
    // ending in REPLICATION_TOPIC_POSTFIX.
    if (m_gblData.m_mrmApplication)
    {
        const size_t len = strnlen(name, sizeof(ResourceName) - 1);
        const size_t post = std::strlen(REPLICATION_TOPIC_POSTFIX);
        replication = len > 8 && std::memcmp(name + len - post, REPLICATION_TOPIC_POSTFIX, post) == 0;
    }
    else
        replication = topic->replicated();
    // As with publishers, the topic object stays in m_topicObjects after the subscription is
    // removed.
    m_topicObjects.push_back(std::make_unique<MessagingTopic>(*this, *this, sub, chn->dataSock.get(),
                                                              chn->ackSock.get(),
                                                              topicInterface(*topic, mrmLocalInterface), replication));
    sub->subscriberTopicPtr = m_topicObjects.back().get();
    m_subMap->insert(nameKey(name), reinterpret_cast<DataValueType>(sub), true);
    // The application-replication and replication subscriptions are remembered; deleteSubscription
    // clears them.
    if (topic->regParam.openType == APPL_REPLICATE)
        m_appRepliSubRecPtr = sub;
    if (topic->replicationTopic)
        m_repliSubRecPtr = sub;
    return sendSubscriberRequest(*sub);
}

void MessagingService::adoptPublisherWindow(SubscriptionRecord& sub, uint32 window)
{
    // The publisher's window is always handed to the topic object; only the replication receive
    // batch below has extra conditions.
    sub.subscriberTopicPtr->setNumUnackMsgMax(window);
    // The batch changes only for the replication subscription, for a nonzero window that differs
    // from it and fits in the receive slots. Example: batch 32, slots 128, window 64 gives batch
    // 64; window 256 leaves 32.
    if (&sub != m_repliSubRecPtr || window == 0 || static_cast<int64>(window) == m_repliRcvBatch ||
        static_cast<int64>(window) > m_numRcvSlots)
        return;
    fwLog(LOG_LEVEL_INFO, "Replication receive batch of topic [%.16s] changed from [%d] to [%u].", sub.topicNameTxt,
          m_repliRcvBatch, window);
    m_repliRcvBatch = static_cast<int32>(window);
}

// ---- the publisher's handshake ----

int32 MessagingService::processPubTopicRqs(int32 len, const sockaddr_in& from)
{
    // A message of the wrong size is discarded with the given warning and answered with nothing.
    const MslMsgRqs* valid =
        checkedRequest(len, "Invalid publisher topic request message size [%d] received, expect [%lu]. Discard and "
                            "continue.");
    if (valid == nullptr)
        return 0;
    // The request is copied out before any answer is composed.
    const MslMsgRqs r = *valid;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    // Refusal answer: status -1, error MSL_PUB_TOPIC_EXIST, carrying the given last sequence so
    // the other publisher sees how far this side got.
    auto refuse = [&](uint64 lastSeq) {
        MslMsgAck& a = composeAnswer(r, lastSeq, -1, MSL_PUB_TOPIC_EXIST);
        peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
                "Send -ve PUBLISHER_TOPIC_ACK on receiving PUBLISHER_TOPIC_RQS on topic [%.16s] from [%s:%d:%d]. "
                "Status [%d], err code [%d], last seq# [%lu].",
                name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.senderSiteId, -1,
                MSL_PUB_TOPIC_EXIST, static_cast<unsigned long>(lastSeq));
        sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
        return 0;
    };
    // Another publisher of a topic this process publishes is refused only once this one is ready;
    // while both are still in their handshakes neither answers.
    if (TopicRecord* rec = findTopic(name))
    {
        // Two publishers still in their handshakes ignore each other.
        if (rec->publishReady.load(std::memory_order_acquire))
            return refuse(rec->lastMsgSeq.load(std::memory_order_relaxed));
        return 0;
    }
    // A publisher request of this process for the same name still pending also refuses the other
    // one, carrying the last sequence recorded for it.
    for (const auto& [id, pending] : m_pendingRqs)
    {
        if (pending.rqs.hdr.cmdType == PUBLISHER_TOPIC_RQS && pending.pubRecPtr != nullptr &&
            std::memcmp(pending.rqs.topicNameTxt, name, sizeof(ResourceName)) == 0)
            return refuse(pending.pubRecPtr->lastMsgSeq.load(std::memory_order_relaxed));
    }
    SubscriptionRecord* sub = findSubscription(name);
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr)
        return 0;
    // A subscription already bound to another publisher application refuses the new one; only the
    // application is compared, not the instance.
    if (sub->publisherIdTxt[0] != '\0' &&
        MslProtocol::appIdKey(sub->publisherIdTxt) != MslProtocol::appIdKey(r.hdr.senderAppIdTxt))
        return refuse(sub->lastAcptMsgSeq);
    // A publisher this subscription left publishes the topic anew: it is
    // answered (an old active behind ends itself on the answers), and its
    // records count again once the rules of following take it.
    if (sub->left.remove(MslProtocol::appIdKey(r.hdr.senderAppIdTxt), r.hdr.senderInstId))
        fwLog(LOG_LEVEL_NOTICE, "Topic [%.16s]: [%s:%d], a publisher it left, publishes it anew.", name,
              MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId);
    // A new publisher in place of the recorded one is followed before it is
    // answered: nothing the old one sent and this subscription holds past a
    // gap is then taken to answer more than the new one holds.
    else if (followsOtherPublisher(*sub, r.hdr.senderAppIdTxt, r.hdr.senderInstId))
        followNewPublisher(*sub, NewPublisher{r.hdr.senderAppIdTxt, r.hdr.senderInstId, r.hdr.senderSiteId,
                                              from.sin_addr.s_addr, 0});
    // Reason code 1 marks a resend from a publisher whose request had already been answered (set
    // in processPendingRqs); it is not answered again, though the left and follow steps above
    // still ran.
    if (r.reasonCode == 1)
        return 0;
    adoptPublisherWindow(*sub, r.numUnackMsgMax);
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
            "Received PUBLISHER_TOPIC_RQS on topic [%.16s] from [%s:%s:%d:%d]. Reason code [%d], retry count [%d], "
            "numUnackMsgMax [%u].",
            name, AddrText(from).text, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId,
            r.hdr.senderSiteId, r.reasonCode, r.hdr.resendCount, r.numUnackMsgMax);
    const bool passive = !sub->topicResPtr->regParam.activeSubscriber;
    // The answer carries the last accepted sequence, which the publisher uses to negotiate its
    // start, and the passive bit in the error code.
    MslMsgAck& a = composeAnswer(r, sub->lastAcptMsgSeq, 0,
                                 passive ? static_cast<int32>(MslProtocol::PASSIVE_SUBSCRIBER_BIT) : 0);
    a.mrmPartitionId = sub->mrmPartitionId;
    fwLog(LOG_LEVEL_INFO,
          "Send PUBLISHER_TOPIC_ACK resend cnt [%d] on topic [%.16s] to [%s:%d:%d], passive subscriber ind [%d], status "
          "[%d], err code [%d], last seq# [%lu].",
          r.hdr.resendCount, name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.senderSiteId,
          passive, 0, a.errorCode, static_cast<unsigned long>(sub->lastAcptMsgSeq));
    sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
    // pubAckSent lets a later confirmation, arriving before any subscribe answer, take this
    // publisher as the subscription's one.
    sub->pubAckSent = true;
    return 0;
}

int32 MessagingService::processPubTopicAck(uint32 rqsId, const sockaddr_in& from)
{
    const MslMsgAck a = m_rcvMsg.ack;
    // An answer whose request ended already (answered out or timed out) finds no pending record
    // and is ignored.
    PendingRqsRecord* pending = findPendingRqs(rqsId);
    if (pending == nullptr)
        return 0;
    ResourceName name{};
    wireName(a.topicNameTxt, name);
    const bool passive = (static_cast<uint32>(a.errorCode) & MslProtocol::PASSIVE_SUBSCRIBER_BIT) != 0;
    peerLog(m_racLogLimit, LOG_LEVEL_INFO,
            "Received PUBLISHER_TOPIC_ACK on topic [%.16s] from [%s:%s:%d:%d], passive subscriber ind [%d]. Status "
            "[%d], last msg seq# rcvd [%lu], partition ID [%d], rqs resend cnt [%d].",
            name, AddrText(from).text, MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId,
            a.hdr.senderSiteId, passive, a.status, static_cast<unsigned long>(a.lastMsgSeq), a.mrmPartitionId,
            a.hdr.resendCount);
    // The record may have been removed while the request was pending; the request is then dropped.
    TopicRecord* rec = pending->pubRecPtr;
    if (rec == nullptr || !rec->used || rec->publisherTopicPtr == nullptr)
    {
        erasePendingRqs(rqsId);
        return 0;
    }
    // A refusal reaches the owner thread as a negative publish answer with the peer's error code,
    // and the topic is removed at once.
    if (a.status != 0)
    {
        EventParam p{};
        std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
        p.paramInt16 = -1;
        p.paramInt32 = a.errorCode;
        notifyThread(rec->publisherThreadTxt, rec->topicResPtr, TOPIC_PUBLISH_ACK, p,
                     "The message queue of [%.16s] is full when attempting to notify the application of the topic "
                     "already created. Discard the -ve event TOPIC_PUBLISH_ACK and continue.");
        // The pending record is erased before deleteTopic, so removeTopicRecord does not meet it.
        erasePendingRqs(rqsId);
        // Refused by a publisher already running: this one gives way at once.
        deleteTopic(name, forcedLeave(a.errorCode) ? a.errorCode : MSL_PUB_TOPIC_EXIST);
        return 0;
    }
    // A subscriber of the replication topic that holds more than this active
    // instance starts from: what the standby has would be numbered again.
    // The instance gives way rather than replicate a diverging stream. An
    // instance told to switch counts as active at once: its standbys answer
    // within a round trip, long before the control thread has every thread's
    // answer to the switch and stores the mode.
    const uint64 expected = std::max(rec->lastMsgSeq.load(std::memory_order_relaxed), rec->topicResPtr->lastMsgSeqNum);
    // Example: this instance starts from 100 (the larger of record and resource) and a standby
    // answers 105. The control thread is sent TERM on its high-priority queue and the topic is
    // removed with MSL_UNRECOVERABLE_MSG_GAP.
    if (rec->topicResPtr->replicationTopic && countsAsActive() && a.lastMsgSeq > expected)
    {
        fwLog(LOG_LEVEL_CRITICAL,
              "The new publisher of the replication topic [%.16s] expects the last seq# [%lu] but received [%lu] from "
              "[%s:%d:%d]. Need to terminate this application instance.",
              name, static_cast<unsigned long>(expected), static_cast<unsigned long>(a.lastMsgSeq),
              MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId, a.hdr.senderSiteId);
        // With no control thread, or a failed send, the failure is only logged.
        if (m_ctlThdResPtr == nullptr ||
            sendEventMsg(m_ctlThdResPtr, MQUEUE_HIGH_PRIORITY, TERM, EventParam{}, m_msgSeqNum) != 0)
            fwLog(LOG_LEVEL_CRITICAL, "Error [%d] sending TERM to CTL_THREAD for topic [%.16s].",
                  FrameworkErrno::m_fwErrno, name);
        erasePendingRqs(rqsId);
        deleteTopic(name, MSL_UNRECOVERABLE_MSG_GAP);
        return 0;
    }
    const bool mrm = isMrmAppId(a.hdr.senderAppIdTxt);
    const uint64 appId = MslProtocol::appIdKey(a.hdr.senderAppIdTxt);
    // Passive subscribers are kept apart and carry no sequence; active ones are counted with their
    // last received sequence.
    if (passive)
        rec->publisherTopicPtr->addPassiveSubInfo(appId, a.hdr.senderInstId, a.hdr.senderSiteId,
                                                  from.sin_addr.s_addr, mrm);
    else
        rec->publisherTopicPtr->addSubscriberInfo(appId, a.hdr.senderInstId, a.hdr.senderSiteId,
                                                  from.sin_addr.s_addr, mrm, a.lastMsgSeq);
    // ackCnt and the highest answered sequence are what processPendingPubTopicRqs uses once the
    // resends are done.
    ++pending->ackCnt;
    if (a.lastMsgSeq > pending->lastMsgSeq)
        pending->lastMsgSeq = a.lastMsgSeq;
    // The first valid partition number is taken and kept; later answers do not change it. Numbers
    // outside the configured and maximum counts are ignored.
    if (rec->mrmPartitionId == -1 && a.mrmPartitionId >= 0 && a.mrmPartitionId < m_gblData.m_numMrmPartition &&
        a.mrmPartitionId < GlobalData::MRM_MAX_PARTITION)
        rec->mrmPartitionId = a.mrmPartitionId;
    return 0;
}

// Runs on a copy of the pending record after processPendingRqs erased it at the resend threshold,
// and opens the topic for publishing.
int32 MessagingService::processPendingPubTopicRqs(PendingRqsRecord& pending)
{
    TopicRecord* rec = pending.pubRecPtr;
    // A record removed while the request was pending is not opened.
    if (rec == nullptr || !rec->used || rec->publisherTopicPtr == nullptr)
        return 0;
    MessagingTopic& topic = *rec->publisherTopicPtr;
    MsgTopicResource* res = rec->topicResPtr;
    const bool replicated = res->replicated();
    const uint64 resSeq = res->lastMsgSeqNum;
    uint64 negotiated = resSeq;
    int64 difference = 0;
    // With answers, the start is the higher of the resource's last sequence and the highest
    // answer. For a replicated topic the excess goes to the application as paramInt64. Example:
    // resource 50, highest answer 70 gives 70 and difference 20.
    if (pending.ackCnt > 0)
    {
        if (pending.lastMsgSeq > resSeq)
        {
            negotiated = pending.lastMsgSeq;
            if (replicated)
            {
                difference = static_cast<int64>(pending.lastMsgSeq - resSeq);
                fwLog(LOG_LEVEL_ERROR, "The new publisher of topic [%.16s] expects the last seq# [%lu] but negotiated [%lu].",
                      rec->topicNameTxt, static_cast<unsigned long>(resSeq), static_cast<unsigned long>(negotiated));
            }
            else
                fwLog(LOG_LEVEL_INFO, "The new publisher of topic [%.16s] expects the last seq# [%lu] and negotiated [%lu].",
                      rec->topicNameTxt, static_cast<unsigned long>(resSeq), static_cast<unsigned long>(negotiated));
        }
        else
            fwLog(LOG_LEVEL_INFO, "The new publisher of topic [%.16s] expects the last seq# [%lu] and negotiated [%lu].",
                  rec->topicNameTxt, static_cast<unsigned long>(resSeq), static_cast<unsigned long>(negotiated));
    }
    else
    {
        fwLog(LOG_LEVEL_INFO, "No PUBLISHER_TOPIC_ACK received for topic [%.16s] within the timeout period.",
              rec->topicNameTxt);
        // Without answers, the start is the larger of the record's sequence at request time and
        // the resource's.
        negotiated = std::max(pending.lastMsgSeq, resSeq);
    }
    const uint64 own = rec->lastMsgSeq.load(std::memory_order_relaxed);
    // The start never goes below what this record already holds. Example: negotiated 70 but the
    // record holds 80 gives 80.
    negotiated = std::max(negotiated, own);
    const int64 now = m_clock.monoNs();
    // Nobody sends before publishReady; it is set last, under the baton.
    rec->lastMsgSeq.store(negotiated, std::memory_order_relaxed);
    rec->lastMsgSentTime = timespec{};
    rec->lastMsgSentNs = 0;
    rec->lastTmIntervalMsgSeq = negotiated;
    rec->lastAckedSeq.store(negotiated, std::memory_order_relaxed);
    rec->takeBaton();
    // publishReady is stored with release after the sequence fields, under the baton, so a sending
    // thread that sees it ready also sees the new sequence.
    rec->publishReady.store(true, std::memory_order_release);
    rec->releaseBaton();

    const uint32 window = res->regParam.numUnackMsgMax;
    fwLog(LOG_LEVEL_INFO,
          "Send PUBLISHER_TOPIC_CONFIRM for topic [%.16s] with [%d] subscriptions at topic creation. Last sent seq# "
          "[%lu], numUnackMsgMax [%u].",
          rec->topicNameTxt, pending.ackCnt, static_cast<unsigned long>(negotiated), window);
    MslPubTopicConfirm& c = m_confirmTemplate.confirm;
    // The confirmation gets a fresh request ID and is sent once; it is not kept pending and never
    // resent.
    c.hdr.rqsId = m_rqsIds.nextRequest();
    c.hdr.resendCount = 0;
    stampWire(c.hdr);
    std::memcpy(c.topicNameTxt, rec->topicNameTxt, sizeof(ResourceName));
    c.lastMsgTopicSeq = negotiated;
    c.lastMsgTopicSentTime = MslWireTime{0, 0};
    c.numUnackMsgMax = window;
    // The confirmation shares the template buffer m_confirmTemplate, so its fields are filled just
    // before sending.
    sendRequest(m_confirmTemplate.bytes, MslProtocol::CONFIRM_SIZE);

    EventParam p{};
    std::memcpy(p.resNameTxt, rec->topicNameTxt, sizeof(ResourceName));
    p.paramInt16 = static_cast<int16>(rec->numDrSiteSub.load(std::memory_order_relaxed));
    p.paramInt32 = topic.getSubscriberCnt();
    p.paramInt64 = difference;
    p.resPtr = res;
    // The application hears the DR subscriber count, the active subscriber count and the
    // difference. Only when that event is queued and the topic waits for recovery-instance acks
    // with at least one present is FIRST_MRM_SUBSCRIBER_JOINED also sent.
    if (topic.sendTopicEventMsg(TOPIC_PUBLISH_ACK, p) == 0 && res->regParam.waitForMrmAck &&
        rec->numEffectiveMrmSub.load(std::memory_order_relaxed) > 0)
    {
        EventParam m{};
        std::memcpy(m.resNameTxt, rec->topicNameTxt, sizeof(ResourceName));
        m.paramInt16 = static_cast<int16>(rec->numDrSiteMrmSub.load(std::memory_order_relaxed));
        m.paramInt32 = rec->numEffectiveMrmSub.load(std::memory_order_relaxed);
        m.resPtr = res;
        topic.sendSubscriberStatusEvt(FIRST_MRM_SUBSCRIBER_JOINED, m);
    }
    topic.sendTopicHeartbeat();
    // The topic is open to senders now, and they mark intervals under the baton.
    rec->takeBaton();
    // The interval marks are set again under the baton because senders may already be publishing
    // and marking intervals.
    rec->lastTmIntervalMsgSeq = negotiated;
    rec->lastTopicTimeoutNs = now;
    rec->releaseBaton();
    return 0;
}

int32 MessagingService::processSubTopicRqs(int32 len, const sockaddr_in& from)
{
    const MslMsgRqs* valid =
        checkedRequest(len, "Invalid subscriber topic request message size [%d] received, expect [%lu]. Discard and "
                            "continue.");
    if (valid == nullptr)
        return 0;
    const MslMsgRqs r = *valid;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    // A subscriber's request is answered only by a process that publishes the topic.
    TopicRecord* rec = findTopic(name);
    if (rec == nullptr || rec->publisherTopicPtr == nullptr)
        return 0;
    MessagingTopic& topic = *rec->publisherTopicPtr;
    const bool passive = (static_cast<uint32>(r.reasonCode) & MslProtocol::PASSIVE_SUBSCRIBER_BIT) != 0;
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
            "Received SUBSCRIBER_TOPIC_RQS on topic [%.16s] from [%s:%s:%d:%d] with retry count [%d] and last seq# "
            "[%lu]. Passive Subscriber Ind [%d]. Current number of active subscription: [%d], current number of "
            "passive subscription: [%d].",
            name, AddrText(from).text, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId,
            r.hdr.senderSiteId, r.hdr.resendCount, static_cast<unsigned long>(r.lastMsgTopicSeq), passive,
            topic.getSubscriberCnt(), topic.getPassiveSubCnt());
    const bool mrm = isMrmAppId(r.hdr.senderAppIdTxt);
    // A recovery instance's partition is taken from the digits right after the base name, once,
    // while the record has none. Example: base "MRM" and sender "MRM12" gives 12 when below
    // MRM_MAX_PARTITION; no digits leaves it unset.
    if (mrm && rec->mrmPartitionId == -1)
    {
        // The partition number follows the base name.
        const size_t baseLen = strnlen(m_gblData.m_mrmBaseName, sizeof(ApplicationID) - 1);
        int32 partition = 0;
        bool digits = false;
        // The scan stops at the first non-digit or the end of the ID field, so it never reads past
        // the ID.
        for (size_t i = baseLen; i < sizeof(ApplicationID) - 1 && r.hdr.senderAppIdTxt[i] >= '0' &&
                                 r.hdr.senderAppIdTxt[i] <= '9';
             ++i)
        {
            partition = partition * 10 + (r.hdr.senderAppIdTxt[i] - '0');
            digits = true;
        }
        if (digits && partition < GlobalData::MRM_MAX_PARTITION)
            rec->mrmPartitionId = partition;
    }
    const uint64 appId = MslProtocol::appIdKey(r.hdr.senderAppIdTxt);
    // The subscriber is filed as passive or active per the bit in the request's reason code.
    if (passive)
        topic.addPassiveSubInfo(appId, r.hdr.senderInstId, r.hdr.senderSiteId, from.sin_addr.s_addr, mrm);
    else
        topic.addSubscriberInfo(appId, r.hdr.senderInstId, r.hdr.senderSiteId, from.sin_addr.s_addr, mrm,
                                r.lastMsgTopicSeq);
    const uint64 lastSeq = rec->lastMsgSeq.load(std::memory_order_relaxed);
    // The answer carries this publisher's current last sequence, its partition and its window.
    MslMsgAck& a = composeAnswer(r, lastSeq, 0, 0);
    a.mrmPartitionId = rec->mrmPartitionId;
    a.numUnackMsgMax = rec->topicResPtr->regParam.numUnackMsgMax;
    fwLog(LOG_LEVEL_INFO,
          "Send SUBSCRIBER_TOPIC_ACK on topic [%.16s] to [%s:%d:%d]. Status [%d], err code [%d], last seq# [%lu], rqs "
          "resend cnt [%d], numUnackMsgMax [%u].",
          name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.senderSiteId, 0, 0,
          static_cast<unsigned long>(lastSeq), r.hdr.resendCount, a.numUnackMsgMax);
    sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
    // A passive subscriber arriving at a site left without active coverage is promoted at once: DR
    // acks have been seen but no DR subscriber is counted, or primary acks have been seen but
    // every effective subscriber is at the DR site.
    if (passive)
    {
        const int32 site = r.hdr.senderSiteId;
        const int32 effective = rec->numEffectiveSub.load(std::memory_order_relaxed);
        const int32 drSite = rec->numDrSiteSub.load(std::memory_order_relaxed);
        const bool drNeeds = site == DR_SITE && rec->lastDrAckRcvdNs.load(std::memory_order_relaxed) != 0 && drSite == 0;
        const bool priNeeds = site == PRIMARY_SITE && rec->lastPriAckedSeq.load(std::memory_order_relaxed) != 0 &&
                              effective == drSite;
        if (drNeeds || priNeeds)
            promotePassiveSubscriber(rec, site, true, 1);
    }
    return 0;
}

// ---- the subscriber's handshake ----

int32 MessagingService::processSubTopicAck(uint32 rqsId, const sockaddr_in& from)
{
    const MslMsgAck a = m_rcvMsg.ack;
    // The first answer ends the request; later answers from other publishers find no pending
    // record and are ignored.
    PendingRqsRecord* pending = findPendingRqs(rqsId);
    if (pending == nullptr)
        return 0;
    ResourceName name{};
    wireName(a.topicNameTxt, name);
    peerLog(m_racLogLimit, LOG_LEVEL_INFO,
            "Received SUBSCRIBER_TOPIC_ACK on topic [%.16s] from [%s:%s:%d:%d]. Status [%d], last msg seq# sent [%lu], "
            "rqs resend cnt [%d], partition id [%d], numUnackMsgMax [%u].",
            name, AddrText(from).text, MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId,
            a.hdr.senderSiteId, a.status, static_cast<unsigned long>(a.lastMsgSeq), a.hdr.resendCount,
            a.mrmPartitionId, a.numUnackMsgMax);
    // A subscription removed while its request was pending drops the request.
    SubscriptionRecord* sub = pending->subRecPtr;
    if (sub == nullptr || !sub->used || sub->subscriberTopicPtr == nullptr)
    {
        erasePendingRqs(rqsId);
        return 0;
    }
    // A refusal is reported to the application as MSL_SUB_TOPIC_FAIL and the subscription is
    // removed, which also tells the publishers it left.
    if (a.status != 0)
    {
        EventParam p{};
        std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
        p.paramInt16 = -1;
        p.paramInt32 = MSL_SUB_TOPIC_FAIL;
        notifyThread(sub->subscriberThreadTxt, sub->topicResPtr, TOPIC_SUBSCRIBE_ACK, p,
                     "The message queue of [%.16s] is full. Discard event TOPIC_SUBSCRIBE_ACK and continue.");
        erasePendingRqs(rqsId);
        sub->subRqsPending = false;
        // subRqsPending is cleared before deleteSubscription so no later step takes the request
        // for a live one.
        deleteSubscription(name);
        return 0;
    }
    // An instance it left still publishes (stalled, or cut off, it never
    // heard of its successor): its answer is no reason to follow it back.
    // The request waits for another's answer, or its time-out.
    if (sub->left.has(MslProtocol::appIdKey(a.hdr.senderAppIdTxt), a.hdr.senderInstId))
    {
        peerLog(m_racLogLimit, LOG_LEVEL_INFO,
                "Topic [%.16s]: SUBSCRIBER_TOPIC_ACK of [%s:%d], an instance it left, is not taken.", name,
                MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId);
        return 0;
    }
    // A change of publisher is only logged here; takeOnlyRecordsOf below decides whose records
    // count.
    MessagingTopic& topic = *sub->subscriberTopicPtr;
    if (sub->publisherIdTxt[0] != '\0' &&
        (MslProtocol::appIdKey(sub->publisherIdTxt) != MslProtocol::appIdKey(a.hdr.senderAppIdTxt) ||
         sub->publisherInstId != a.hdr.senderInstId))
        fwLog(LOG_LEVEL_NOTICE, "Publisher of topic [%.16s] is changed from [%.8s:%d:%d] to [%s:%d:%d].", name,
              sub->publisherIdTxt, sub->publisherInstId, sub->publisherSiteId,
              MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId, a.hdr.senderSiteId);
    // Another publisher than the one whose records it took: only its records
    // count from now on.
    if (!sub->follows(MslProtocol::appIdKey(a.hdr.senderAppIdTxt), a.hdr.senderInstId))
        takeOnlyRecordsOf(*sub, a.hdr.senderAppIdTxt, a.hdr.senderInstId, a.lastMsgSeq);
    // The sender ID is copied one byte short and closed with NUL, so publisherIdTxt is always a
    // terminated string.
    std::memcpy(sub->publisherIdTxt, a.hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
    sub->publisherIdTxt[sizeof(ApplicationID) - 1] = '\0';
    sub->publisherInstId = a.hdr.senderInstId;
    sub->publisherSiteId = a.hdr.senderSiteId;
    sub->publisherIpAddr = from.sin_addr.s_addr;
    sub->lastPubHeardNs = m_clock.monoNs();
    // highestMsgSeqRcvd is raised only when the publisher's last is above both the accepted and
    // the highest received sequence, so it never goes down.
    if (a.lastMsgSeq > sub->lastAcptMsgSeq && a.lastMsgSeq > sub->highestMsgSeqRcvd)
        sub->highestMsgSeqRcvd = a.lastMsgSeq;
    // Called after the publisher is recorded; only the first stream start for this subscription
    // has any effect.
    noteStreamStart(*sub, a.lastMsgSeq);
    // A partition number from the wire is taken only within the configured
    // partitions: it indexes the instance tables.
    if (a.mrmPartitionId >= 0 && a.mrmPartitionId < m_gblData.m_numMrmPartition &&
        a.mrmPartitionId < GlobalData::MRM_MAX_PARTITION)
        sub->mrmPartitionId = a.mrmPartitionId;
    // The window is adopted after the partition, on each answer that is taken.
    adoptPublisherWindow(*sub, a.numUnackMsgMax);
    if (sub->topicResPtr->regParam.openType == APPL_REPLICATE)
        m_noAppRepliTopic = false;
    EventParam p{};
    std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
    std::memcpy(p.appIdTxt, sub->publisherIdTxt, sizeof(ApplicationID));
    p.paramInt64 = sub->publisherInstId;
    p.resPtr = sub->topicResPtr;
    // The request is erased before the events, so a resend timer cannot run
    // processPendingSubTopicRqs for it.
    erasePendingRqs(rqsId);
    sub->subRqsPending = false;
    // The first answer completes the subscription (paramInt32 1: with a publisher) and sends an
    // acknowledgement at once; later answers only report a joined publisher.
    if (!sub->subscribeReady)
    {
        p.paramInt32 = 1;
        topic.sendTopicEventMsg(TOPIC_SUBSCRIBE_ACK, p);
        sub->subscribeReady = true;
        topic.sendTopicHeartbeatAck(false);
    }
    else
        topic.sendTopicEventMsg(TOPIC_PUBLISHER_JOINED, p);
    return 0;
}

void MessagingService::noteStreamStart(SubscriptionRecord& sub, uint64 startSeq)
{
    // Runs once per subscription; startKnown stays set after the first call.
    if (sub.startKnown)
        return;
    sub.startKnown = true;
    // Skipping late-join recovery skips what was published before this
    // meeting only: from here on a lost message is a gap like any other.
    if (sub.topicResPtr->regParam.skipLateJoinRecovery && sub.lastAcptMsgSeq == 0 && sub.lastMsgAcptNs == 0 &&
        startSeq > 0)
    {
        fwLog(LOG_LEVEL_INFO, "Topic [%.16s] skips late-join recovery: it starts after seq# [%lu].", sub.topicNameTxt,
              static_cast<unsigned long>(startSeq));
        // Example: a publisher that starts at 500 gives lastAcptMsgSeq 500, so 501 is the first
        // message expected. This happens only when nothing has been accepted yet and the start is
        // above 0.
        sub.lastAcptMsgSeq = startSeq;
        sub.highestMsgSeqRcvd = std::max(sub.highestMsgSeqRcvd, startSeq);
    }
}

int32 MessagingService::processPendingSubTopicRqs(PendingRqsRecord& pending)
{
    SubscriptionRecord* sub = pending.subRecPtr;
    if (sub == nullptr || !sub->used || sub->subscriberTopicPtr == nullptr)
        return 0;
    // The request ended, so the flag and any extra retries granted by a confirmation are cleared.
    sub->subRqsPending = false;
    sub->extraRetryCnt = 0;
    MessagingTopic& topic = *sub->subscriberTopicPtr;
    EventParam p{};
    std::memcpy(p.resNameTxt, sub->topicNameTxt, sizeof(ResourceName));
    p.resPtr = sub->topicResPtr;
    // No answer at all: the subscription still completes, with paramInt32 0 marking that no
    // publisher was found. Once ready with a known publisher, the application is told that
    // publisher joined.
    if (!sub->subscribeReady)
    {
        fwLog(LOG_LEVEL_INFO, "Topic [%.16s] subscribed without publisher.", sub->topicNameTxt);
        p.paramInt32 = 0;
        topic.sendTopicEventMsg(TOPIC_SUBSCRIBE_ACK, p);
        sub->subscribeReady = true;
    }
    else if (sub->publisherIdTxt[0] != '\0')
    {
        std::memcpy(p.appIdTxt, sub->publisherIdTxt, sizeof(ApplicationID));
        p.paramInt64 = sub->publisherInstId;
        topic.sendTopicEventMsg(TOPIC_PUBLISHER_JOINED, p);
    }
    const MsgTopicResource& res = *sub->topicResPtr;
    // Late-join recovery starts after the subscribe handshake ends, except on recovery-request and
    // recovery-instance topics or when a recovery already runs.
    if (!res.recoveryRqsTopic && !res.mrmTopic && !sub->onRecovery)
        startLateJoinRecovery(*sub);
    return 0;
}

int32 MessagingService::processPubTopicConfirmMsg(int32 len, const sockaddr_in& from)
{
    // A confirmation of the wrong size is logged and dropped.
    if (len != static_cast<int32>(MslProtocol::CONFIRM_SIZE))
    {
        peerLog(m_rcLogLimit, LOG_LEVEL_WARNING,
                "Invalid publisher topic confirmation message size [%d] received, expect [%lu]. Discard and continue.",
                len, static_cast<unsigned long>(MslProtocol::CONFIRM_SIZE));
        return 0;
    }
    // The confirmation is copied out of the receive buffer before any other message is composed.
    const MslPubTopicConfirm c = m_rcvMsg.confirm;
    ResourceName name{};
    wireName(c.topicNameTxt, name);
    SubscriptionRecord* sub = findSubscription(name);
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr)
        return 0;
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
            "Received PUBLISHER_TOPIC_CONFIRM on topic [%.16s] from [%s:%s:%d:%d]. Last sent seq# [%lu], last acpt "
            "seq# [%lu],  numUnackMsgMax [%u].",
            name, AddrText(from).text, MslPeerText(c.hdr.senderAppIdTxt).c_str(), c.hdr.senderInstId,
            c.hdr.senderSiteId, static_cast<unsigned long>(c.lastMsgTopicSeq),
            static_cast<unsigned long>(sub->lastAcptMsgSeq), c.numUnackMsgMax);
    // A late confirmation of an instance it left: it is not followed back.
    if (sub->left.has(MslProtocol::appIdKey(c.hdr.senderAppIdTxt), c.hdr.senderInstId))
        return 0;
    MessagingTopic& topic = *sub->subscriberTopicPtr;
    adoptPublisherWindow(*sub, c.numUnackMsgMax);
    // With no publisher recorded yet, what happens depends on how far this subscription's
    // handshake got.
    if (sub->publisherIdTxt[0] == '\0')
    {
        // The request is still out: the confirmation shows a publisher exists, so resendThold more
        // resends are granted (processPendingRqs adds extraRetryCnt) for its answer to arrive.
        if (sub->subRqsPending)
        {
            fwLog(LOG_LEVEL_WARNING,
                  "Subscription request on topic [%.16s] is still pending while PUBLISHER_TOPIC_CONFIRM is received, "
                  "increase the retry count by [%d].",
                  name, m_settings.resendThold);
            // Example: resendThold 3 lets the request reach 6 resends before its time-out ends it.
            sub->extraRetryCnt = m_settings.resendThold;
        }
        else if (sub->pubAckSent)
        {
            fwLog(LOG_LEVEL_WARNING,
                  "Already sent PUBLISHER_TOPIC_ACK before PUBLISHER_TOPIC_CONFIRM is received for topic [%.16s].",
                  name);
            // An answer was sent but no subscribe answer came back: the confirmation's sender is
            // taken as the publisher, just as processSubTopicAck does, and pubAckSent is cleared
            // so this happens once.
            sub->pubAckSent = false;
            if (!sub->follows(MslProtocol::appIdKey(c.hdr.senderAppIdTxt), c.hdr.senderInstId))
                takeOnlyRecordsOf(*sub, c.hdr.senderAppIdTxt, c.hdr.senderInstId, c.lastMsgTopicSeq);
            std::memcpy(sub->publisherIdTxt, c.hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
            sub->publisherIdTxt[sizeof(ApplicationID) - 1] = '\0';
            sub->publisherInstId = c.hdr.senderInstId;
            sub->publisherSiteId = c.hdr.senderSiteId;
            sub->publisherIpAddr = from.sin_addr.s_addr;
            sub->lastPubHeardNs = m_clock.monoNs();
            noteStreamStart(*sub, c.lastMsgTopicSeq);
            EventParam p{};
            std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
            std::memcpy(p.appIdTxt, sub->publisherIdTxt, sizeof(ApplicationID));
            p.paramInt64 = sub->publisherInstId;
            p.resPtr = sub->topicResPtr;
            if (!sub->subscribeReady)
            {
                p.paramInt32 = 1;
                topic.sendTopicEventMsg(TOPIC_SUBSCRIBE_ACK, p);
                sub->subscribeReady = true;
            }
            else
                topic.sendTopicEventMsg(TOPIC_PUBLISHER_JOINED, p);
            // The publisher counts this subscriber from its first
            // acknowledgement: give it one now.
            topic.sendTopicHeartbeatAck(false);
        }
        else
        {
            // Neither a pending request nor a sent answer: the subscriber request is sent again as
            // a new pending request.
            fwLog(LOG_LEVEL_WARNING,
                  "Send subscription request again for topic [%.16s] on receiving PUBLISHER_TOPIC_CONFIRM. Active "
                  "subscriber ind [%d].",
                  name, sub->topicResPtr->regParam.activeSubscriber);
            // The return value is not checked; sendSubscriberRequest always returns 0.
            sendSubscriberRequest(*sub);
        }
    }
    else if (followsOtherPublisher(*sub, c.hdr.senderAppIdTxt, c.hdr.senderInstId))
        followNewPublisher(*sub, NewPublisher{c.hdr.senderAppIdTxt, c.hdr.senderInstId, c.hdr.senderSiteId,
                                              from.sin_addr.s_addr, c.lastMsgTopicSeq});
    else if (sub->follows(MslProtocol::appIdKey(c.hdr.senderAppIdTxt), c.hdr.senderInstId) &&
             sub->publisherInstId == c.hdr.senderInstId &&
             c.lastMsgTopicSeq > sub->highestMsgSeqRcvd)
    {
        // Followed at its handshake: its confirmation tells its last.
        sub->highestMsgSeqRcvd = c.lastMsgTopicSeq;
        // The gap between accepted and highestMsgSeqRcvd is asked of the publisher that was
        // followed at its handshake.
        askPublisherForWhatIsLacked(*sub);
    }
    // Any confirmation taken this far marks the application-replication topic present.
    if (sub->topicResPtr->regParam.openType == APPL_REPLICATE)
        m_noAppRepliTopic = false;
    return 0;
}

// ---- pending requests ----

void MessagingService::removePendingRqs(const TopicRecord* rec)
{
    // erase returns the next position, so removing while walking skips nothing.
    for (auto it = m_pendingRqs.begin(); it != m_pendingRqs.end();)
        it = it->second.pubRecPtr == rec ? m_pendingRqs.erase(it) : std::next(it);
}

void MessagingService::removePendingRqs(SubscriptionRecord* rec)
{
    for (auto it = m_pendingRqs.begin(); it != m_pendingRqs.end();)
        it = it->second.subRecPtr == rec ? m_pendingRqs.erase(it) : std::next(it);
    // A subscription also drops its recovery-instance requests and scheduled retries.
    removePendingMrmRqs(*rec);
    dropRetries(rec);
}

void MessagingService::processPendingRqs(int64 nowNs)
{
    // Example: rqsTimeoutMs 200 gives 200,000,000 ns; a request is due once more than that has
    // passed since it was last sent.
    const int64 timeoutNs = static_cast<int64>(m_settings.rqsTimeoutMs) * NS_PER_MS;
    // The handlers below add and remove requests: the due ones are taken
    // first, and each is looked up again before it is served.
    m_dueRqsIds.clear();
    for (const auto& [id, pending] : m_pendingRqs)
        if (nowNs - pending.lastSentNs > timeoutNs)
            m_dueRqsIds.push_back(id);
    // A due request removed by an earlier handler in this pass is not found again and is skipped.
    for (const uint32 id : m_dueRqsIds)
    {
        PendingRqsRecord* p = findPendingRqs(id);
        if (p == nullptr)
            continue;
        const uint32 cmd = p->rqs.hdr.cmdType;
        fwLog(LOG_LEVEL_DEBUG,
              "Time to process pending request type [%u] Rqs ID [%u] on topic [%.16s]. Diff [%ld], Rqs timeout "
              "threshold [%d].",
              cmd, id, p->rqs.topicNameTxt, static_cast<long>((nowNs - p->lastSentNs) / NS_PER_MS),
              m_settings.rqsTimeoutMs);
        // A resend raises the count, restarts its timer, stamps the header again and sends the
        // same request.
        auto resend = [&]() {
            ++p->rqs.hdr.resendCount;
            p->lastSentNs = nowNs;
            stampWire(p->rqs.hdr);
            fwLog(LOG_LEVEL_DEBUG, "Resend request [%u] on topic [%.16s]. Resend count [%d]. Reason code [%d].", cmd,
                  p->rqs.topicNameTxt, p->rqs.hdr.resendCount, p->rqs.reasonCode);
            sendRequest(reinterpret_cast<const char*>(&p->rqs), MslProtocol::RQS_SIZE);
        };
        switch (cmd)
        {
        case PUBLISHER_TOPIC_RQS:
            // resendThold resends are made; at the next time-out the request ends and the
            // handshake is completed without further answers.
            if (p->rqs.hdr.resendCount < m_settings.resendThold)
            {
                // Subscribers that answered already ignore a resend.
                if (p->ackRcvd)
                    p->rqs.reasonCode = 1;
                resend();
            }
            else
            {
                // The record is copied before it is erased, so the finishing step works on a copy
                // that the map no longer owns.
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingPubTopicRqs(done);
            }
            break;
        case SUBSCRIBER_TOPIC_RQS:
        {
            // A confirmation may have granted extra resends (see processPubTopicConfirmMsg).
            const int32 extra = p->subRecPtr != nullptr ? p->subRecPtr->extraRetryCnt : 0;
            if (p->rqs.hdr.resendCount < m_settings.resendThold + extra)
                resend();
            else
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingSubTopicRqs(done);
            }
            break;
        }
        case MSL_SW_ACTIVE_SUBSCRIBER_RQS:
            if (p->rqs.hdr.resendCount < m_settings.resendThold)
                resend();
            else
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingSwActiveSubRqs(done);
            }
            break;
        // The leave notification is counted without being sent again; the topic is removed after
        // resendThold time-outs.
        case PUBLISHER_LEAVE_TOPIC_NOTIFICATION:
            // Waits without being sent again: subscribers may still ask the
            // topic to resend meanwhile.
            ++p->rqs.hdr.resendCount;
            p->lastSentNs = nowNs;
            // Example: resendThold 3 removes the topic at the third time-out after the
            // notification.
            if (p->rqs.hdr.resendCount >= m_settings.resendThold)
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingPubLeaveTopicNotification(done);
            }
            break;
        // Both tail-lost query forms share this case and end in processPendingTailLostQuery.
        case TAIL_LOST_QUERY:
        case TAIL_LOST_QUERY2:
            // An answered query only waits for more answers; an unanswered
            // first form is asked again, the second form never.
            if (p->rqs.hdr.resendCount < m_settings.resendThold && (p->ackRcvd || cmd == TAIL_LOST_QUERY))
            {
                // An answered query is only counted and marked FORCE_RECOVERY with a fresh stamp;
                // it is not sent again. An unanswered first form is resent; an unanswered second
                // form ends at its first time-out.
                if (p->ackRcvd)
                {
                    ++p->rqs.hdr.resendCount;
                    p->rqs.reasonCode = FORCE_RECOVERY;
                    p->lastSentNs = nowNs;
                    stampWire(p->rqs.hdr);
                }
                else
                    resend();
            }
            else
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingTailLostQuery(done);
            }
            break;
        case DATA_RECOVERY_RQS:
        case TAIL_LOST_RECOVERY_RQS:
            // A recovery request ends at its first time-out after an answer, or after resendThold
            // resends without one.
            if (!p->ackRcvd && p->rqs.hdr.resendCount < m_settings.resendThold)
                resend();
            else
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                if (cmd == DATA_RECOVERY_RQS)
                    processPendingDataRecoveryRqs(done);
                else
                    processPendingTailLostRecoveryRqs(done);
            }
            break;
        case MRM_PARTITION_ENQ_RQS:
            if (p->rqs.hdr.resendCount < m_settings.resendThold)
                resend();
            else
            {
                PendingRqsRecord done = *p;
                erasePendingRqs(id);
                processPendingMrmPartitionEnquiry(done);
            }
            break;
        // An unknown request type is dropped so it is not seen again.
        default:
            fwLog(LOG_LEVEL_WARNING, "Unexpected MSL pending request type [%u], request ID [%u]. Ignore and continue.",
                  cmd, id);
            erasePendingRqs(id);
            break;
        }
    }
}

// ---- leaving ----

void MessagingService::keepReplicationHistory(TopicRecord& rec)
{
    MsgTopicResource* res = rec.topicResPtr;
    // Only a replication topic with a live topic object keeps its history.
    if (res == nullptr || !res->replicationTopic || rec.publisherTopicPtr == nullptr)
        return;
    const MsgTopicParam& reg = res->regParam;
    // The same non-positive size rule as in initTopic gives at least one entry.
    TopicHistoryBuffer& hist =
        addTopicHistory(rec.topicNameTxt, static_cast<uint32>(reg.historyBufSize > 0 ? reg.historyBufSize : 1));
    // Whatever closed it, the topic opened again numbers on from what this
    // instance sent and resends it: its standbys hold those records, and a
    // standby answering with them is never taken for one ahead of it.
    rec.takeBaton();
    rec.publisherTopicPtr->returnTopicHistory(hist);
    const uint64 last = rec.lastMsgSeq.load(std::memory_order_relaxed);
    rec.releaseBaton();
    // The resource keeps the higher of its own and the record's last sequence, so the next open
    // negotiates from at least what this instance sent.
    res->lastMsgSeqNum = std::max(res->lastMsgSeqNum, last);
}

void MessagingService::removeTopicRecord(TopicRecord& rec)
{
    // The history is taken first, while the record still points at its topic object.
    keepReplicationHistory(rec);
    // The ack channel is left and the name leaves the map, so new messages for it find nothing.
    m_channelTable->leaveAck(rec.chnRecPtr, false);
    DataValueType ignored = 0;
    const int32 removed = m_topicMap->remove(nameKey(rec.topicNameTxt), ignored);
    fwLog(LOG_LEVEL_DEBUG, "Removed publisher topic [%.16s] from the repository. Number of record removed [%d]",
          rec.topicNameTxt, removed);
    // Back to RES_INITIALIZED, the topic can be opened again through addTopic.
    if (rec.topicResPtr != nullptr)
        rec.topicResPtr->status.store(RES_INITIALIZED);
    if (&rec == m_recovTopicRecPtr)
        m_recovTopicRecPtr = nullptr;
    // Every pending request pointing at this record is dropped, so no time-out finishes a
    // handshake for the freed slot.
    removePendingRqs(&rec);
    // The topic object stays (m_topicObjects): a sending thread may be in it.
    rec.used = false;
    rec.publisherTopicPtr = nullptr;
}

int32 MessagingService::deleteTopic(const ResourceName& topicNameTxt, int32 reason)
{
    // An unknown name, or a topic already removed, is no error.
    TopicRecord* rec = findTopic(topicNameTxt);
    if (rec == nullptr)
        return 0;
    // Sends the leave notification once, carrying the record's last sequence and the reason, and
    // returns the composed request.
    auto notify = [&](int32 why) {
        MslMsgRqs& rqs =
            composeRequest(PUBLISHER_LEAVE_TOPIC_NOTIFICATION, rec->topicNameTxt, rec->lastMsgSeq.load(std::memory_order_relaxed));
        rqs.reasonCode = why;
        fwLog(LOG_LEVEL_INFO, "Send PUBLISHER_LEAVE_TOPIC_NOTIFICATION for topic [%.16s].", rec->topicNameTxt);
        sendRequest(reinterpret_cast<const char*>(&rqs), MslProtocol::RQS_SIZE);
        return &rqs;
    };
    // An ordinary leave keeps the record: subscribers can still ask for resends until
    // processPendingRqs removes it after resendThold time-outs.
    if (!forcedLeave(reason))
    {
        // A topic not yet ready is neither notified nor removed in this case.
        if (!rec->publishReady.load(std::memory_order_acquire))
            return 0;
        // The pending copy carries no record pointer; processPendingPubLeaveTopicNotification
        // finds the record by name.
        MslMsgRqs* rqs = notify(reason);
        PendingRqsRecord pending;
        pending.rqs = *rqs;
        pending.lastSentNs = m_clock.monoNs();
        addPendingRqs(pending);
        return 0;
    }
    // A forced leave stops publishing under the baton, notifies only if it was publishing, then
    // removes the record at once.
    if (rec->publishReady.load(std::memory_order_acquire))
    {
        rec->takeBaton();
        rec->publishReady.store(false, std::memory_order_release);
        rec->releaseBaton();
        notify(reason);
    }
    removeTopicRecord(*rec);
    return 0;
}

int32 MessagingService::processPendingPubLeaveTopicNotification(PendingRqsRecord& pending)
{
    ResourceName name{};
    wireName(pending.rqs.topicNameTxt, name);
    fwLog(LOG_LEVEL_INFO, "Times up to remove topic [%.16s].", name);
    // Found by name, since the leave's pending record carries no record pointer; a topic already
    // gone ends the call.
    TopicRecord* rec = findTopic(name);
    if (rec == nullptr)
        return 0;
    EventParam p{};
    std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
    p.resPtr = rec->topicResPtr;
    notifyThread(rec->publisherThreadTxt, rec->topicResPtr, TOPIC_LEAVE_PUB_ACK, p,
                 "The message queue of [%.16s] is full. Discard event TOPIC_LEAVE_PUB_ACK and continue.");
    // Publishing stops under the baton before the record is removed.
    rec->takeBaton();
    rec->publishReady.store(false, std::memory_order_release);
    rec->releaseBaton();
    removeTopicRecord(*rec);
    return 0;
}

int32 MessagingService::deleteSubscription(const ResourceName& topicNameTxt)
{
    // An unknown name is no error.
    SubscriptionRecord* sub = findSubscription(topicNameTxt);
    if (sub == nullptr)
        return 0;
    DataValueType ignored = 0;
    // The name leaves the map first, so no later message finds the subscription during its
    // removal.
    m_subMap->remove(nameKey(topicNameTxt), ignored);
    MslMsgRqs& rqs = composeRequest(SUBSCRIBER_LEAVE_TOPIC_NOTIFICATION, sub->topicNameTxt, 0);
    fwLog(LOG_LEVEL_INFO, "Send SUBSCRIBER_LEAVE_TOPIC_NOTIFICATION for topic [%.16s].", sub->topicNameTxt);
    sendRequest(reinterpret_cast<const char*>(&rqs), MslProtocol::RQS_SIZE);
    // A topic joining on demand left the data channel at open, so only the other topics leave it
    // here.
    if (!joinsOnDemand(*sub->topicResPtr))
        m_channelTable->leaveData(sub->chnRecPtr, false);
    EventParam p{};
    std::memcpy(p.resNameTxt, sub->topicNameTxt, sizeof(ResourceName));
    p.resPtr = sub->topicResPtr;
    notifyThread(sub->subscriberThreadTxt, sub->topicResPtr, TOPIC_LEAVE_SUB_ACK, p,
                 "The message queue of [%.16s] is full. Discard event TOPIC_LEAVE_SUB_ACK and continue.");
    // Removing the application-replication subscription ends replication: the control thread is
    // told of the end, with the channel type and last accepted sequence, once no parked messages
    // remain.
    if (sub == m_appRepliSubRecPtr)
    {
        m_noAppRepliTopic = true;
        m_appRepliSubRecPtr = nullptr;
        if (m_chkEndRepli && m_ctlThdResPtr != nullptr)
        {
            // Not while messages for its thread wait parked: the timer
            // confirms once they are delivered.
            m_endRepliHeld = forwarder().hasUnsent();
            m_endRepliChannelType = sub->topicResPtr->regParam.channelType;
            m_endRepliSeq = sub->lastAcptMsgSeq;
            if (!m_endRepliHeld)
                confirmEndReplication(m_endRepliChannelType, m_endRepliSeq);
        }
    }
    // The replication subscription's recovery flag goes with it.
    if (sub == m_repliSubRecPtr)
    {
        m_repliSubRecPtr = nullptr;
        m_repliTopicInRecovery = false;
    }
    removePendingRqs(sub);
    // Back to RES_INITIALIZED, the topic can be subscribed again through addSubscription.
    if (sub->topicResPtr != nullptr)
        sub->topicResPtr->status.store(RES_INITIALIZED);
    sub->used = false;
    sub->subscriberTopicPtr = nullptr;
    return 0;
}

int32 MessagingService::processPubLeaveTopicMsg(int32 len, const sockaddr_in& from)
{
    const MslMsgRqs* valid = checkedRequest(
        len, "Invalid publisher leave topic notification message size [%d] received, expect [%lu]. Discard and continue.");
    if (valid == nullptr)
        return 0;
    const MslMsgRqs r = *valid;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    // Only a process subscribed to the topic acts on a publisher leaving it.
    SubscriptionRecord* sub = findSubscription(name);
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr)
        return 0;
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
            "Received PUBLISHER_LEAVE_TOPIC_NOTIFICATION on topic [%.16s] from [%s:%s:%d:%d]. Reason code [%d]. Last "
            "sent seq# [%lu], last acpt seq# [%lu].",
            name, AddrText(from).text, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId,
            r.hdr.senderSiteId, r.reasonCode, static_cast<unsigned long>(r.lastMsgTopicSeq),
            static_cast<unsigned long>(sub->lastAcptMsgSeq));
    // Another publisher of the topic giving up (a refused or conflicting
    // one) is not this subscription's publisher leaving.
    if (sub->publisherIdTxt[0] != '\0' &&
        (MslProtocol::appIdKey(sub->publisherIdTxt) != MslProtocol::appIdKey(r.hdr.senderAppIdTxt) ||
         sub->publisherInstId != r.hdr.senderInstId))
        return 0;
    // Nothing missing: a normal recovery in progress is dropped and the leave is finished.
    if (r.lastMsgTopicSeq <= sub->lastAcptMsgSeq)
    {
        if (sub->onRecovery && sub->recoveryMode == NORMAL_RECOVERY)
            dropRecoveryRequest(*sub);
        sub->onRecovery = false;
        endPublisherLeave(*sub);
        return 0;
    }
    // The publisher's last becomes the highest known, and a running recovery is extended to cover
    // it.
    sub->highestMsgSeqRcvd = r.lastMsgTopicSeq;
    if (sub->onRecovery && r.lastMsgTopicSeq > sub->endRecoverySeq)
        sub->endRecoverySeq = r.lastMsgTopicSeq;
    sub->onLeavePubTopic = true;
    // A subscription with no publisher recorded takes the leaving one, so the recovery below has
    // an address.
    if (sub->publisherIdTxt[0] == '\0')
    {
        std::memcpy(sub->publisherIdTxt, r.hdr.senderAppIdTxt, sizeof(ApplicationID) - 1);
        sub->publisherInstId = r.hdr.senderInstId;
    }
    // The missing tail is asked of the publisher or, when it terminated, of
    // the peers; while a resend runs nothing new starts.
    if (m_resendInProgress)
        return 0;
    // Not a leave at termination, or a tail-lost query already under way: the tail is asked of the
    // publisher, unless a recovery runs already.
    if (r.reasonCode != LEAVE_AT_TERMINATION || sub->tlQueryRqsId != 0)
    {
        if (!sub->onRecovery)
        {
            sub->lastMsgAcptNs = 0;
            sub->pubRecoverySessId = 0;
            requestTopicMsgRecovery(*sub, sub->lastAcptMsgSeq, false);
        }
        return 0;
    }
    // A recovery-instance topic whose publisher terminated only forgets the publisher; no query
    // follows.
    if (sub->topicResPtr->mrmTopic)
    {
        std::memset(sub->publisherIdTxt, 0, sizeof(ApplicationID));
        sub->publisherInstId = -1;
        sub->onLeavePubTopic = false;
        return 0;
    }
    // Otherwise the peers are asked for the missing tail.
    queryTailLost(*sub, TAIL_LOST_QUERY, 0, 0, 0, false, false);
    return 0;
}

int32 MessagingService::processSubLeaveTopicMsg(int32 len, const sockaddr_in& from)
{
    const MslMsgRqs* valid = checkedRequest(
        len, "Invalid subscriber leave topic notification message size [%d] received, expect [%lu]. Discard and continue.");
    if (valid == nullptr)
        return 0;
    const MslMsgRqs r = *valid;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    // Only a publisher of the topic acts on a subscriber leaving it.
    TopicRecord* rec = findTopic(name);
    if (rec == nullptr || rec->publisherTopicPtr == nullptr)
        return 0;
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO, "Received SUBSCRIBER_LEAVE_TOPIC_NOTIFICATION on topic [%.16s] from [%s:%s:%d:%d].",
            name, AddrText(from).text, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId,
            r.hdr.senderSiteId);
    MessagingTopic& topic = *rec->publisherTopicPtr;
    const uint64 appId = MslProtocol::appIdKey(r.hdr.senderAppIdTxt);
    const bool mrm = isMrmAppId(r.hdr.senderAppIdTxt);
    const int32 site = r.hdr.senderSiteId;
    // A return of 1 means an active subscriber was removed; otherwise, including when no active
    // subscriber is counted, the leaver is removed from the passive list.
    if (topic.getSubscriberCnt() > 0 &&
        topic.removeSubscriberInfo(appId, r.hdr.senderInstId, site, from.sin_addr.s_addr, mrm) == 1)
    {
        MsgTopicResource* res = rec->topicResPtr;
        // One passive subscriber from the same site is promoted in its place, except on
        // recovery-request and recovery-instance topics.
        if (!res->recoveryRqsTopic && !res->mrmTopic)
            promotePassiveSubscriber(rec, site, mrm, 1);
        EventParam p{};
        std::memcpy(p.resNameTxt, name, sizeof(ResourceName));
        p.resPtr = res;
        const int32 effective = rec->numEffectiveSub.load(std::memory_order_relaxed);
        // The last DR subscriber leaving while others remain resets the DR ack time and reports
        // the remaining count.
        if (effective > 0 && site == DR_SITE && rec->numDrSiteSub.load(std::memory_order_relaxed) == 0)
        {
            rec->lastDrAckRcvdNs.store(0, std::memory_order_relaxed);
            p.paramInt32 = effective;
            topic.sendSubscriberStatusEvt(LAST_DR_SUBSCRIBER_LEFT, p);
        }
        else if (effective == 0)
        {
            // With no effective subscriber left, all four ack times start again from 0.
            for (std::atomic<int64>* t :
                 {&rec->lastAckRcvdNs, &rec->lastDrAckRcvdNs, &rec->lastMrmAckRcvdNs, &rec->lastDrMrmAckRcvdNs})
                t->store(0, std::memory_order_relaxed);
            topic.sendSubscriberStatusEvt(LAST_SUBSCRIBER_LEFT, p);
        }
        // The same for the recovery instances, when the topic waits for them.
        if (mrm && res->regParam.waitForMrmAck)
        {
            const int32 mrmLeft = rec->numEffectiveMrmSub.load(std::memory_order_relaxed);
            p.paramInt32 = mrmLeft;
            if (mrmLeft > 0 && site == DR_SITE && rec->numDrSiteMrmSub.load(std::memory_order_relaxed) == 0)
            {
                rec->lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
                topic.sendSubscriberStatusEvt(LAST_DR_MRM_SUBSCRIBER_LEFT, p);
            }
            else if (mrmLeft == 0)
            {
                rec->lastMrmAckRcvdNs.store(0, std::memory_order_relaxed);
                rec->lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
                topic.sendSubscriberStatusEvt(LAST_MRM_SUBSCRIBER_LEFT, p);
            }
        }
        fwLog(LOG_LEVEL_INFO, "One subscriber leaves topic [%.16s]. Num of remaining active subscription [%d].", name,
              effective);
        return 0;
    }
    topic.removePassiveSubInfo(appId, r.hdr.senderInstId, site, from.sin_addr.s_addr, mrm);
    return 0;
}

void MessagingService::sendLeaveNotificationForAllTopic()
{
    // Nothing is sent before the records and the request socket exist.
    if (m_topicRecs == nullptr || m_subRecs == nullptr || m_rcSock == nullptr)
        return;
    for (int32 i = 0; i < m_settings.topicMax; ++i)
    {
        TopicRecord& rec = m_topicRecs[i];
        // Only ready publishers of topics other than recovery-instance ones are told about; each
        // stops publishing under the baton first.
        if (!rec.used || rec.publisherTopicPtr == nullptr || rec.topicResPtr->mrmTopic ||
            !rec.publishReady.load(std::memory_order_acquire))
            continue;
        rec.takeBaton();
        rec.publishReady.store(false, std::memory_order_release);
        rec.releaseBaton();
        fwLog(LOG_LEVEL_INFO, "Send PUBLISHER_LEAVE_TOPIC_NOTIFICATION for topic [%.16s] at PROCESS_TERMINATION.",
              rec.topicNameTxt);
        MslMsgRqs& rqs = composeRequest(PUBLISHER_LEAVE_TOPIC_NOTIFICATION, rec.topicNameTxt,
                                        rec.lastMsgSeq.load(std::memory_order_relaxed));
        // These notifications are not kept pending: the process is ending, so no timed removal
        // follows.
        rqs.reasonCode = LEAVE_AT_TERMINATION;
        sendRequest(reinterpret_cast<const char*>(&rqs), MslProtocol::RQS_SIZE);
    }
    for (int32 i = 0; i < m_settings.subMax; ++i)
    {
        SubscriptionRecord& sub = m_subRecs[i];
        // Subscriptions tell only when a publisher is known.
        if (!sub.used || sub.subscriberTopicPtr == nullptr || sub.publisherIdTxt[0] == '\0')
            continue;
        fwLog(LOG_LEVEL_INFO, "Send SUBSCRIBER_LEAVE_TOPIC_NOTIFICATION for topic [%.16s] at PROCESS_TERMINATION.",
              sub.topicNameTxt);
        MslMsgRqs& rqs = composeRequest(SUBSCRIBER_LEAVE_TOPIC_NOTIFICATION, sub.topicNameTxt, 0);
        sendRequest(reinterpret_cast<const char*>(&rqs), MslProtocol::RQS_SIZE);
    }
}

// ---- promoting passive subscribers ----

int32 MessagingService::promotePassiveSubscriber(TopicRecord* rec, int32 site, bool preferMrm, int32 count)
{
    // Promotes up to count passive subscribers of one site and returns how many requests went out.
    if (rec == nullptr || rec->publisherTopicPtr == nullptr)
        return 0;
    MessagingTopic& topic = *rec->publisherTopicPtr;
    int32 sent = 0;
    while (sent < count)
    {
        MessagingTopic::SubInfo who{};
        // The preferred kind is asked for first, then the other; when neither has anyone left, the
        // loop ends.
        if (topic.retrievePassiveSubInfo(site, preferMrm, who) == 0 &&
            topic.retrievePassiveSubInfo(site, !preferMrm, who) == 0)
            break;
        MslMsgRqs& rqs = composeRequest(MSL_SW_ACTIVE_SUBSCRIBER_RQS, rec->topicNameTxt, 0);
        // The recipient is addressed by its application key's bytes, which the receiver compares
        // through appIdKey in processSwActiveSubRqs.
        std::memcpy(rqs.hdr.recipientAppIdTxt, &who.appId, sizeof(who.appId));
        rqs.hdr.recipientInstId = who.instId;
        rqs.hdr.recipientSiteId = who.siteId;
        fwLog(LOG_LEVEL_INFO, "Send MSL_SW_ACTIVE_SUBSCRIBER_RQS on topic [%.16s] to [%.8s:%d:%d]. Resend count [%d].",
              rec->topicNameTxt, rqs.hdr.recipientAppIdTxt, who.instId, who.siteId, 0);
        // The subscriber left the passive list: a request the channel did
        // not take is sent again at its time-out, not lost with it.
        PendingRqsRecord pending;
        // The pending record points at the topic, so the answer or the time-out can promote
        // another one for it.
        pending.pubRecPtr = rec;
        pending.lastMsgSeq = rec->lastMsgSeq.load(std::memory_order_relaxed);
        sendPendingRequest(rqs, pending);
        ++sent;
    }
    // 0 when no passive subscriber was found.
    return sent;
}

int32 MessagingService::processSwActiveSubRqs(int32 len, const sockaddr_in& from)
{
    // A request of the wrong size is dropped without a log line.
    if (len != static_cast<int32>(MslProtocol::RQS_SIZE))
        return 0;
    const MslMsgRqs r = m_rcvMsg.rqs;
    // Only the addressed application and instance act; every other receiver of the multicast
    // ignores it.
    if (MslProtocol::appIdKey(r.hdr.recipientAppIdTxt) != m_appId || r.hdr.recipientInstId != m_appInstId)
        return 0;
    ResourceName name{};
    wireName(r.topicNameTxt, name);
    SubscriptionRecord* sub = findSubscription(name);
    if (sub == nullptr || sub->subscriberTopicPtr == nullptr)
        return 0;
    MsgTopicParam& reg = sub->topicResPtr->regParam;
    int32 refusal = 0;
    // Refused when another publisher application is followed, or when this subscriber is active
    // already.
    if (sub->publisherIdTxt[0] != '\0' &&
        MslProtocol::appIdKey(sub->publisherIdTxt) != MslProtocol::appIdKey(r.hdr.senderAppIdTxt))
        refusal = MSL_INVALID_PUBLISHER;
    else if (reg.activeSubscriber)
        refusal = MSL_SUBSCRIBER_ALREADY_ACTIVE;
    if (refusal != 0)
    {
        MslMsgAck& a = composeAnswer(r, sub->lastAcptMsgSeq, -1, refusal);
        peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
                "Send -ve MSL_SW_ACTIVE_SUBSCRIBER_ACK on receiving MSL_SW_ACTIVE_SUBSCRIBER_RQS on topic [%.16s] from "
                "[%s:%d:%d]. Status [%d], err code [%d], last seq# [%lu].",
                name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.senderSiteId, -1, refusal,
                static_cast<unsigned long>(sub->lastAcptMsgSeq));
        sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
        return 0;
    }
    peerLog(m_rcLogLimit, LOG_LEVEL_INFO,
            "Received MSL_SW_ACTIVE_SUBSCRIBER_RQS on topic [%.16s] from [%s:%s:%d:%d]. Reason code [%d], retry count "
            "[%d].",
            name, AddrText(from).text, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId,
            r.hdr.senderSiteId, r.reasonCode, r.hdr.resendCount);
    // The registered parameter itself changes, so later subscribe requests and answers of this
    // process show it as active.
    reg.activeSubscriber = true;
    MslMsgAck& a = composeAnswer(r, sub->lastAcptMsgSeq, 0, 0);
    fwLog(LOG_LEVEL_INFO,
          "Send MSL_SW_ACTIVE_SUBSCRIBER_ACK on topic [%.16s] to [%s:%d:%d], status [%d], err code [%d], last seq# "
          "[%lu].",
          name, MslPeerText(r.hdr.senderAppIdTxt).c_str(), r.hdr.senderInstId, r.hdr.senderSiteId, 0, 0,
          static_cast<unsigned long>(sub->lastAcptMsgSeq));
    sendAnswer(reinterpret_cast<const char*>(&a), MslProtocol::ACK_SIZE);
    // Acknowledging from now on, starting at once.
    sub->subscriberTopicPtr->sendTopicHeartbeatAck(false);
    return 0;
}

int32 MessagingService::processSwActiveSubAck(uint32 rqsId, const sockaddr_in& from)
{
    const MslMsgAck a = m_rcvMsg.ack;
    PendingRqsRecord* pending = findPendingRqs(rqsId);
    if (pending == nullptr)
        return 0;
    ResourceName name{};
    wireName(a.topicNameTxt, name);
    peerLog(m_racLogLimit, LOG_LEVEL_INFO,
            "Received MSL_SW_ACTIVE_SUBSCRIBER_ACK on topic [%.16s] from [%s:%s:%d:%d]. Status [%d], last msg seq# "
            "rcvd [%lu], partition ID [%d], rqs resend cnt [%d].",
            name, AddrText(from).text, MslPeerText(a.hdr.senderAppIdTxt).c_str(), a.hdr.senderInstId,
            a.hdr.senderSiteId, a.status, static_cast<unsigned long>(a.lastMsgSeq), a.mrmPartitionId,
            a.hdr.resendCount);
    TopicRecord* rec = pending->pubRecPtr;
    // The pending request ends with any answer, positive or negative.
    erasePendingRqs(rqsId);
    if (rec == nullptr || !rec->used || rec->publisherTopicPtr == nullptr)
        return 0;
    const bool mrm = isMrmAppId(a.hdr.senderAppIdTxt);
    const int32 site = a.hdr.senderSiteId;
    // A refusal leads to promoting another passive subscriber at the same site, preferring the
    // same kind.
    if (a.status != 0)
    {
        if (promotePassiveSubscriber(rec, site, mrm, 1) > 0)
            fwLog(LOG_LEVEL_INFO, "Attempt to promote another passive subscriber of topic [%.16s] at site [%d].", name,
                  site);
        else
            fwLog(LOG_LEVEL_INFO, "No more passive subscriber of topic [%.16s] at site [%d] that can be promoted.",
                  name, site);
        return 0;
    }
    // Accepted, the subscriber is now counted as active from its last received sequence.
    rec->publisherTopicPtr->addSubscriberInfo(MslProtocol::appIdKey(a.hdr.senderAppIdTxt), a.hdr.senderInstId, site,
                                              from.sin_addr.s_addr, mrm, a.lastMsgSeq);
    return 0;
}

int32 MessagingService::processPendingSwActiveSubRqs(PendingRqsRecord& pending)
{
    TopicRecord* rec = pending.pubRecPtr;
    const MslMsgRqs& r = pending.rqs;
    fwLog(LOG_LEVEL_INFO,
          "Timeout waiting for MSL_SW_ACTIVE_SUBSCRIBER_ACK from [%.8s:%d:%d] on topic [%.16s], attempt to promote "
          "another passive subscriber.",
          r.hdr.recipientAppIdTxt, r.hdr.recipientInstId, r.hdr.recipientSiteId, r.topicNameTxt);
    // A removed record ends the call after the log line.
    if (rec == nullptr || !rec->used)
        return 0;
    // Another subscriber at the silent one's site is promoted, preferring its kind.
    if (promotePassiveSubscriber(rec, r.hdr.recipientSiteId, isMrmAppId(r.hdr.recipientAppIdTxt), 1) == 0)
        fwLog(LOG_LEVEL_INFO, "No more passive subscriber of topic [%.16s] at site [%d] that can be promoted.",
              r.topicNameTxt, r.hdr.recipientSiteId);
    return 0;
}
