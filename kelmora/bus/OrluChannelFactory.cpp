/*
 * Builds the bus's Orlu channels when modules are initialised. Each channel type gets an
 * InitModule specialisation whose createModule reads that type's OrluChannelSpec and creates one
 * Orlu<T> for each group that the spec's shape asks for. createOrluChannels picks those groups
 * from the "SubFeeds" list in the default group, and for some shapes also from the threads'
 * default sub-feeds. addChannel creates each channel, hands it to the stats collector when the
 * spec asks for that, and registers it under the spec's module name in its group. OrluMsgZunq is
 * built separately: one general channel plus one for each message-sending named thread.
 */
#include "kelmora/bus/OrluChannelFactory.h"

#include "kelmora/bus/BackupLineChange.h"
#include "kelmora/bus/LineAdmin.h"
#include "kelmora/bus/LineHeartbeat.h"
#include "kelmora/bus/MhMode.h"
#include "kelmora/bus/MsgPubAdmin.h"
#include "kelmora/bus/MsgZunq.h"
#include "kelmora/bus/RefreshRequest.h"
#include "kelmora/bus/RetransComplete.h"
#include "kelmora/bus/RetransRequest.h"
#include "kelmora/bus/SeqNumGap.h"
#include "kelmora/bus/SystemEvent.h"
#include "kelmora/bus/TerminateAll.h"
#include "kelmora/linedata/LineData.h"
#include "kelmora/runtime/Module.h"
#include "kelmora/runtime/ModuleList.h"
#include "kelmora/stats/OrluStatsCollector.h"
#include "kelmora/supervision/LineControl.h"
#include "kelmora/supervision/LineStatus.h"
#include "kelmora/thread/NamedThread.h"
#include "kelmora/thread/NamedThreads.h"
#include "zunq/log/Log.h"

#include <list>

namespace
{

using SubFeedList = std::list<std::string>;

// LineDataBlock channels carry LineData like OrluLineData, but under their own module and type
// name: one per sub-feed, or a single general one when there are no sub-feeds.
constexpr OrluChannelSpec cLineDataBlockSpec{"OrluLineDataBlock", "LineDataBlock", OrluShape::PerGroupOrGeneral,
                                             ".", false, false, true};

// Creates one channel and registers it as `spec.moduleName` in `group`.
template <typename T>
void addChannel(ModuleList* list, const OrluChannelSpec& spec, const std::string& channelName,
                const std::string& groupText, const std::string& group)
{
    auto* channel = new Orlu<T>(channelName, groupText);
    // Without an OrluStatsCollector in the default group, the channel is still registered, just
    // not added to any collector.
    if (spec.reportStats)
        if (auto* collector = findModule<OrluStatsCollector>(list, "OrluStatsCollector", list->defaultGroup()))
            collector->addOrlu(channel);
    // The module name is the same for every channel of a spec; channels are told apart by the
    // group they are registered in.
    registerModule<Orlu<T>>(list, spec.moduleName, channel, group);
}

// Creates the channels of `spec` as Orlu<T> and registers them in `list`.
template <typename T>
bool createOrluChannels(ModuleList* list, const OrluChannelSpec& spec)
{
    const std::string module = spec.moduleName;
    const std::string where = "InitModule<" + module + ">";
    // These factories need the Log module, whereas OrluMsgZunq only looks it up if present.
    Log* log = requireModule<Log>(list, "Log", ModuleListBase::cDefaultGroup, where);
    const std::string& defaultGroup = list->defaultGroup();
    const SubFeedList* subFeeds = findModule<SubFeedList>(list, "SubFeeds", defaultGroup);
    // An empty SubFeeds list is treated the same as a missing one, so the general form is chosen.
    const bool haveSubFeeds = subFeeds != nullptr && !subFeeds->empty();

    auto general = [&](const std::string& logText) {
        log->info() << logText;
        addChannel<T>(list, spec, spec.typeName, "", defaultGroup);
    };
    auto perGroup = [&](const std::string& group, bool groupText) {
        log->info() << where << "(" << group << "): creating " << module << " instance";
        // Naming example: type name "LineDataBlock", separator "." and group "G1" give
        // "LineDataBlock.G1", registered in group G1; the channel's group text stays empty unless
        // the caller passes true.
        addChannel<T>(list, spec, std::string(spec.typeName) + spec.separator + group, groupText ? group : "", group);
    };
    const std::string generalText = where + ": creating " + module + " instance";

    switch (spec.shape)
    {
    // One channel named after the type name, in the default group; sub-feeds are ignored.
    case OrluShape::Single:
        general("InitModule<Tclass>: creating " + module + "instance");
        break;
    case OrluShape::PerGroupOrGeneral:
        // Sub-feeds replace the general channel rather than adding to it.
        if (!haveSubFeeds)
        {
            general(generalText);
            break;
        }
        for (const std::string& group : *subFeeds)
            perGroup(group, false);
        break;
    case OrluShape::GeneralAndPerGroup:
        // The general channel is always created first, then one per sub-feed, so sub-feeds "A" and
        // "B" give "X", "X.A" and "X.B" for type name "X".
        general(haveSubFeeds ? where + ": creating general " + module + " instance" : generalText);
        if (haveSubFeeds)
            for (const std::string& group : *subFeeds)
                perGroup(group, false);
        break;
    case OrluShape::OverGroupList:
    {
        // The group list starts from the sub-feeds, or from the default group alone when there are
        // none.
        SubFeedList groups = haveSubFeeds ? *subFeeds : SubFeedList{defaultGroup};
        if (spec.threadGroups)
        {
            // Asked in both cases: its refusal of sub-feeds beside message
            // threads must run; its groups serve only without sub-feeds.
            SubFeedList threadGroups;
            determineDefaultSubFeeds(list, threadGroups, where, false);
            // Without sub-feeds, the thread groups are appended after the default group: default
            // "D" and thread group "T1" give channels "X.D" and "X.T1".
            if (!haveSubFeeds)
                groups.splice(groups.end(), threadGroups);
        }
        for (const std::string& group : groups)
            perGroup(group, spec.groupTextIsGroup);
        // When the spec asks for it, the general channel comes after all per-group ones.
        if (spec.generalAfterGroups)
            general(generalText);
        break;
    }
    }
    // Every path returns true; nothing in this function reports failure through the result.
    return true;
}

} // namespace

// Generates one createModule specialisation per channel type, each reading its spec from
// OrluChannelTraits<Type>.
#define KELMORA_ORLU_FACTORY(Type)                                                                           \
    template <>                                                                                              \
    bool InitModule<Orlu<Type>>::createModule(ModuleList* list, ZunqConfigManager*)                          \
    {                                                                                                        \
        return createOrluChannels<Type>(list, OrluChannelTraits<Type>::spec);                                \
    }

KELMORA_ORLU_FACTORY(TerminateAll)
KELMORA_ORLU_FACTORY(MsgPubAdmin)
KELMORA_ORLU_FACTORY(LineAdmin)
KELMORA_ORLU_FACTORY(LineControl)
KELMORA_ORLU_FACTORY(LineHeartbeat)
KELMORA_ORLU_FACTORY(LineStatus)
KELMORA_ORLU_FACTORY(RetransComplete)
KELMORA_ORLU_FACTORY(SystemEvent)
KELMORA_ORLU_FACTORY(LineData)
KELMORA_ORLU_FACTORY(BackupLineChange)
KELMORA_ORLU_FACTORY(MhMode)
KELMORA_ORLU_FACTORY(RefreshRequest)
KELMORA_ORLU_FACTORY(RetransRequest)
KELMORA_ORLU_FACTORY(SeqNumGap)

#undef KELMORA_ORLU_FACTORY

template <>
bool InitModule<OrluLineDataBlock>::createModule(ModuleList* list, ZunqConfigManager*)
{
    // Same element type as OrluLineData but with its own spec, so the two sets of channels are
    // registered under different module names.
    return createOrluChannels<LineData>(list, cLineDataBlockSpec);
}

template <>
bool InitModule<OrluMsgZunq>::createModule(ModuleList* list, ZunqConfigManager*)
{
    // The log is used only when present.
    const std::string module = "OrluMsgZunq";
    const std::string where = "InitModule<" + module + ">";
    const std::string& defaultGroup = list->defaultGroup();
    Log* log = findModule<Log>(list, "Log", ModuleListBase::cDefaultGroup);
    const OrluChannelSpec spec{"OrluMsgZunq", "MsgZunq", OrluShape::Single, ".", false, false, true};
    if (log != nullptr)
        log->info() << where << ": creating Orlu object";
    // The general MsgZunq channel in the default group is created even when no NamedThreads module
    // exists.
    addChannel<MsgZunq>(list, spec, "MsgZunq", "", defaultGroup);

    // One more per thread that sends feed messages, in that thread's group.
    const NamedThreads* threads = findModule<NamedThreads>(list, "NamedThreads", defaultGroup);
    if (threads == nullptr)
        return true;
    for (const std::string& name : *threads)
    {
        // Each thread's NamedThread is looked up in the group named after the thread; a thread
        // without one is skipped without a log line.
        const NamedThread* thread = findModule<NamedThread>(list, "NamedThread", name);
        if (thread == nullptr)
            continue;
        if (!thread->isMsgSending())
        {
            if (log != nullptr)
                log->verbose() << where << "(" << name << "): NOT creating a OrluMsgZunq as \"IsMsgSending\" "
                               << "parameter is \"false\"";
            continue;
        }
        if (log != nullptr)
            log->info() << where << "(" << name << "): creating Orlu object";
        // Every per-thread channel has the same name "MsgZunq" and empty group text; only the
        // registration group, the thread's name, distinguishes them.
        addChannel<MsgZunq>(list, spec, "MsgZunq", "", name);
    }
    return true;
}

namespace
{

// Each static object is constructed at program load with a module name and a number, one for each
// factory defined above.
InitModule<Orlu<MsgPubAdmin>> initOrluMsgPubAdmin("OrluMsgPubAdmin", 80);
InitModule<Orlu<TerminateAll>> initOrluTerminateAll("OrluTerminateAll", 80);
InitModule<Orlu<LineAdmin>> initOrluLineAdmin("OrluLineAdmin", 200);
InitModule<Orlu<LineControl>> initOrluLineControl("OrluLineControl", 200);
InitModule<Orlu<LineHeartbeat>> initOrluLineHeartbeat("OrluLineHeartbeat", 200);
InitModule<Orlu<LineStatus>> initOrluLineStatus("OrluLineStatus", 200);
InitModule<Orlu<RetransComplete>> initOrluRetransComplete("OrluRetransComplete", 200);
InitModule<Orlu<SystemEvent>> initOrluSystemEvent("OrluSystemEvent", 200);
InitModule<Orlu<LineData>> initOrluLineData("OrluLineData", 251);
InitModule<OrluLineDataBlock> initOrluLineDataBlock("OrluLineDataBlock", 251);
InitModule<Orlu<BackupLineChange>> initOrluBackupLineChange("OrluBackupLineChange", 253);
InitModule<Orlu<MhMode>> initOrluMhMode("OrluMhMode", 253);
InitModule<Orlu<RefreshRequest>> initOrluRefreshRequest("OrluRefreshRequest", 253);
InitModule<Orlu<RetransRequest>> initOrluRetransRequest("OrluRetransRequest", 253);
InitModule<Orlu<SeqNumGap>> initOrluSeqNumGap("OrluSeqNumGap", 253);
InitModule<OrluMsgZunq> initOrluMsgZunq("OrluMsgZunq", 268);

} // namespace
