// A subscriber slow to read judges its recovery by the answers, not by its
// backlog: while its data socket still holds what arrived before its
// request's time-out, it neither asks again nor gives up, and the resends
// waiting behind the live messages it has not read yet fill its gap.
#include "FendralCore/tests/mslrecovery/RecoveryTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace rectest;

struct SlowReaderRow
{
    const char* name;
    int live; // live messages sent after the gap, ahead of the resends
};

void PrintTo(const SlowReaderRow& r, std::ostream* os)
{
    *os << r.name;
}

class SlowReaderTest : public ::testing::TestWithParam<SlowReaderRow>
{
};

// SUBB has 1..5 and misses 6..55; then PUBA sends on while SUBB is not
// run, and SUBB reads one batch of 50 datagrams every 300 ms. Its first
// batch shows the gap and it asks; PUBA resends 6..55 at once, behind the
// live messages still waiting in SUBB's socket. SUBB reaches the resends
// only batches later: it takes them, and delivers every number once, in
// order, without a gap reported.
TEST_P(SlowReaderTest, ResendsWaitingBehindItsBacklogFillTheGap)
{
    const SlowReaderRow& row = GetParam();
    msltest::ManualClock clock;
    int64 stamp = 1800000000;
    Net net(planConfig(), &clock);
    NodeExtra window;
    window.beforeStart = [](Node& n) { n.topicRes()->regParam.outstandingMsgMax = 1000; };
    Node& p = net.add("PUBA", "10.0.0.1", {{"QUOTES", PUBLISH, 10000}}, "", false, window);
    Node& s = net.add("SUBB", "10.0.1.2", {{"QUOTES", SUBSCRIBE, 1000}}, "NUM_MSG_RCV_MAX INT32 50\n");
    ASSERT_TRUE(net.stepUntil(
        clock, stamp,
        [&] {
            return p.pub() != nullptr && p.pub()->publishReady.load() && s.sub() != nullptr &&
                   s.sub()->subscribeReady && p.pub()->numEffectiveSub.load() == 1;
        },
        3000, 10));
    ASSERT_TRUE(net.send(p, 5));
    ASSERT_TRUE(net.stepUntil(clock, stamp, [&] { return s.seqs.size() == 5; }, 1000, 10));

    MslSocket& data = *s.sub()->chnRecPtr->dataSock;
    data.leave();
    ASSERT_TRUE(net.send(p, 50));
    data.join();
    s.paused = true;
    ASSERT_TRUE(net.send(p, row.live));
    const size_t total = 55 + static_cast<size_t>(row.live);
    // SUBB runs one pass (one batch) every 300 ms of the clock; PUBA every
    // 10 ms.
    for (int round = 0; round < 60 && s.seqs.size() < total; ++round)
    {
        p.paused = true;
        s.paused = false;
        net.pump();
        s.paused = true;
        p.paused = false;
        for (int i = 0; i < 30; ++i)
            net.step(clock, stamp, 10);
    }
    s.paused = false;
    ASSERT_TRUE(net.stepUntil(clock, stamp, [&] { return s.seqs.size() >= total; }, 2000, 10)) << s.seqs.size();
    net.stepUntil(clock, stamp, [] { return false; }, 200, 10);
    EXPECT_TRUE(s.deliveredInOrder(1, total)) << "delivered " << s.seqs.size();
    EXPECT_EQ(s.count(UNRECOVERABLE_TOPIC_MSG_GAP), 0) << "passed numbers its publisher had resent";
}

INSTANTIATE_TEST_SUITE_P(Backlog, SlowReaderTest,
                         ::testing::Values(SlowReaderRow{"FourHundredLiveAheadOfTheResends", 400},
                                           SlowReaderRow{"NoneAhead", 1}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
