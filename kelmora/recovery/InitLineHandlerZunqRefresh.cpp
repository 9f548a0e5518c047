/*
 * Builds the one refresh client for the live sub-feeds at start-up. createModule reads the shared
 * settings with readSettings. Then, for each live sub-feed that has RefreshListen values, it adds
 * that sub-feed's multicast lines through addLines and registers its MessageHandlerZunq and
 * LineFilter under its LiveChannelId. It can also ask for a refresh at once. The client subscribes
 * to the OrluRefreshRequest bus and publishes to OrluMsgPubAdmin, and all its lines must share the
 * session thread that the first listening sub-feed sets. Configuration faults throw
 * InitModuleError; a disabled module, an input, missing SubFeeds or a missing request bus return
 * true early.
 */
#include "kelmora/recovery/LineHandlerZunqRefresh.h"

#include "kelmora/bus/TerminateAll.h"
#include "kelmora/filter/LineFilter.h"
#include "kelmora/linedata/LineDataFactoryDravek.h"
#include "kelmora/linehandler/LineHandlerMulticast.h"
#include "kelmora/recovery/MessageHandler.h"
#include "kelmora/recovery/MessageHandlerZunq.h"
#include "kelmora/runtime/InitModuleError.h"
#include "kelmora/runtime/Module.h"
#include "kelmora/runtime/ModuleList.h"
#include "kelmora/thread/Runnable.h"
#include "kelmora/thread/TarvokSession.h"
#include "zunq/config/CfgEntry.h"
#include "zunq/config/ZunqConfigManager.h"
#include "zunq/log/Log.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <sstream>
#include <vector>

InitModule<LineHandlerZunqRefresh> initLineHandlerZunqRefresh("LineHandlerZunqRefresh", 800);

namespace
{

// Prefix of every InitModuleError and log line below; per-sub-feed errors append "(<sub-feed>)" to
// it.
const std::string cWhere = "InitModule<LineHandlerZunqRefresh>";
// A field of a line specification, and a default interface, is read into a
// buffer of 100 characters, its terminator included.
constexpr std::size_t cMaxField = 99;
// Upper bound for RefreshTimeout in seconds (24 hours); readSettings rejects anything outside 1 to
// this.
constexpr long cMaxTimeoutSeconds = 86400;

// Used so that FeedRole matches "live" whatever its case. The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// std::getline drops a trailing empty field, so one is added back, which keeps the field count
// exact. For example, "a,b," gives "a", "b", "". ",a" gives "", "a", and "" gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

// Defaults here equal the defaults readSettings passes to the configuration, so a key that is
// absent leaves the same value.
struct Settings
{
    std::string interface1;
    std::string interface2;
    long udpBufferSize = LineHandlerMulticast::cDefaultUdpBufferSize;
    long readsPerIoEvent = 10;
    bool compressed = false;
    bool checkForClassD = false;
    bool sendFlush = true;
    bool refreshOnStart = false;
    long cacheSize = 10000;
    // Whole seconds. Any part of the default below a second is dropped, and createModule
    // multiplies by 1000 again.
    long timeoutSeconds = LineHandlerZunqRefresh::cDefaultTimeoutMs / 1000;
    long maxPackets = LineHandlerZunqRefresh::cDefaultMaxPackets;
};

void requireFieldSize(const std::string& key, const std::string& value)
{
    if (value.size() > cMaxField)
        throw InitModuleError(cWhere, key + " is longer than " + std::to_string(cMaxField) + " characters");
}

// Throws InitModuleError on the first value out of range, so a bad value stops start-up rather
// than being clamped.
Settings readSettings(const ZunqConfigManager& config)
{
    Settings s;
    const std::string common = config.getString("DefaultMulticastInterface", "--default-multicast-interface", "");
    s.interface1 = config.getString("DefaultMulticastInterface1", "--default-multicast-interface1", "");
    s.interface2 = config.getString("DefaultMulticastInterface2", "--default-multicast-interface2", "");
    // A non-empty DefaultMulticastInterface overrides both numbered ones. For example, common "X"
    // with interface1 "Y" gives "X" for both.
    if (!common.empty())
        s.interface1 = s.interface2 = common;
    // Checked after the override, so any value too long for the line's 100-character buffer fails
    // here rather than inside a line.
    requireFieldSize("DefaultMulticastInterface", common);
    requireFieldSize("DefaultMulticastInterface1", s.interface1);
    requireFieldSize("DefaultMulticastInterface2", s.interface2);
    s.udpBufferSize = config.getLong("UdpBufferSize", "--udp-buffer-size", LineHandlerMulticast::cDefaultUdpBufferSize);
    s.readsPerIoEvent = config.getLong("ReadsPerIoEvent", "--reads-per-io-event", 10);
    s.compressed = config.getBool("MulticastDataIsCompressed", "--multicast-data-is-compressed", false);
    s.checkForClassD = config.getBool("CheckForClassD", "--check-for-class-d", false);
    s.sendFlush = config.getBool("LineHandlerZunqRefreshSendPublisherFlushMsg",
                                 "--line-handler-multicast-send-publisher-flush-msg", true, true);
    s.refreshOnStart = config.getBool("RefreshOnStart", "--refresh-on-start", false, true);
    s.cacheSize = config.getLong("RefreshDataCacheSize", "--refresh-data-cache-size", 10000);
    // The pool needs an entry for the first packet.
    if (s.cacheSize < 1)
        throw InitModuleError(cWhere, "RefreshDataCacheSize must be at least 1, not " + std::to_string(s.cacheSize));
    s.timeoutSeconds = config.getLong("RefreshTimeout", "--refresh-timeout", s.timeoutSeconds);
    if (s.timeoutSeconds < 1 || s.timeoutSeconds > cMaxTimeoutSeconds)
        throw InitModuleError(cWhere, "RefreshTimeout must be 1 to " + std::to_string(cMaxTimeoutSeconds) +
                                          " seconds, not " + std::to_string(s.timeoutSeconds));
    s.maxPackets = config.getLong("RefreshMaxPackets", "--refresh-max-packets", s.maxPackets);
    if (s.maxPackets < 1)
        throw InitModuleError(cWhere, "RefreshMaxPackets must be at least 1, not " + std::to_string(s.maxPackets));
    return s;
}

// The thread a session runs on, for comparing sub-feeds.
const void* threadOf(const TarvokSession& session)
{
    // A session with no runnable stands for its own thread, so two such sessions match only when
    // they are the same object.
    return session.getRunnable() != nullptr ? static_cast<const void*>(session.getRunnable())
                                            : static_cast<const void*>(&session);
}

// The lines of one sub-feed from its RefreshListen values; true when any value was taken.
bool addLines(LineHandlerZunqRefresh& client, const CfgEntry& listen, const std::string& subFeed, long channelId,
              LineDataFactoryDravek& factory, TarvokSession& session, const Settings& s, Log& log,
              const std::string& subWhere)
{
    // Becomes true for any non-empty value, even when every spec in it is rejected as a bad
    // parameter.
    bool taken = false;
    // Counts lines across all values of this sub-feed. Two specs give the feed names
    // "<sub-feed>:r1" and "<sub-feed>:r2".
    int number = 0;
    for (const std::string& value : listen.values())
    {
        if (value.empty())
            continue;
        taken = true;
        // Each value holds comma-separated specs "interface/group/port". A fourth field is
        // length-checked but not used.
        for (const std::string& spec : split(value, ','))
        {
            const std::vector<std::string> fields = split(spec, '/');
            // Only the first four fields are length-checked. More fields than that are ignored.
            const bool tooLong = std::any_of(fields.begin(), fields.begin() + std::min<std::size_t>(fields.size(), 4),
                                             [](const std::string& f) { return f.size() > cMaxField; });
            if (fields.size() < 3 || tooLong)
            {
                log.error() << "Bad parameter: " << spec;
                continue;
            }
            std::string interface = fields[0];
            // An empty interface, or "default1", takes DefaultMulticastInterface1, and "default2"
            // takes the second. Any other text is used as given.
            if (interface.empty() || interface == "default1")
                interface = s.interface1;
            else if (interface == "default2")
                interface = s.interface2;
            const std::string& group = fields[1];
            const std::string& port = fields[2];
            log.info() << " line parameter: " << interface << ", " << group << ", " << port;
            LineHandlerMulticast* line =
                client.addLineHandlerMulticast(static_cast<std::uint32_t>(channelId), factory, session);
            // addLineHandlerMulticast refuses a line when its session is on another thread or the
            // channel already holds cMaxLinesPerChannel lines.
            if (line == nullptr)
                throw InitModuleError(subWhere, "could not find LineHandlerMulticast object");
            line->setFeedName(subFeed + ":r" + std::to_string(++number));
            line->setName(group + ":" + port);
            line->setCheckForClassD(s.checkForClassD);
            line->setUdpBufferSize(s.udpBufferSize);
            try
            {
                line->setMulticastParams(interface, group, port, false);
            }
            catch (const LineError& e)
            {
                // A line that rejects its parameters stops start-up, naming the spec.
                throw InitModuleError(subWhere, std::string("refresh line ") + spec + ": " + e.what());
            }
            line->setReadsPerIoEvent(s.readsPerIoEvent);
            line->setDataIsCompressed(s.compressed);
            line->setSendPubFlushMsg(s.sendFlush);
        }
    }
    return taken;
}

} // namespace

template <>
bool InitModule<LineHandlerZunqRefresh>::createModule(ModuleList* list, ZunqConfigManager* config)
{
    setName("LineHandlerZunqRefresh");
    if (list == nullptr || config == nullptr)
        throw InitModuleError(cWhere, "no module list or configuration");
    // Disabled is the default and creates nothing.
    if (!config->getBool("LineHandlerZunqRefreshEnabled", "--line-handler-zunq-refresh", false, true))
        return true;
    const std::string& defaultGroup = list->defaultGroup();
    Log* log = requireModule<Log>(list, "Log", defaultGroup, cWhere);
    const auto* subFeeds = findModule<std::list<std::string>>(list, "SubFeeds", defaultGroup);
    requireModule<Orlu<TerminateAll>>(list, "OrluTerminateAll", defaultGroup, cWhere);
    auto* msgPubAdmin = requireModule<Orlu<MsgPubAdmin>>(list, "OrluMsgPubAdmin", defaultGroup, cWhere);

    const std::string inputFile = config->getString("InputFile", "--input-file", "", true);
    // A --input option overrides InputFile. Any input other than "none" means no live refresh
    // client is built.
    const std::string input = config->getString("", "--input", inputFile, true);
    if (!input.empty() && input != "none")
    {
        log->info() << cWhere
                    << ": NOT initializing any LineHandlerZunqRefresh objects: we encountered a --input-file parameter ("
                    << input << ")";
        return true;
    }
    // A missing SubFeeds module ends setup here. An empty list goes on and ends with the "no valid
    // Listen parameters" warning.
    if (subFeeds == nullptr)
    {
        log->verbose() << cWhere << ": NOT initializing any LineHandlerZunqRefresh objects: no SubFeeds defined";
        return true;
    }
    // May throw, so invalid settings fail only when refresh is enabled and there are sub-feeds.
    const Settings s = readSettings(*config);
    auto* requests = findModule<Orlu<RefreshRequest>>(list, "OrluRefreshRequest", defaultGroup);
    if (requests == nullptr)
    {
        log->warning() << "InitLineHandlerRefresh: Unable to find OrluRefreshRequest object. Not initializing.";
        return true;
    }

    // Lives until the process exits. It is not entered in the module list:
    // only the buses it subscribes to refer to it.
    auto* client = new LineHandlerZunqRefresh(*log, s.cacheSize);
    // The destination must be set before any refresh ends, since ending publishes a flush message
    // there.
    client->OrluPublisher<MsgPubAdmin>::setDestination(msgPubAdmin);
    client->setMaxMulticastReadsPerChance(s.readsPerIoEvent);
    // Seconds to milliseconds: 30 gives 30000.
    client->setRefreshTimeout(s.timeoutSeconds * 1000);
    client->setMaxPackets(s.maxPackets);
    requests->subscribe(client);

    if (!subFeeds->empty())
        log->info() << cWhere << ":";
    bool anyListen = false;
    std::string firstSubFeed;
    for (const std::string& subFeed : *subFeeds)
    {
        // A copy per sub-feed, so the sub-feed's section is searched for keys without touching the
        // shared configuration.
        ZunqConfigManager cfg(*config);
        cfg.addConfigBase(subFeed, ZunqConfigManager::ALT_ROOT_OPTIONAL);
        if (lowerCase(cfg.getString("FeedRole", "", "live", true)) != "live")
            continue;
        log->info() << cWhere << " Checking live subfeed:" << subFeed;
        auto* factory = findModule<LineDataFactoryDravek>(list, "LineDataFactoryDravek", subFeed);
        auto* session = findModule<TarvokSession>(list, "TarvokSession", subFeed);
        const long channelId = cfg.getLong("LiveChannelId", "", 0, true);
        // 0 is the default when LiveChannelId is absent, so it is refused rather than used as a
        // channel.
        if (channelId == 0)
            throw InitModuleError(cWhere, "No LiveChannelId defined for" + subFeed + " - Mandatory Parameter");
        const std::string subWhere = cWhere + "(" + subFeed + ")";
        if (factory == nullptr)
            throw InitModuleError(subWhere, "could not find LineDataFactory object");
        if (session == nullptr)
            throw InitModuleError(subWhere, "could not find TarvokSession object");
        const CfgEntry* section = config->getChild(subFeed);
        if (section == nullptr)
            throw InitModuleError(subWhere, "could not find subfeed params");
        const CfgEntry* listen = section->getChild("RefreshListen");
        // A live sub-feed with no RefreshListen section gets no lines, handler or filter, and is
        // skipped without error.
        if (listen == nullptr)
            continue;
        // One client, one thread: the channels' lines, filters and handlers share it.
        TarvokSession* clientSession = client->getSession();
        // Checked before any line is added, so a mismatch names both sub-feeds and their sessions.
        // Otherwise addLines would report only a missing line.
        if (clientSession != nullptr && threadOf(*clientSession) != threadOf(*session))
            throw InitModuleError(subWhere, "refresh channels must share one session thread: sub-feed " +
                                                firstSubFeed + " runs on [" + clientSession->getName() + "], " +
                                                subFeed + " on [" + session->getName() + "]");
        if (clientSession == nullptr)
        {
            client->setSession(*session);
            firstSubFeed = subFeed;
        }
        // A channel id truncated to 32 bits here is the same key the client uses when it looks up
        // requests.
        if (addLines(*client, *listen, subFeed, channelId, *factory, *session, s, *log, subWhere))
            anyListen = true;

        auto* handler = dynamic_cast<DRAVEK::Recovery::MessageHandlerZunq*>(
            findModule<MessageHandler>(list, "MessageHandler", subFeed));
        if (handler == nullptr)
            throw InitModuleError(cWhere, "could not find MessageHandlerZunq object");
        auto* filter = findModule<LineFilter>(list, "LineFilter", subFeed);
        if (filter == nullptr)
            throw InitModuleError(cWhere, "could not find LineFilter object");
        // Registered before the start request below, because spooling realtime data needs the
        // channel's line filter.
        client->addMessageHandler(static_cast<std::uint32_t>(channelId), handler);
        client->addLineFilter(static_cast<std::uint32_t>(channelId), filter);

        if (s.refreshOnStart)
        {
            log->info() << subWhere << " Sending refresh request at SOD for channel [" << channelId << "]";
            RefreshRequest request;
            request.mChannelId = channelId;
            request.mCancel = false;
            request.mSpoolRealtimeMessage = true;
            // handleRefreshRequest runs the request directly when no Runnable is current or it is
            // already on the client's thread. It then connects this channel's lines and holds
            // realtime data in the filter.
            client->handleRefreshRequest(subFeed, request);
        }
    }
    // Only a warning: the client stays subscribed and answers requests for any channels that were
    // configured.
    if (!anyListen)
        log->warning() << cWhere
                       << ": NOT initializing any LineHandlerZunqRefresh objects: no valid Listen parameters found";
    return true;
}
