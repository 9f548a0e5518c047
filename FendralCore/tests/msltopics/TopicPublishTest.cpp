// The publishing side of a topic: parts and their numbers, a failed send
// given back or kept, concurrent sending threads under the baton, and the
// history the resends come from.
#include "FendralCore/tests/msltopics/TopicTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <set>
#include <thread>

namespace
{
using namespace topictest;

// Sent, or sent although nobody subscribes: both went out.
bool wentOut(int32 rc)
{
    return rc == 0 || FrameworkErrno::m_fwErrno == MSL_NO_SUBSCRIBER;
}

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 97);
    return s;
}

// Each case sends one message with a fresh pattern and checks its frames one by one; the joined
// data parts must give the message back unchanged.
TEST(TopicPublishTest, MessagesTravelInPartsOfAtMost1200Bytes)
{
    TopicBench bench;
    TopicRecord rec;
    auto topic = bench.publisher(bench.topic("QUOTES", PUBLISH), rec);
    struct Case
    {
        size_t len;
        std::vector<uint32_t> partLens;
    };
    // The lengths sit on the part boundary. 0 still goes out as one empty part, 1200 fills exactly
    // one, 1201 spills one byte into a second, and 5000 is four full parts and 200 left over.
    const Case cases[] = {
        {0, {0}},
        {1200, {1200}},
        {1201, {1200, 1}},
        {5000, {1200, 1200, 1200, 1200, 200}},
    };
    // The topic numbers parts without a break across messages, so before carries the last number
    // from one case into the next: 0 bytes takes 1, 1200 takes 2, 1201 takes 3 and 4, 5000 takes 5
    // to 9.
    uint64 before = 0;
    for (const Case& c : cases)
    {
        // Emptied per case so that sent() holds only this message's frames.
        bench.data.clear();
        const std::string msg = pattern(c.len, 'a');
        uint64 seq = 0;
        ASSERT_TRUE(wentOut(topic->sendMessage(msg.data(), static_cast<uint32>(c.len), seq, 0, false, nullptr, 0,
                                               false)))
            << c.len;
        const std::vector<std::string> sent = bench.data.sent();
        ASSERT_EQ(sent.size(), c.partLens.size()) << c.len;
        std::string joined;
        for (size_t i = 0; i < sent.size(); ++i)
        {
            const std::string& d = sent[i];
            // Every frame is a 72-byte header plus a body of 22 bytes ahead of the data. The
            // second part of the 1201-byte message is 72 + 22 + 1 = 95 bytes.
            EXPECT_EQ(d.size(), 72 + 22 + c.partLens[i]) << c.len << " part " << i;
            EXPECT_EQ(u32At(d, CMD), 13u);
            EXPECT_EQ(u64At(d, SEQ), before + 1 + i) << c.len << " part " << i;
            EXPECT_EQ(u32At(d, BODY_LEN), 22 + c.partLens[i]);
            EXPECT_EQ(u32At(d, DATA_LEN), c.partLens[i]);
            EXPECT_EQ(u32At(d, PART), i);
            // The MORE byte is 1 on every part but the last, so a receiver knows where the message
            // ends.
            EXPECT_EQ(d[MORE], i + 1 < sent.size() ? 1 : 0) << c.len << " part " << i;
            joined += d.substr(DATA);
        }
        EXPECT_EQ(joined, msg) << c.len;
        // The seq output is the number of the last part: after 4, the 5000-byte message leaves 9.
        EXPECT_EQ(seq, before + sent.size()) << "the number of the last part";
        before = seq;
    }
    EXPECT_EQ(rec.lastMsgSeq.load(), before);
}

// The fifth argument of sendMessage chooses rewinding. The bench's failAt makes the n-th send
// after clear() fail.
TEST(TopicPublishTest, AFailedPartGivesTheMessageBackOnlyWhenRewinding)
{
    TopicBench bench;
    TopicRecord rec;
    auto topic = bench.publisher(bench.topic("QUOTES", PUBLISH), rec);
    const std::string first = pattern(100, 'f');
    uint64 seq = 0;
    ASSERT_TRUE(wentOut(topic->sendMessage(first.data(), 100, seq, 0, false, nullptr, 0, false)));
    ASSERT_EQ(seq, 1u);

    // Part 3 of 5 fails: rewinding, nothing of the message stays.
    const std::string msg = pattern(5000, 'm');
    bench.data.clear();
    bench.data.failAt = 3;
    EXPECT_EQ(topic->sendMessage(msg.data(), 5000, seq, 0, true, nullptr, 0, false), -1);
    EXPECT_EQ(FrameworkErrno::m_fwErrno, SOCK_ERROR);
    // After the rewind, the record, the caller's seq and the history all stay as they were after
    // the first message, and seq 1 is still resendable.
    EXPECT_EQ(rec.lastMsgSeq.load(), 1u);
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(topic->history().getNumElem(), 1u);
    uint64 last = 0;
    EXPECT_EQ(topic->chkResendRange(1, last), 0);
    EXPECT_EQ(last, 1u);

    // The same message again takes the same numbers.
    bench.data.clear();
    bench.data.failAt = 0;
    ASSERT_TRUE(wentOut(topic->sendMessage(msg.data(), 5000, seq, 0, true, nullptr, 0, false)));
    // The retry takes 2 to 6, the same five numbers the failed try had taken. The history walk
    // below sees them newest first: offset 0 is 6 and offset 5 is 1.
    EXPECT_EQ(seq, 6u);
    EXPECT_EQ(topic->history().getNumElem(), 6u);
    TopicMessage m{};
    for (int32 offset = 0; offset < 6; ++offset)
    {
        ASSERT_EQ(topic->history().peek(m, rec.lastMsgBufIdx, offset), 0);
        const uint64 got = m.hdr.seqNum;
        EXPECT_EQ(got, 6u - static_cast<uint64>(offset));
    }

    // Without rewinding the parts that went out keep their numbers.
    bench.data.clear();
    bench.data.failAt = 3;
    EXPECT_EQ(topic->sendMessage(msg.data(), 5000, seq, 0, false, nullptr, 0, false), -1);
    // Without rewinding, parts 1 and 2 went out as 7 and 8 before the third send failed. Those
    // numbers stay in the record and in the history.
    EXPECT_EQ(rec.lastMsgSeq.load(), 8u);
    EXPECT_EQ(seq, 8u);
    EXPECT_EQ(topic->history().getNumElem(), 8u);
}

#ifndef NDEBUG
// The first message fails on its first part with rewinding. Sending a different message with
// rewinding then hits the debug assertion. Under NDEBUG there is no assertion, so the test is left
// out.
TEST(TopicPublishDeathTest, OnlyTheFailedMessageMayTakeRewoundNumbers)
{
    // The threadsafe style re-executes the test binary for the child rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TopicBench bench;
            TopicRecord rec;
            auto topic = bench.publisher(bench.topic("QUOTES", PUBLISH), rec);
            bench.data.failAt = 1;
            uint64 seq = 0;
            topic->sendMessage("first", 5, seq, 0, true, nullptr, 0, false);
            topic->sendMessage("other", 5, seq, 0, true, nullptr, 0, false);
        },
        "must be the one that failed");
}
#endif

// Threads sending at once: the numbers stay contiguous and each part is
// sent and kept once.
TEST(TopicPublishTest, EightSendingThreadsGetContiguousNumbers)
{
    // Per thread, 100 messages of 1500 bytes take two parts each and 200 of 40 bytes take one,
    // which makes 400 parts. That is 3200 parts in all, which fits the history of 2 * 2400 = 4800
    // with nothing overwritten.
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 300;
    TopicBench bench;
    TopicRecord rec;
    auto topic = bench.publisher(
        bench.topic("QUOTES", PUBLISH, [](MsgTopicParam& p) { p.historyBufSize = THREADS * PER_THREAD * 2; }), rec);
    std::vector<std::vector<uint64>> seqs(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
            {
                // One or two parts each.
                const std::string msg(i % 3 == 0 ? 1500 : 40, static_cast<char>('A' + t));
                uint64 seq = 0;
                int32 rc = -1;
                // A WOULD_BLOCK return is retried with the same message until it goes out or fails
                // otherwise.
                do
                    rc = topic->sendMessage(msg.data(), static_cast<uint32>(msg.size()), seq, 0, false, nullptr, 0,
                                            false);
                while (rc != 0 && FrameworkErrno::m_fwErrno == WOULD_BLOCK);
                EXPECT_TRUE(wentOut(rc));
                seqs[t].push_back(seq);
            }
        });
    for (std::thread& th : threads)
        th.join();

    const std::vector<std::string> sent = bench.data.sent();
    const uint64 total = rec.lastMsgSeq.load();
    ASSERT_EQ(sent.size(), total);
    // Each message's parts went out back to back, numbers in sending order.
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(u64At(sent[i], SEQ), i + 1);
    for (size_t i = 0; i + 1 < sent.size(); ++i)
    {
        // A part with MORE set must be followed by the next part of the same message. Each thread
        // fills its messages with its own letter, so comparing the first data byte shows whether
        // another thread's part slipped in between.
        if (sent[i][MORE] == 1)
        {
            ASSERT_EQ(sent[i].substr(DATA, 1), sent[i + 1].substr(DATA, 1)) << "a part of another thread between";
        }
    }
    for (const auto& s : seqs)
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    std::set<uint64> kept;
    TopicMessage m{};
    // The walk covers every history entry. A set of size total whose smallest number is 1 and
    // largest is total holds each number from 1 to total exactly once.
    for (uint32 offset = 0; offset < topic->history().getNumElem(); ++offset)
    {
        ASSERT_EQ(topic->history().peek(m, rec.lastMsgBufIdx, static_cast<int32>(offset)), 0);
        const uint64 got = m.hdr.seqNum;
        kept.insert(got);
    }
    EXPECT_EQ(kept.size(), total);
    EXPECT_EQ(*kept.begin(), 1u);
    EXPECT_EQ(*kept.rbegin(), total);
}

TEST(TopicPublishTest, HistoryKeepsTheNewestAndResendsInSlices)
{
    // The configuration text sets the resend slice to 300 messages.
    TopicBench bench("MSG_PER_RESEND INT32 300\n");
    TopicRecord rec;
    auto topic = bench.publisher(bench.topic("QUOTES", PUBLISH, [](MsgTopicParam& p) { p.historyBufSize = 1000; }),
                                 rec);
    for (int i = 0; i < 1500; ++i)
    {
        uint64 seq = 0;
        ASSERT_TRUE(wentOut(topic->sendMessage("m", 1, seq, 0, false, nullptr, 0, false)));
    }
    uint64 last = 0;
    // With 1000 slots and 1500 sends, only 501 to 1500 remain. Asking from 500 fails and leaves
    // last untouched.
    EXPECT_EQ(topic->chkResendRange(500, last), -1);
    EXPECT_EQ(FrameworkErrno::m_fwErrno, NO_SUCH_ENTRY);
    EXPECT_EQ(last, 0u);
    ASSERT_EQ(topic->chkResendRange(501, last), 0);
    EXPECT_EQ(last, 1500u);
    TopicMessage m{};
    ASSERT_EQ(topic->history().peek(m, rec.lastMsgBufIdx, 0), 0);
    uint64 got = m.hdr.seqNum;
    EXPECT_EQ(got, 1500u);
    ASSERT_EQ(topic->history().peek(m, rec.lastMsgBufIdx, 999), 0);
    got = m.hdr.seqNum;
    EXPECT_EQ(got, 501u);
    EXPECT_EQ(topic->history().peek(m, rec.lastMsgBufIdx, 1000), -1);

    // A slice of 300, flagged as resent and marked with the session.
    bench.data.clear();
    uint64 resent = 0;
    bool more = false;
    // The resend from 501 covers 501 to 800. resent is the last number it sent, and more is true
    // because 801 to 1500 remain. Byte 89 of each frame carries the session value 7 given here.
    ASSERT_EQ(topic->resend(501, last, resent, more, 7), 0);
    EXPECT_TRUE(more);
    EXPECT_EQ(resent, 800u);
    const std::vector<std::string> sent = bench.data.sent();
    ASSERT_EQ(sent.size(), 300u);
    EXPECT_EQ(u64At(sent.front(), SEQ), 501u);
    EXPECT_EQ(sent.front()[RESEND], 1);
    EXPECT_EQ(static_cast<uint8_t>(sent.front()[89]), 7);

    // An entry overwritten after the range was checked ends the resend.
    ASSERT_EQ(topic->chkResendRange(501, last), 0);
    uint64 seq = 0;
    // The history is full, so this send of 1501 overwrites 501. The resend then finds its first
    // entry gone and sends nothing.
    ASSERT_TRUE(wentOut(topic->sendMessage("m", 1, seq, 0, false, nullptr, 0, false)));
    EXPECT_EQ(topic->resend(501, last, resent, more, 7), -1);
    EXPECT_EQ(FrameworkErrno::m_fwErrno, NO_SUCH_ENTRY);
    EXPECT_EQ(resent, 0u);
}

TEST(TopicPublishTest, AcknowledgementsMakeSubscribersEffective)
{
    TopicBench bench;
    TopicRecord rec;
    auto topic = bench.publisher(bench.topic("QUOTES", PUBLISH), rec);
    for (int i = 0; i < 20; ++i)
    {
        uint64 seq = 0;
        topic->sendMessage("m", 1, seq, 0, false, nullptr, 0, false);
    }
    // The header field starts zeroed and gets only the name's characters, so the key built from it
    // matches the zero-padded literals given to add and remove.
    auto ack = [&](const char* app, int32 inst, uint64 last, uint8 flags, const char* addr) {
        TopicDataMsgAck a{};
        a.hdr.cmdType = TOPIC_MSG_ACK;
        std::memcpy(a.hdr.senderAppIdTxt, app, std::strlen(app));
        a.hdr.senderInstId = inst;
        a.hdr.bodyLen = 26;
        a.msgFlags = flags;
        a.lastSeqNumRcvd = last;
        return topic->processMsgAck(a, MslProtocol::appIdKey(a.hdr.senderAppIdTxt), inet_addr(addr), 1000);
    };
    // Beyond what was sent: ignored.
    EXPECT_EQ(ack("SUB1", 1, 21, 0, "127.0.0.1"), 0);
    EXPECT_EQ(rec.numEffectiveSub.load(), 0);
    EXPECT_EQ(topic->getSubscriberCnt(), 0);
    // Known from its subscription request, acknowledging in recovery: not
    // effective until it acknowledges without.
    EXPECT_EQ(topic->addSubscriberInfo(MslProtocol::appIdKey("SUB1\0\0\0\0"), 1, 0, inet_addr("127.0.0.1"), false, 0),
              1);
    EXPECT_EQ(ack("SUB1", 1, 10, TopicDataMsgAck::RECOVERY_FLAG, "127.0.0.1"), 0);
    EXPECT_EQ(topic->getSubscriberCnt(), 1);
    EXPECT_EQ(rec.numEffectiveSub.load(), 0);
    // Unknown and in recovery: entered, not effective.
    EXPECT_EQ(ack("SUB3", 1, 10, TopicDataMsgAck::RECOVERY_FLAG, "127.0.0.1"), 0);
    EXPECT_EQ(topic->getSubscriberCnt(), 2);
    EXPECT_EQ(rec.numEffectiveSub.load(), 0);
    EXPECT_EQ(ack("SUB1", 1, 10, 0, "127.0.0.1"), 0);
    EXPECT_EQ(rec.numEffectiveSub.load(), 1);
    EXPECT_EQ(rec.numRemoteSub.load(), 0);
    // numAckRcvd counts the three acknowledgements at position 10: SUB1 in recovery, SUB3 in
    // recovery and SUB1 without recovery.
    EXPECT_EQ(rec.numAckRcvd, 3);
    // A remote one at a higher position restarts the counter.
    EXPECT_EQ(ack("SUB2", 1, 15, 0, "10.1.1.1"), 0);
    EXPECT_EQ(rec.numEffectiveSub.load(), 2);
    EXPECT_EQ(rec.numRemoteSub.load(), 1);
    EXPECT_EQ(rec.lastAckedSeq.load(), 15u);
    EXPECT_EQ(rec.lastRemoteAckedSeq.load(), 15u);
    EXPECT_EQ(rec.numAckRcvd, 1);
    // Leaving takes it out of the counts.
    EXPECT_EQ(topic->removeSubscriberInfo(MslProtocol::appIdKey("SUB2\0\0\0\0"), 1, 0, inet_addr("10.1.1.1"), false),
              1);
    EXPECT_EQ(rec.numEffectiveSub.load(), 1);
    EXPECT_EQ(rec.numRemoteSub.load(), 0);
}
} // namespace
