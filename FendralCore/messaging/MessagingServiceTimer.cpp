// MessagingService: what the service timer does without a message arriving.
// Idle published topics send heartbeats; subscribers that stopped
// acknowledging are dropped; quiet subscriptions ask their peers for a lost
// tail, and a stalled recovery starts again; and an application that
// started in recovery mode hears once that it has caught up.
//
// Every rule runs on the service's clock, which tests replace.
#include "FendralCore/messaging/MessagingService.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/LogLevels.h"
#include "FendralCore/runtime/FwLog.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr int64 NS_PER_MS = 1000000;

} // namespace

// Runs one timer pass in a fixed order: the idle-topic heartbeat, then the ack-silence rules for
// each published topic, then retryForwardMsg, then the quiet-subscription rules, and last a held
// end-of-replication confirmation. Within one topic or subscription at most one silence or stall
// branch acts per pass; the others get their turn on a later pass.
void MessagingService::handleDormantTopic(int64 nowNs)
{
    sendHeartbeatOnIdleTopic(nowNs, nullptr);
    // The comparisons use limitNs from quietNs(); limitMs is only put into the log lines as three
    // topic time-outs, and is not checked against limitNs.
    const int64 limitNs = quietNs();
    const int32 limitMs = 3 * m_settings.topicTimeoutMs;
    // Subscribers are silent only over time the service spent hearing them.
    const int64 heard = heardNs();

    // Published topics whose subscribers went silent.
    for (int32 i = 0; i < m_settings.topicMax; ++i)
    {
        TopicRecord& rec = m_topicRecs[i];
        // Only records that are in use, have a publisher topic and are marked ready for publishing
        // are judged; the acquire load orders the reads of the record after the ready flag.
        if (!rec.used || rec.publisherTopicPtr == nullptr || !rec.publishReady.load(std::memory_order_acquire))
            continue;
        MessagingTopic& topic = *rec.publisherTopicPtr;
        const MsgTopicResource& res = *rec.topicResPtr;
        EventParam p{};
        std::memcpy(p.resNameTxt, rec.topicNameTxt, sizeof(ResourceName));
        p.resPtr = rec.topicResPtr;
        // The counts and ack times are read once before any removal, so after the rules run the
        // new counts can be compared with them. For example, 5 effective subscribers of which 2
        // are DR-site give priBefore 3 and drBefore 2.
        const uint64 lastSent = rec.lastMsgSeq.load(std::memory_order_relaxed);
        const int32 priBefore = rec.numEffectiveSub.load(std::memory_order_relaxed) -
                                rec.numDrSiteSub.load(std::memory_order_relaxed);
        const int32 drBefore = rec.numDrSiteSub.load(std::memory_order_relaxed);
        const int64 ackNs = rec.lastAckRcvdNs.load(std::memory_order_relaxed);
        const int64 drAckNs = rec.lastDrAckRcvdNs.load(std::memory_order_relaxed);
        const int64 mrmAckNs = rec.lastMrmAckRcvdNs.load(std::memory_order_relaxed);
        const int64 drMrmAckNs = rec.lastDrMrmAckRcvdNs.load(std::memory_order_relaxed);
        // Set to false only when none of the four ack-silence branches matched; it then decides
        // whether checkSubStatus is consulted.
        bool fired = true;
        // A zero ack time means nothing has been acknowledged since the last reset, so a topic
        // that was never acknowledged is never dropped by this rule. With heard at 10 s, the last
        // ack at 8 s and limitNs at 1.5 s, the gap of 2 s exceeds the limit and all subscriber
        // info is removed.
        if (rec.numEffectiveSub.load(std::memory_order_relaxed) > 0 && ackNs != 0 && heard - ackNs > limitNs)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No ACK received from any subscriber of topic [%.16s] for more than [%d] msec. Last seq# sent [%lu]. "
                  "Last seq# ack [%lu].",
                  rec.topicNameTxt, limitMs, static_cast<unsigned long>(lastSent),
                  static_cast<unsigned long>(rec.lastAckedSeq.load(std::memory_order_relaxed)));
            // All four ack times are set back to zero so that none of the branches can fire again
            // on the same old timestamps; a fresh ack is needed to rearm them.
            topic.removeAllSubscriberInfo();
            rec.lastAckRcvdNs.store(0, std::memory_order_relaxed);
            rec.lastDrAckRcvdNs.store(0, std::memory_order_relaxed);
            rec.lastMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            rec.lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            // The event carries the effective count read after the removal, not the earlier
            // snapshot.
            p.paramInt32 = rec.numEffectiveSub.load(std::memory_order_relaxed);
            topic.sendSubscriberStatusEvt(LAST_SUBSCRIBER_LEFT, p);
        }
        else if (drBefore > 0 && res.regParam.waitForDrSiteAck && drAckNs != 0 && heard - drAckNs > limitNs)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No ACK received from any DR site subscriber of topic [%.16s] for more than [%d] msec. Last seq# "
                  "sent [%lu]. Last seq# ack by DR site [%lu].",
                  rec.topicNameTxt, limitMs, static_cast<unsigned long>(lastSent),
                  static_cast<unsigned long>(rec.lastDrAckedSeq.load(std::memory_order_relaxed)));
            // This branch applies only when the topic registered waitForDrSiteAck. It clears only
            // the DR ack times, so the primary-site rule keeps its own clock.
            topic.removeDrSubscriberInfo();
            rec.lastDrAckRcvdNs.store(0, std::memory_order_relaxed);
            rec.lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            p.paramInt32 = rec.numEffectiveSub.load(std::memory_order_relaxed);
            topic.sendSubscriberStatusEvt(LAST_DR_SUBSCRIBER_LEFT, p);
        }
        else if (res.regParam.waitForMrmAck && rec.numEffectiveMrmSub.load(std::memory_order_relaxed) > 0 &&
                 mrmAckNs != 0 && heard - mrmAckNs > limitNs)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No ACK received from any MRM subscriber of topic [%.16s] for more than [%d] msec. Last seq# sent "
                  "[%lu]. Last seq# ack from MRM [%lu].",
                  rec.topicNameTxt, limitMs, static_cast<unsigned long>(lastSent),
                  static_cast<unsigned long>(rec.lastMrmAckedSeq.load(std::memory_order_relaxed)));
            // The MRM rule needs waitForMrmAck and at least one effective MRM subscriber. Its
            // event reports the MRM subscriber count rather than the overall count.
            topic.removeMrmSubscriberInfo();
            rec.lastMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            rec.lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            p.paramInt32 = rec.numEffectiveMrmSub.load(std::memory_order_relaxed);
            topic.sendSubscriberStatusEvt(LAST_MRM_SUBSCRIBER_LEFT, p);
        }
        else if (res.regParam.waitForMrmAck && res.regParam.waitForDrSiteAck &&
                 rec.numDrSiteMrmSub.load(std::memory_order_relaxed) > 0 && drMrmAckNs != 0 &&
                 heard - drMrmAckNs > limitNs)
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "No ACK received from any DR site MRM subscriber of topic [%.16s] for more than [%d] msec. Last "
                  "seq# sent [%lu]. Last seq# ack by DR site MRM [%lu].",
                  rec.topicNameTxt, limitMs, static_cast<unsigned long>(lastSent),
                  static_cast<unsigned long>(rec.lastDrMrmAckedSeq.load(std::memory_order_relaxed)));
            // Both waitForMrmAck and waitForDrSiteAck must be set. Only the DR MRM ack time is
            // cleared, and the event carries numEffectiveMrmSub.
            topic.removeDrMrmSubscriberInfo();
            rec.lastDrMrmAckRcvdNs.store(0, std::memory_order_relaxed);
            p.paramInt32 = rec.numEffectiveMrmSub.load(std::memory_order_relaxed);
            topic.sendSubscriberStatusEvt(LAST_DR_MRM_SUBSCRIBER_LEFT, p);
        }
        else
            fired = false;
        // When no ack rule fired, checkSubStatus judges each subscriber against heard. A nonzero
        // return is taken to mean that something changed, and the counts read before and after it
        // decide which event is sent.
        if (!fired)
        {
            const int32 effBefore = rec.numEffectiveSub.load(std::memory_order_relaxed);
            if (topic.checkSubStatus(heard) != 0)
            {
                const int32 effAfter = rec.numEffectiveSub.load(std::memory_order_relaxed);
                p.paramInt32 = effAfter;
                // Only the transition from some subscribers to none raises LAST_SUBSCRIBER_LEFT;
                // if no primary subscriber is lost, the DR-site transition is checked next.
                if (effBefore > 0 && effAfter == 0)
                {
                    fwLog(LOG_LEVEL_NOTICE, "All subscribers of topic [%.16s] have left.", rec.topicNameTxt);
                    rec.lastAckRcvdNs.store(0, std::memory_order_relaxed);
                    topic.sendSubscriberStatusEvt(LAST_SUBSCRIBER_LEFT, p);
                }
                else if (drBefore > 0 && rec.numDrSiteSub.load(std::memory_order_relaxed) == 0)
                {
                    fwLog(LOG_LEVEL_NOTICE, "All DR site subscribers of topic [%.16s] have left.", rec.topicNameTxt);
                    topic.sendSubscriberStatusEvt(LAST_DR_SUBSCRIBER_LEFT, p);
                }
            }
        }
        // Passive subscribers take the place of those lost.
        const int32 priAfter =
            rec.numEffectiveSub.load(std::memory_order_relaxed) - rec.numDrSiteSub.load(std::memory_order_relaxed);
        const int32 drAfter = rec.numDrSiteSub.load(std::memory_order_relaxed);
        // Each site promotes as many passive subscribers as it lost in this pass. For example,
        // priBefore 3 and priAfter 1 ask for 2 primary promotions.
        if (priAfter < priBefore)
            promotePassiveSubscriber(&rec, PRIMARY_SITE, true, priBefore - priAfter);
        if (drAfter < drBefore)
            promotePassiveSubscriber(&rec, DR_SITE, true, drBefore - drAfter);
    }

    // Runs once between the publisher loop and the subscription loop on every pass.
    retryForwardMsg();

    // Subscriptions that went quiet.
    for (int32 i = 0; i < m_settings.subMax; ++i)
    {
        SubscriptionRecord& sub = m_subRecs[i];
        // Subscriptions that are unused, or that lack a subscriber topic or topic resource, are
        // skipped before any of their pointers are dereferenced.
        if (!sub.used || sub.subscriberTopicPtr == nullptr || sub.topicResPtr == nullptr)
            continue;
        const MsgTopicResource& res = *sub.topicResPtr;
        // Heard from but taking nothing, it still tells its publisher it
        // lives (a publisher that heard nothing since has nothing to hold).
        sub.subscriberTopicPtr->sendAckIfDue(nowNs);
        // Silence and stalls are judged over what was read: datagrams still
        // waiting in the socket (a slow or starved reader) may end them.
        const int64 readNs = dataReadUpToNs(sub.chnRecPtr);
        // The silence rule skips MRM and recovery-request topics, subscriptions not yet ready or
        // without a known publisher, subscriptions that have never received a message, and those
        // already leaving their publisher. Silence is measured on readNs, so datagrams still
        // queued in the socket can end it.
        if (!res.mrmTopic && !res.recoveryRqsTopic && sub.subscribeReady && sub.publisherIdTxt[0] != '\0' &&
            sub.lastMsgRcvdNs != 0 && !sub.onLeavePubTopic && readNs - sub.lastMsgRcvdNs > limitNs)
        {
            // A single topic time-out, used to space tail-lost queries. It is measured against
            // nowNs rather than readNs.
            const int64 timeoutNs = static_cast<int64>(m_settings.topicTimeoutMs) * NS_PER_MS;
            if (sub.onRecovery)
            {
                // Both the last tail-lost recovery and the last recovery request must be older
                // than the limit, so a restart is not repeated on every pass during one long
                // silence.
                const bool due =
                    readNs - sub.lastTailLostRecoverySentNs > limitNs && readNs - sub.lastRecoverySentNs > limitNs;
                if (due && !stallRetryLeft(sub))
                    giveUpRecovery(sub);
                else if (due)
                {
                    // Zeroing the acceptance time means the stall rule below needs a new accepted
                    // message before it can act again.
                    sub.lastMsgAcptNs = 0;
                    // The returned instance is where the restart goes. The log prints the current
                    // mrmInstId before restartMrmRecovery changes anything.
                    const int32 next = endRecoveryForRestart(sub);
                    fwLog(LOG_LEVEL_NOTICE,
                          "Subscription topic [%.16s] has been idle for more than [%d] msec and it is in recovery mode "
                          "[%d]. Initiate MRM recovery with last acpt seq# [%lu]. Last recovery was on MRM instance "
                          "[%d], next attempt on [%d].",
                          sub.topicNameTxt, limitMs, sub.recoveryMode, static_cast<unsigned long>(sub.lastAcptMsgSeq),
                          sub.mrmInstId, next);
                    // Marking the leave makes the silence rule skip this subscription on later
                    // passes until the flag is cleared.
                    sub.onLeavePubTopic = true;
                    sub.lastRecoverySentNs = nowNs;
                    restartMrmRecovery(sub, next, nowNs);
                }
            }
            else if (sub.tlQueryRqsId == 0 && nowNs - sub.lastTailLostQueryNs > timeoutNs)
            {
                // A tail-lost query is issued only when none is outstanding (tlQueryRqsId is 0)
                // and the previous one is older than one topic time-out.
                fwLog(LOG_LEVEL_NOTICE,
                      "Subscription topic [%.16s] has been idle for more than [%d] msec. Check for tail lost with last "
                      "acpt seq# [%lu]",
                      sub.topicNameTxt, limitMs, static_cast<unsigned long>(sub.lastAcptMsgSeq));
                // Leaving only with the query entered: its end clears it.
                if (queryTailLost(sub, TAIL_LOST_QUERY, 0, 0, 0, false, false) == 0)
                    sub.onLeavePubTopic = true;
            }
        }
        else if (!res.mrmTopic && !res.recoveryRqsTopic && sub.onRecovery && sub.lastMsgAcptNs != 0 &&
                 readNs - sub.lastMsgAcptNs > limitNs)
        {
            // Messages arrive but none is taken: the recovery stalled.
            if (!stallRetryLeft(sub))
                giveUpRecovery(sub);
            else
            {
                // Same restart as the silence case, except that onLeavePubTopic is left as it is.
                sub.lastMsgAcptNs = 0;
                const int32 next = endRecoveryForRestart(sub);
                fwLog(LOG_LEVEL_NOTICE,
                      "Subscription topic [%.16s] has not received the next message seq for more than [%d] msec in "
                      "recovery mode [%d]. Initiate MRM recovery with last acpt seq# [%lu]. Last recovery was on MRM "
                      "instance [%d], next attempt on [%d].",
                      sub.topicNameTxt, limitMs, sub.recoveryMode, static_cast<unsigned long>(sub.lastAcptMsgSeq),
                      sub.mrmInstId, next);
                sub.lastRecoverySentNs = nowNs;
                restartMrmRecovery(sub, next, nowNs);
            }
        }
        else if (resendStoppedShort(sub, readNs))
        {
            // The last resent messages were lost while the publisher waits
            // for this subscriber's acknowledgement: no later message will
            // come to show the gap, so it is asked for here.
            fwLog(LOG_LEVEL_NOTICE,
                  "Resend on topic [%.16s] stopped at seq# [%lu] short of [%lu] for more than [%d] msec. Ask again.",
                  sub.topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq),
                  static_cast<unsigned long>(sub.endRecoverySeq), 2 * m_settings.recovTimeoutMs);
            // resendStoppedShort has already ruled out a busy retry that is due, so this restart
            // does not duplicate it.
            restartStalledRecovery(sub);
        }
        else if (recoveryStalled(sub, readNs))
        {
            // Answered, yet nothing came that it could take, and nothing
            // more is asked: every recovery ends at its time-out.
            fwLog(LOG_LEVEL_NOTICE,
                  "Recovery on topic [%.16s] took nothing past seq# [%lu] for more than [%d] msec with nothing "
                  "outstanding. Ask again.",
                  sub.topicNameTxt, static_cast<unsigned long>(sub.lastAcptMsgSeq),
                  (m_settings.resendThold + 1) * m_settings.rqsTimeoutMs);
            // Reached only when neither the silence nor the resend rule matched in this pass.
            restartStalledRecovery(sub);
        }
        else if (leaveStranded(sub, readNs))
        {
            // Its recovery ended with numbers still lacked: the leave is not
            // completed by what arrives, and the end of replication waits
            // on it.
            fwLog(LOG_LEVEL_NOTICE,
                  "Publisher [%.8s:%d] of topic [%.16s] is gone and nothing more is asked. Last acpt seq# [%lu], "
                  "highest rcvd seq# [%lu].",
                  sub.publisherIdTxt, sub.publisherInstId, sub.topicNameTxt,
                  static_cast<unsigned long>(sub.lastAcptMsgSeq), static_cast<unsigned long>(sub.highestMsgSeqRcvd));
            // The leave is completed here because arriving messages will not complete it.
            endPublisherLeave(sub);
        }
        // These calls run for every used subscription on every pass, whichever branch above acted.
        passHeldOfQuietPublisher(sub, nowNs);
        checkMrmSubscription(sub, nowNs);
        // A recovery that ended some other way than by the message it waited
        // for (an answer announcing nothing more, a settled tail query).
        noteReplicationRecovered(sub);
        // The end of replication, once the application-replication topic
        // has caught up and nothing for its thread waits parked.
        if (m_chkEndRepli && &sub == m_appRepliSubRecPtr && !sub.onRecovery && m_ctlThdResPtr != nullptr &&
            !forwarder().hasUnsent())
            confirmEndReplication(res.regParam.channelType, sub.lastAcptMsgSeq);
        // The replay is given both the wall time and the monotonic nowNs.
        const timespec now = m_clock.wallTime();
        sub.subscriberTopicPtr->onTimerReplayBufferedMsgInRecovery(now, nowNs);
    }
    // A confirmation held back earlier is sent with its stored channel type and sequence once the
    // forwarder has nothing unsent.
    if (m_endRepliHeld && m_chkEndRepli && m_ctlThdResPtr != nullptr && !forwarder().hasUnsent())
        confirmEndReplication(m_endRepliChannelType, m_endRepliSeq);
}

// Returns true only for a normal recovery with no recovery request outstanding, a known peer
// (publisher id or recovery peer app), an earlier acceptance, and an end sequence still above the
// last accepted one. For example, with endRecoverySeq 500 and lastAcptMsgSeq 480 the subscription
// is still short of its end.
bool MessagingService::resendStoppedShort(const SubscriptionRecord& sub, int64 nowNs) const
{
    const MsgTopicResource& res = *sub.topicResPtr;
    if (res.mrmTopic || res.recoveryRqsTopic || !sub.onRecovery || sub.recoveryMode != NORMAL_RECOVERY ||
        sub.recoveryRqsId != 0 || (sub.publisherIdTxt[0] == '\0' && sub.recoveryPeerAppId == 0) ||
        sub.lastMsgAcptNs == 0 || sub.endRecoverySeq <= sub.lastAcptMsgSeq)
        return false;
    // The window is twice the recovery time-out. With recovTimeoutMs of 200, an acceptance 400 ms
    // old or newer returns false.
    if (nowNs - sub.lastMsgAcptNs <= 2 * static_cast<int64>(m_settings.recovTimeoutMs) * NS_PER_MS)
        return false;
    // A busy answer's retry is already due.
    return !retryDue(&sub);
}

// Both flags are cleared before the send, so neither timer check fires again, whatever
// sendEventMsg returns.
void MessagingService::confirmEndReplication(int32 channelType, uint64 lastAcptMsgSeq)
{
    m_chkEndRepli = false;
    m_endRepliHeld = false;
    EventParam e{};
    e.paramInt32 = channelType;
    e.paramInt64 = static_cast<int64>(lastAcptMsgSeq);
    if (sendEventMsg(m_ctlThdResPtr, MQUEUE_HIGH_PRIORITY, CONF_END_REPLICATION, e, m_msgSeqNum) != 0)
        fwLog(LOG_LEVEL_ERROR, "Error [%d] sending CONF_END_REPLICATION to CTL_THREAD.", FrameworkErrno::m_fwErrno);
}

// Returns 0 whenever nothing is sent: not in recovery mode, already notified, still waiting on
// MRM, normal recovery or a pending request, or connections not initialised. Otherwise it returns
// the send result. The sent flag is set only on 0, so a failed send is attempted again on a later
// call.
int32 MessagingService::checkEndRecoveryMode()
{
    if (m_gblData.m_appMode.load() != RECOVERY_MODE || m_endRecoveryNotificationSent)
        return 0;
    if (mrmActive())
    {
        fwLog(LOG_LEVEL_NOTICE,
              "The application is currently in in RECOVERY_MODE and there is still pending MRM request or MRM "
              "recovery in progress.");
        return 0;
    }
    if (!m_normalRecoveryMap->empty())
    {
        fwLog(LOG_LEVEL_NOTICE,
              "The application is currently in in RECOVERY_MODE and there is still pending normal recovery in "
              "progress.");
        return 0;
    }
    // The request types are checked in table order; the first one with a pending count is logged
    // and stops the check.
    static const struct
    {
        MslCmdType cmd;
        const char* text;
    } WAITING[] = {
        {SUBSCRIBER_TOPIC_RQS, "The application is currently in in RECOVERY_MODE and there is pending SUBSCRIBER_TOPIC_RQS."},
        {DATA_RECOVERY_RQS, "The application is currently in in RECOVERY_MODE and there is pending DATA_RECOVERY_RQS."},
        {MRM_PARTITION_ENQ_RQS,
         "The application is currently in in RECOVERY_MODE and there is pending MRM_PARTITION_ENQ_RQS."},
        {TAIL_LOST_QUERY, "The application is currently in in RECOVERY_MODE and there is pending TAIL_LOST_QUERY."},
        {TAIL_LOST_RECOVERY_RQS,
         "The application is currently in in RECOVERY_MODE and there is pending TAIL_LOST_RECOVERY_RQS."},
    };
    for (const auto& w : WAITING)
        if (getNumPendingRqs(w.cmd) > 0)
        {
            fwLog(LOG_LEVEL_NOTICE, "%s", w.text);
            return 0;
        }
    // Returns 0 without logging until connection setup is done.
    if (!m_connInitDone)
        return 0;
    EventParam e{};
    SubscriptionRecord* app = m_appRepliSubRecPtr;
    SubscriptionRecord* repl = m_repliSubRecPtr;
    // An MRM application skips the topic checks and notifies with zeroed parameters.
    if (m_gblData.m_mrmApplication)
        fwLog(LOG_LEVEL_NOTICE,
              "MRM is currently in in RECOVERY_MODE and and there is no pending MRM request and no MRM recovery in "
              "progress. Send NOTIFY_END_RECOVERY to Main Control thread.");
    else
    {
        // A subscription is behind when it has received a higher sequence than it has accepted; a
        // null pointer is never behind.
        const auto behind = [](const SubscriptionRecord* s) {
            return s != nullptr && s->highestMsgSeqRcvd > s->lastAcptMsgSeq;
        };
        // A lagging application-replication topic blocks the notice only when the replication
        // topic is absent or also behind. For example, app at rcvd 120 and acpt 100 with repl
        // caught up still lets the notice go out.
        if (app != nullptr && behind(app) && (repl == nullptr || behind(repl)))
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "The application is currently in RECOVERY_MODE and the application replication topic is not yet "
                  "completed the recovery. Highest seq# rcvd [%lu], last acpt seq# [%lu].",
                  static_cast<unsigned long>(app->highestMsgSeqRcvd), static_cast<unsigned long>(app->lastAcptMsgSeq));
            return 0;
        }
        if (app == nullptr && behind(repl))
        {
            fwLog(LOG_LEVEL_NOTICE,
                  "The application is currently in RECOVERY_MODE and the replication topic is not yet completed the "
                  "recovery. Highest seq# rcvd [%lu], last acpt seq# [%lu].",
                  static_cast<unsigned long>(repl->highestMsgSeqRcvd),
                  static_cast<unsigned long>(repl->lastAcptMsgSeq));
            return 0;
        }
        fwLog(LOG_LEVEL_NOTICE, "The application is currently in RECOVERY_MODE, send NOTIFY_END_RECOVERY.");
        // The parameters come from the application-replication topic if present, otherwise from
        // the replication topic; with neither, they stay zero.
        const SubscriptionRecord* from = app != nullptr ? app : repl;
        if (from != nullptr)
        {
            e.paramInt32 = from->topicResPtr->regParam.channelType;
            e.paramInt64 = static_cast<int64>(from->lastAcptMsgSeq);
        }
    }
    // Stays -1 when there is neither a replication topic nor a control thread, and that value is
    // returned. Otherwise the replication topic's own event route is preferred over the control
    // thread's queue.
    int32 rc = -1;
    if (repl != nullptr && repl->subscriberTopicPtr != nullptr)
        rc = repl->subscriberTopicPtr->sendTopicEventMsg(NOTIFY_END_RECOVERY, e);
    else if (m_ctlThdResPtr != nullptr)
        rc = sendEventMsg(m_ctlThdResPtr, MQUEUE_HIGH_PRIORITY, NOTIFY_END_RECOVERY, e, m_msgSeqNum);
    if (rc == 0)
        m_endRecoveryNotificationSent = true;
    return rc;
}
