/*
 * Checks three pool containers from the outside through their public calls, each test with a
 * freshly built container and a captured log. ArrayBackedPool hands out entry indices from a free
 * list and grows by one level of its initial size when its last free entry is taken. It logs fill
 * warnings and growth, can return to its first level, and can be wrapped by views that share its
 * entries and counters. ArrayBackedLocklessCircularList is checked as a bounded FIFO that drops
 * items when full, and ArrayBackedMap as fixed slots keyed by small integers.
 */
#include "libstats/pool/ArrayBackedLocklessCircularList.h"
#include "libstats/pool/ArrayBackedMap.h"
#include "libstats/pool/ArrayBackedPool.h"
#include "libstats/tests/support/StatsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

using Zunq::Utils::ArrayBackedLocklessCircularList;
using Zunq::Utils::ArrayBackedMap;
using Zunq::Utils::ArrayBackedPool;
using Zunq::Utils::ArrayBackedPoolObject;

namespace
{

// Plain pooled type; tests write an entry's own index into payload to show each entry is separate
// memory, and text to show a freed entry keeps its contents.
struct Item : ArrayBackedPoolObject
{
    long payload;
    char text[16];
};

// A type whose default constructor sets its payload only, as pooled types with
// construction on init must.
struct Constructed : ArrayBackedPoolObject
{
    // The value 77 marks entries the pool built with this constructor, including entries of levels
    // added later.
    Constructed() { payload = 77; }
    long payload;
};

// Every pool gets mLog.log() at init, so tests can count the exact warning and dump lines it
// writes.
class ArrayBackedPoolTest : public ::testing::Test
{
protected:
    CapturedLog mLog;
};

// For size n, indices 0 to n-2 come out with no growth, and taking the last one, n-1, adds a
// second level of n. For example, size 5 gives 0 to 3 at total 5, then 4 at total 10. With size 1
// the first loop is empty and the very first get grows the pool.
TEST_F(ArrayBackedPoolTest, HandsOutAllButTheLastEntryThenGrowsByOneLevel)
{
    for (long size : {1L, 2L, 5L, 100L})
    {
        SCOPED_TRACE(size);
        ArrayBackedPool<Item> pool;
        ASSERT_TRUE(pool.init(size, mLog.log(), "items", 0));
        for (long i = 0; i < size - 1; ++i)
            EXPECT_EQ(pool.getFreeIndex(), i);
        EXPECT_EQ(pool.getTotalMaxEntries(), size);
        EXPECT_EQ(pool.getFreeIndex(), size - 1);
        EXPECT_EQ(pool.getTotalMaxEntries(), 2 * size);
        EXPECT_EQ(pool.getNumLevels(), 2);
        // Every entry handed out is distinct memory of the pool.
        for (long i = 0; i < size; ++i)
            pool.getEntry(i)->payload = i;
        for (long i = 0; i < size; ++i)
            EXPECT_EQ(pool.getEntry(i)->payload, i);
    }
}

// Even a pool of size zero hands out valid, distinct indices by growing on demand.
TEST_F(ArrayBackedPoolTest, PoolOfNoEntriesGrowsOnFirstUse)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(0, mLog.log(), "empty", 0));
    long first = pool.getFreeIndex();
    long second = pool.getFreeIndex();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    pool.getEntry(first)->payload = 1;
    pool.getEntry(second)->payload = 2;
    EXPECT_EQ(pool.getEntry(first)->payload, 1);
    EXPECT_EQ(pool.getNumEntries(), 2);
}

// A freed index goes to the tail of the free list, behind 1, 2 and 3. It is not cleared, so its
// old payload and text are still there when it comes out again. getMaxUsedEntries keeps the peak
// of 4.
TEST_F(ArrayBackedPoolTest, FreedEntriesReturnUnclearedAtTheEndOfTheFreeList)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(4, mLog.log(), "items", 0));
    long a = pool.getFreeIndex();
    pool.getEntry(a)->payload = 4242;
    std::strcpy(pool.getEntry(a)->text, "kept");
    ASSERT_TRUE(pool.freeIndex(a));
    EXPECT_EQ(pool.getNumEntries(), 0);
    // The free list runs 1, 2, 3, then the freed 0.
    EXPECT_EQ(pool.getFreeIndex(), 1);
    EXPECT_EQ(pool.getFreeIndex(), 2);
    EXPECT_EQ(pool.getFreeIndex(), 3);
    EXPECT_EQ(pool.getTotalMaxEntries(), 4);
    EXPECT_EQ(pool.getFreeIndex(), a);
    EXPECT_EQ(pool.getEntry(a)->payload, 4242);
    EXPECT_STREQ(pool.getEntry(a)->text, "kept");
    EXPECT_EQ(pool.getMaxUsedEntries(), 4);
}

// Negative indices, the size itself and any larger index give a null entry and a refused free.
TEST_F(ArrayBackedPoolTest, IndicesOutsideThePoolAreRefused)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(4, mLog.log(), "items", 0));
    for (long index : {-1L, 4L, 1000L})
    {
        EXPECT_EQ(pool.getEntry(index), nullptr) << index;
        EXPECT_FALSE(pool.freeIndex(index)) << index;
    }
}

// With 10 entries the warning fires when the 9th entry goes out, which is 90 %. The 10th entry
// grows the pool to 20 and rearms the warning, which fires again at 18 of 20. The 19th entry does
// not repeat it.
TEST_F(ArrayBackedPoolTest, FillWarningOncePerFillAndAgainAfterGrowth)
{
    const std::string warning = "WARNING: Pool [fill]  warn level at 90 % reached.";
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(10, mLog.log(), "fill", 0));
    for (int i = 0; i < 8; ++i)
        pool.getFreeIndex();
    EXPECT_EQ(mLog.count(warning), 0);
    pool.getFreeIndex(); // 9 of 10
    EXPECT_EQ(mLog.count(warning), 1);
    EXPECT_TRUE(mLog.sink().contains("Current number of items used: 9. Maximum items allowed: 10"));
    pool.getFreeIndex(); // grows to 20
    EXPECT_EQ(mLog.count("] is full. Pool resizing. MAX_ENTRIES IS: 10"), 1);
    for (int i = 0; i < 7; ++i)
        pool.getFreeIndex();
    EXPECT_EQ(mLog.count(warning), 1);
    pool.getFreeIndex(); // 18 of 20
    EXPECT_EQ(mLog.count(warning), 2);
    pool.getFreeIndex();
    EXPECT_EQ(mLog.count(warning), 2);
}

// A 60-character name comes back as its first 49 characters.
TEST_F(ArrayBackedPoolTest, LogNameIsCutTo49Characters)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(2, mLog.log(), std::string(60, 'n'), 0));
    EXPECT_EQ(std::string(pool.getLogName()), std::string(49, 'n'));
}

// setConstructorOnInit must come before init. With size 3, index 2 triggers growth to 6, and entry
// 4 in the new level also holds 77. Getting index 2 also shows that construction left the
// free-list links in the base object intact.
TEST_F(ArrayBackedPoolTest, ConstructorOnInitBuildsPayloadAndKeepsTheLinks)
{
    ArrayBackedPool<Constructed> pool;
    pool.setConstructorOnInit(true);
    ASSERT_TRUE(pool.init(3, mLog.log(), "built", 0));
    EXPECT_EQ(pool.getFreeIndex(), 0);
    EXPECT_EQ(pool.getFreeIndex(), 1);
    EXPECT_EQ(pool.getFreeIndex(), 2); // the links survived construction: growth went well
    EXPECT_EQ(pool.getEntry(2)->payload, 77);
    EXPECT_EQ(pool.getEntry(4)->payload, 77);
}

// With a fixed seed, about two steps in three take an entry and the rest free a random held one.
// Each step checks that no index is out twice and that getNumEntries equals the held count.
TEST_F(ArrayBackedPoolTest, RandomGetsAndFreesNeverHandOutAnEntryTwice)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(16, mLog.log(), "random", 0));
    std::mt19937 random(7);
    std::set<long> held;
    for (int step = 0; step < 20000; ++step)
    {
        if (held.empty() || random() % 3 != 0)
        {
            long index = pool.getFreeIndex();
            ASSERT_GE(index, 0);
            ASSERT_TRUE(held.insert(index).second) << "handed out twice: " << index;
            pool.getEntry(index)->payload = index;
        }
        else
        {
            auto it = held.begin();
            std::advance(it, random() % held.size());
            ASSERT_EQ(pool.getEntry(*it)->payload, *it);
            ASSERT_TRUE(pool.freeIndex(*it));
            held.erase(it);
        }
        ASSERT_EQ(pool.getNumEntries(), static_cast<long>(held.size()));
    }
}

// A large heap pool costs resident memory for the most entries it had out
// at once, not for its size: its block's pages stay untouched until an
// entry on them is first handed out, and entries given back go out again
// before any never used.
TEST_F(ArrayBackedPoolTest, LargeHeapPoolHoldsResidentOnlyItsHighWaterMark)
{
    // Each entry fills 4096 bytes with its base, so on 4 KB pages one entry is one page.
    struct Page : ArrayBackedPoolObject
    {
        char bytes[4096 - sizeof(ArrayBackedPoolObject)];
    };
    constexpr long cEntries = 2048; // 8 MB, a block of its own
    ArrayBackedPool<Page> pool;
    ASSERT_TRUE(pool.init(cEntries, mLog.log(), "pages", 0));
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // Rounds the first entry down to its page and takes the end past the last entry. mincore then
    // reports one byte per page, whose low bit means resident, and the lambda counts those.
    auto resident = [&] {
        const auto first = reinterpret_cast<std::uintptr_t>(pool.peekEntry(0)) & ~(pageSize - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(pool.peekEntry(cEntries - 1)) + sizeof(Page);
        std::vector<unsigned char> pages((end - first + pageSize - 1) / pageSize);
        EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), end - first, pages.data()), 0);
        long n = 0;
        for (unsigned char p : pages)
            n += p & 1;
        return n;
    };
    // Before anything is handed out, at most 8 of the 2048 pages may be resident.
    EXPECT_LE(resident(), 8) << "of " << cEntries << " pages";
    for (long i = 0; i < 100; ++i)
        ASSERT_EQ(pool.getFreeIndex(), i); // in index order, as a pool linked whole
    // 100 entries handed out should touch about 100 pages, with up to 10 pages of slack for pool
    // bookkeeping and alignment.
    const long used = resident();
    EXPECT_GE(used, 100);
    EXPECT_LE(used, 110);
    // Many times as many entries through the pool as it holds, 100 at a time.
    std::set<long> handedOut;
    std::vector<long> held;
    for (long i = 0; i < 100; ++i)
        held.push_back(i);
    // Each round frees all 100 held entries and takes 100 again. Because freed indices are reused
    // before untouched ones, all 50 rounds stay within 101 distinct indices, about 2 pages of
    // extra residency, and one level.
    for (int round = 0; round < 50; ++round)
    {
        for (long index : held)
            ASSERT_TRUE(pool.freeIndex(index));
        held.clear();
        for (int i = 0; i < 100; ++i)
        {
            held.push_back(pool.getFreeIndex());
            handedOut.insert(held.back());
        }
        ASSERT_EQ(std::set<long>(held.begin(), held.end()).size(), held.size()) << "round " << round;
    }
    EXPECT_LE(handedOut.size(), 101u);
    EXPECT_LE(resident(), used + 2);
    EXPECT_EQ(pool.getNumLevels(), 1);
    EXPECT_EQ(pool.getNumEntries(), 100);
}

// clear frees every entry but keeps the levels and the peak. Of the 8 entries, 0 to 6 come out
// without growth and taking 7 adds a third level. The dump line then shows used 8 of total 12 with
// last index 11, and shmKey -1 and view no for a heap pool that is not a view.
TEST_F(ArrayBackedPoolTest, ClearGivesEveryEntryBackAndKeepsTheLevels)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(4, mLog.log(), "cleared", 0));
    for (int i = 0; i < 5; ++i)
        pool.getFreeIndex();
    ASSERT_EQ(pool.getNumLevels(), 2);
    ASSERT_TRUE(pool.clear());
    EXPECT_EQ(pool.getNumEntries(), 0);
    EXPECT_EQ(pool.getMaxUsedEntries(), 5);
    EXPECT_EQ(pool.getNumLevels(), 2);
    // All eight are free again, in index order, and the last in reserve as before.
    for (long i = 0; i < 7; ++i)
        EXPECT_EQ(pool.getFreeIndex(), i);
    EXPECT_EQ(pool.getNumLevels(), 2);
    EXPECT_EQ(pool.getFreeIndex(), 7);
    EXPECT_EQ(pool.getNumLevels(), 3);

    pool.dump();
    EXPECT_EQ(mLog.count("ArrayBackedPool::dump() pool [cleared] used[8] maxUsed[8] perLevel[4] levels[3] total[12] "
                         "mFree[8] mLast[11] warnAt[10] shmKey[-1] view[no]"),
              1);
}

// releaseGrowth refuses while there is no growth or while any entry is out. For size 3, seven
// entries make three levels, since indices 2 and 5 each trigger a level. Once everything is freed,
// it drops to one level of the original size, and later growth gives usable memory again.
TEST_F(ArrayBackedPoolTest, ReleasingGrowthTakesThePoolBackToItsSizeOnlyWhenNothingIsOut)
{
    for (long size : {3L, 20000L}) // linked whole, and linked as used (over 1 MB)
    {
        SCOPED_TRACE(size);
        ArrayBackedPool<Item> pool;
        ASSERT_TRUE(pool.init(size, mLog.log(), "grown", 0));
        EXPECT_FALSE(pool.releaseGrowth());
        std::vector<long> out;
        for (long i = 0; i < 2 * size + 1; ++i)
            out.push_back(pool.getFreeIndex());
        ASSERT_EQ(pool.getNumLevels(), 3);
        EXPECT_FALSE(pool.releaseGrowth());
        for (long index : out)
            ASSERT_TRUE(pool.freeIndex(index));
        ASSERT_TRUE(pool.releaseGrowth());
        EXPECT_EQ(pool.getNumLevels(), 1);
        EXPECT_EQ(pool.getTotalMaxEntries(), size);
        EXPECT_EQ(pool.getEntry(size), nullptr);
        // Handed out again from the first, and grown again when needed.
        for (long i = 0; i < size; ++i)
            ASSERT_EQ(pool.getFreeIndex(), i);
        EXPECT_EQ(pool.getNumLevels(), 2);
        for (long i = 0; i <= size; ++i)
            pool.getEntry(i)->payload = i;
        for (long i = 0; i <= size; ++i)
            EXPECT_EQ(pool.getEntry(i)->payload, i);
    }
    // Size 1 grows on its first get, so this pool has growth and nothing out. The view still may
    // not release it.
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(1, mLog.log(), "viewed", 0));
    pool.getFreeIndex();
    pool.freeIndex(0);
    ArrayBackedPool<Item> view(&pool);
    EXPECT_FALSE(view.releaseGrowth());
}

// A view, and a view of a view, see the same entries and the same counters as the pool. The view
// hands out index 2, but it refuses index 3 because taking the last free entry would need growth.
// It also refuses clear. Levels the pool adds later are not visible through the view.
TEST_F(ArrayBackedPoolTest, AViewSharesThePoolsCountersAndEntriesButNeverGrowsIt)
{
    ArrayBackedPool<Item> pool;
    ASSERT_TRUE(pool.init(2, mLog.log(), "viewed", 0));
    pool.getFreeIndex();
    pool.getFreeIndex(); // second level
    ArrayBackedPool<Item> view(&pool);
    ArrayBackedPool<Item> viewOfView(&view);
    for (long i = 0; i < 4; ++i)
    {
        EXPECT_EQ(view.getEntry(i), pool.getEntry(i)) << i;
        EXPECT_EQ(viewOfView.getEntry(i), pool.getEntry(i)) << i;
    }
    EXPECT_EQ(view.getFreeIndex(), 2);
    EXPECT_EQ(pool.getNumEntries(), 3);
    // Only the last free entry is left: the view may not grow the pool.
    EXPECT_EQ(view.getFreeIndex(), -1);
    EXPECT_EQ(pool.getNumLevels(), 2);
    EXPECT_FALSE(view.clear());
    // Levels the pool grew after the view was made are not the view's.
    EXPECT_EQ(pool.getFreeIndex(), 3);
    EXPECT_EQ(pool.getNumLevels(), 3);
    EXPECT_EQ(view.getEntry(4), nullptr);
    EXPECT_EQ(view.getNumEntries(), 4);
}

// A list of n slots holds n-1 unread items. Each push on a full list returns null and is counted
// in getDropped, the unread items pop in order, and pushing works again after reads across the
// wrap. The wrap message is logged once per list, which makes 3 for the three sizes.
TEST(ArrayBackedLocklessCircularListTest, FullListRefusesNewItemsAndKeepsTheUnreadOnes)
{
    CapturedLog log;
    for (long slots : {2L, 3L, 8L})
    {
        SCOPED_TRACE(slots);
        ArrayBackedLocklessCircularList<Item> list(slots, log.log(), "samples", nullptr, 0);
        Item item{};
        for (long i = 0; i < slots - 1; ++i)
        {
            item.payload = i;
            EXPECT_NE(list.pushBackItem(item), nullptr);
        }
        item.payload = 999;
        EXPECT_EQ(list.pushBackItem(item), nullptr);
        EXPECT_EQ(list.pushBackItem(item), nullptr);
        EXPECT_EQ(list.getDropped(), 2u);
        EXPECT_EQ(list.getNumUnread(), slots - 1);
        for (long i = 0; i < slots - 1; ++i)
        {
            Item* read = list.popHead();
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(read->payload, i);
        }
        EXPECT_EQ(list.popHead(), nullptr);
        // Room again after reading, across the wrap.
        item.payload = 5;
        EXPECT_NE(list.pushBackItem(item), nullptr);
        EXPECT_EQ(list.popHead()->payload, 5);
    }
    EXPECT_EQ(log.count("ArrayBackedLocklessCircularList::pushBackItem(samples) - circular buffer started to wrap."), 3);
}

// A list whose state came from another process is trusted only within its slots.
class DamagedList : public ArrayBackedLocklessCircularList<Item>
{
public:
    using ArrayBackedLocklessCircularList::ArrayBackedLocklessCircularList;
    // Writes head and tail straight into the shared state, as a damaged or foreign writer could.
    void setSlots(long head, long tail)
    {
        mValues->mHead = head;
        mValues->mTail = tail;
    }
};

// Each pair puts head or tail outside 0 to 3: a tail equal to the slot count, a head past it, a
// negative head, and a tail near 2 to the 40. Push and pop both refuse, and the unread count reads
// 0.
TEST(ArrayBackedLocklessCircularListTest, IndicesOutsideTheSlotsAreRefused)
{
    CapturedLog log;
    DamagedList list(4, log.log(), "damaged", nullptr, 0);
    Item item{};
    for (auto [head, tail] : {std::pair{0L, 4L}, {7L, 0L}, {-1L, 2L}, {1L, 1L << 40}})
    {
        list.setSlots(head, tail);
        EXPECT_EQ(list.pushBackItem(item), nullptr) << head << " " << tail;
        EXPECT_EQ(list.popHead(), nullptr) << head << " " << tail;
        EXPECT_EQ(list.getNumUnread(), 0);
    }
}

// Keys 0 to 3 index four slots. Adding to a used key returns null unless the second argument is
// true, in which case the existing entry comes back. Key 4 is refused, and a second delete of the
// same key returns false.
TEST(ArrayBackedMapTest, SlotsMapToPoolEntries)
{
    CapturedLog log;
    ArrayBackedMap<unsigned int, Item> map(4, log.log(), "map", nullptr);
    Item* first = map.addEmptyEntry(2, false);
    ASSERT_NE(first, nullptr);
    first->payload = 12;
    EXPECT_EQ(map.getEntry(2), first);
    EXPECT_EQ(map.addEmptyEntry(2, false), nullptr);
    EXPECT_EQ(map.addEmptyEntry(2, true), first);
    EXPECT_EQ(map.getEntry(1), nullptr);
    EXPECT_EQ(map.addEmptyEntry(4, false), nullptr);
    EXPECT_EQ(map.getNumEntries(), 1);
    EXPECT_TRUE(map.deleteEntry(2));
    EXPECT_FALSE(map.deleteEntry(2));
    EXPECT_EQ(map.getEntry(2), nullptr);
    EXPECT_EQ(map.getNumEntries(), 0);
}

} // namespace
