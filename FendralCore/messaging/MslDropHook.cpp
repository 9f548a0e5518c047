/*
 * Decides, for each received datagram, whether a test drops it, and wraps sockets so their receive
 * paths ask that decision. MslTestFile caches a file-existence check for CHECK_NS nanoseconds. The
 * hook checks its drop file first, then its stop file, then compares a splitmix64 draw against a
 * threshold derived from the fraction. MslLossySocket calls dropNext once per datagram its inner
 * socket hands over. The factory wraps every socket it opens around one hook, so all those sockets
 * consume one random stream. MslSendRefusal counts down refusals for one command or any, then
 * falls back on its own watched file.
 */
#include "FendralCore/messaging/MslDropHook.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/foundation/MonoClock.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

bool MslTestFile::exists()
{
    if (m_path.empty())
        return false;
    const int64 now = MonoClock::nowNs();
    // Within CHECK_NS (2 ms) of the last check the cached answer is returned, so access runs at
    // most once per period however many datagrams arrive.
    if (now - m_checkedNs >= CHECK_NS)
    {
        m_checkedNs = now;
        m_seen = ::access(m_path.c_str(), F_OK) == 0;
    }
    return m_seen;
}

MslDropHook::MslDropHook(double fraction, uint64 seed, std::string dropFile, std::string stopFile)
    : m_state(seed), m_dropFile(std::move(dropFile)), m_stopFile(std::move(stopFile))
{
    const double f = std::clamp(fraction, 0.0, 1.0);
    // At f = 1 the product would be 2^64, which does not fit a uint64, so m_all takes that case
    // and the threshold goes unused. Example: f = 0.25 gives a threshold of 2^62, and a uniform
    // 64-bit draw falls below it a quarter of the time.
    m_all = f >= 1.0;
    // 2^64 * f, computed without leaving the double range.
    m_threshold = m_all ? 0 : static_cast<uint64>(f * 18446744073709551616.0);
}

// splitmix64: a whole period over any seed, and cheap.
uint64 MslDropHook::nextRandom()
{
    // The state advances by a fixed step on each call, so the same seed gives the same draws, and
    // so the same drops, on every run.
    uint64 z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool MslDropHook::dropNext()
{
    // The drop file overrides everything, and the stop file then switches off the fraction.
    // Because of short-circuiting, a draw is taken only when neither file exists and the fraction
    // is below 1, so time spent with a file present does not advance the random stream.
    const bool drop = m_dropFile.exists() || (!m_stopFile.exists() && (m_all || nextRandom() < m_threshold));
    if (drop)
        m_numDropped.store(m_numDropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return drop;
}

void MslSendRefusal::refuseNext(int32 n, int32 cmd)
{
    m_cmd.store(cmd, std::memory_order_relaxed);
    // The command is stored before the count, which is stored with release, so a refuse that
    // acquires a positive count sees this command.
    m_count.store(std::max(n, 0), std::memory_order_release);
}

bool MslSendRefusal::refuse(uint32 cmd)
{
    // Each refusal claims one unit of the count by compare-and-swap. On failure
    // compare_exchange_weak reloads left and the loop retries with the current count. Example:
    // refuseNext(2, 7) makes the next two refuse(7) calls return true, while refuse(8) leaves the
    // count alone.
    int32 left = m_count.load(std::memory_order_acquire);
    while (left > 0)
    {
        const int32 only = m_cmd.load(std::memory_order_relaxed);
        if (only != ANY_CMD && static_cast<uint32>(only) != cmd)
            break;
        if (m_count.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel))
            return true;
    }
    // When no counted refusal applies, the watched file decides; with no path set, exists returns
    // false.
    return m_file.exists();
}

MslLossySocket::MslLossySocket(std::unique_ptr<MslSocket> inner, MslDropHook& hook)
    : m_inner(std::move(inner)), m_hook(hook)
{
}

int32 MslLossySocket::receive(char* buf, int32 capacity, int32& length, sockaddr_in& from)
{
    for (;;)
    {
        if (m_inner->receive(buf, capacity, length, from) != 0)
            return -1;
        // A dropped datagram is discarded and the next one is read, so the caller sees only
        // datagrams the hook lets through, or the inner socket's -1 once nothing is waiting.
        if (!m_hook.dropNext())
            return 0;
    }
}

int32 MslLossySocket::receiveBatch(MslDatagramSlot* slots, int32 n, int32& count)
{
    if (m_inner->receiveBatch(slots, n, count) != 0)
        return -1;
    int32 kept = 0;
    // Kept datagrams are compacted to the front in arrival order. kept never exceeds i, so each
    // copy moves a later slot into an earlier one. Example: of 4 datagrams with the second
    // dropped, slots 2 and 3 move to 1 and 2, and count becomes 3.
    for (int32 i = 0; i < count; ++i)
    {
        if (m_hook.dropNext())
            continue;
        if (kept != i)
        {
            std::copy_n(slots[i].buf, slots[i].length, slots[kept].buf);
            slots[kept].length = slots[i].length;
            slots[kept].from = slots[i].from;
        }
        ++kept;
    }
    // When every datagram in the batch is dropped, the call still returns 0, with count 0.
    count = kept;
    return 0;
}

std::unique_ptr<MslSocket> MslLossySocketFactory::open(const MslSocketSpec& spec)
{
    // A failed open returns null unwrapped, leaving the inner factory's error in place. Every
    // wrapped socket keeps a reference to m_hook, so the hook must outlive them all.
    std::unique_ptr<MslSocket> inner = m_inner.open(spec);
    if (inner == nullptr)
        return nullptr;
    return std::make_unique<MslLossySocket>(std::move(inner), m_hook);
}
