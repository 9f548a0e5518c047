// Failover of a replicated TCP server channel between two framework
// applications, each a process of its own: a test client feeds the active,
// which is killed mid-stream; the agent tool's failover command switches the
// standby, which must hold every message the old active's application got,
// each once and in order, and serve the channel on. Once more with 1 % of the
// standby's messaging datagrams dropped on receipt. The processes share a
// network namespace of their own where one can be made, else the host's
// loopback with TTL 0 and groups and ports of their own.
#include "FendralCore/tests/support/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using processtest::base36;
using processtest::freePort;
using processtest::isolateNetwork;
using processtest::readAll;

std::string group(int n)
{
    return processtest::uniqueGroup(130, 8, n);
}

// One instance of the application, with the agent blocks of its own agent.
class Instance
{
public:
    // more: further arguments of the application.
    Instance(const std::string& dir, const std::string& name, const std::string& app, int inst, int mode,
             const std::string& config, uint16_t port, const std::string& repl,
             const std::vector<std::string>& more = {})
        : m_dir(dir + "/" + name), m_app(app)
    {
        static std::atomic<unsigned> counter{0};
        m_agent = "G" + base36(static_cast<unsigned long>(::getpid()) % 1679616) + base36(counter++);
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir + "/fw.cfg") << "AGT_ID STRING " << m_agent << "\n" << config;
        m_agentCreated = tool("create").rc == 0;
        EXPECT_TRUE(m_agentCreated);
        std::vector<std::string> args = {REPL_APP_PATH, "--app", app, "--inst", std::to_string(inst),
                                         "--mode", std::to_string(mode), "--config", m_dir + "/fw.cfg",
                                         "--logdir", m_dir, "--port", std::to_string(port), "--repl", repl};
        args.insert(args.end(), more.begin(), more.end());
        m_pid = ::fork();
        if (m_pid == 0)
        {
            const int out = ::open((m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    ~Instance()
    {
        if (m_pid > 0 && !m_exited)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_agentCreated)
            tool("remove");
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "--- %s output (tail) ---\n%s\n--- framework log (tail) ---\n%s\n", m_dir.c_str(),
                         tail(out()).c_str(), tail(log()).c_str());
    }

    processtest::ToolResult tool(const std::string& args) const
    {
        return processtest::runCommand(std::string(FWAGENT_PATH) + " " + args + " --agent " + m_agent + " --app " +
                                       m_app);
    }

    std::string state() const
    {
        std::istringstream lines(tool("status").out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("state=", 0) == 0)
                return line.substr(6);
        return {};
    }

    bool waitState(const std::string& s, std::chrono::milliseconds limit = 30s) const
    {
        return processtest::waitFor([&] { return state() == s; }, limit);
    }

    std::string out() const { return readAll(m_dir + "/out"); }
    std::string log() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            if (entry.path().filename().string().find("_fw_") != std::string::npos)
                text += readAll(entry.path());
        return text;
    }

    // The agent that starts a process records its id; here the test does.
    processtest::ToolResult command(const std::string& cmd) const
    {
        return tool(cmd + " --pid " + std::to_string(m_pid));
    }

    bool freeze() const { return processtest::freeze(m_pid); }
    void resume() const { ::kill(m_pid, SIGCONT); }

    void kill()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_exited = true;
    }

    // The exit status once the process ended by itself, -1 when it outlived
    // limit.
    int waitExit(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (!processtest::waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit))
            return -1;
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The value of key in the agent tool's status ("" when absent).
    std::string status(const std::string& key) const
    {
        std::istringstream lines(tool("status").out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        return {};
    }

    int stop()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        if (!processtest::waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30s))
            return -1;
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

    std::string m_dir;
    std::string m_app;
    std::string m_agent;
    pid_t m_pid = -1;
    bool m_exited = false;
    bool m_agentCreated = false;
};

// The messages "M<n>" an application got on FEED, in order, with the
// replication flag each came with.
struct Got
{
    std::vector<long> seq;
    std::vector<int> flag;
};

Got received(const std::string& out)
{
    Got g;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
    {
        int flag = 0;
        long n = 0;
        if (std::sscanf(line.c_str(), "RECV %d M%ld", &flag, &n) == 2)
        {
            g.seq.push_back(n);
            g.flag.push_back(flag);
        }
    }
    return g;
}

// The test's client of FEED: frames of a 10-byte header (little-endian body
// size first) and the body "M<n>".
class FeedClient
{
public:
    ~FeedClient() { close(); }

    bool connect(uint16_t port, std::chrono::milliseconds limit)
    {
        return processtest::waitFor(
            [&] {
                close();
                m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                    return true;
                return false;
            },
            limit);
    }

    bool send(long n)
    {
        char body[32];
        const int len = std::snprintf(body, sizeof body, "M%07ld", n);
        char frame[64] = {};
        frame[0] = static_cast<char>(len & 0xff);
        frame[1] = static_cast<char>(len >> 8);
        std::memcpy(frame + 10, body, static_cast<size_t>(len));
        return ::send(m_fd, frame, static_cast<size_t>(10 + len), MSG_NOSIGNAL) == 10 + len;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// What the instances of one test share: a directory, groups and ports of
// their own, and the framework configuration (extra lines go first, so that
// they count).
struct Plan
{
    std::string dir;
    std::string rcGroup;
    uint16_t rcPort = 0;
    std::string racGroup;
    uint16_t racPort = 0;
    std::string config;
    std::string repl;
    uint16_t port = 0;
};

// A socket that receives what is sent to group:port on the loopback.
int joinedSocket(const std::string& group, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq join{};
    ::inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    return fd;
}

// The test's side of the control channels, written from the bytes: it
// reads the requests of the request group and answers on the
// request-acknowledgement group, as another instance of the application
// would.
class ControlPeer
{
public:
    explicit ControlPeer(const Plan& plan)
    {
        m_rc = joinedSocket(plan.rcGroup, plan.rcPort);
        m_rac = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr local{};
        local.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(m_rac, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        const unsigned char loop = 1;
        ::setsockopt(m_rac, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        const unsigned char ttl = isolateNetwork() ? 1 : 0;
        ::setsockopt(m_rac, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        m_racTo.sin_family = AF_INET;
        m_racTo.sin_port = htons(plan.racPort);
        ::inet_pton(AF_INET, plan.racGroup.c_str(), &m_racTo.sin_addr);
    }

    ~ControlPeer()
    {
        ::close(m_rc);
        ::close(m_rac);
    }

    // The next 99-byte request of command cmd on topic, within limit.
    bool nextRequest(uint32_t cmd, const std::string& topic, std::string& rqs, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{m_rc, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[256];
            const ssize_t n = ::recv(m_rc, buf, sizeof buf, 0);
            if (n != 99)
                continue;
            rqs.assign(buf, 99);
            if (get(rqs, 0, 4) == cmd && std::string(rqs.data() + 66, strnlen(rqs.data() + 66, 17)) == topic)
                return true;
        }
        return false;
    }

    // PUBLISHER_TOPIC_ACK to rqs from application app, instance inst: a
    // subscriber whose last number is lastSeq.
    void answerPublisher(const std::string& rqs, const std::string& app, int32_t inst, uint64_t lastSeq)
    {
        std::string a(107, '\0');
        put(a, 0, 1, 4);                                    // PUBLISHER_TOPIC_ACK
        std::memcpy(a.data() + 20, app.data(), std::min<size_t>(app.size(), 8));
        std::memcpy(a.data() + 29, rqs.data() + 20, 9);     // the requester
        put(a, 38, static_cast<uint32_t>(inst), 4);
        std::memcpy(a.data() + 42, rqs.data() + 38, 4);     // its instance
        std::memcpy(a.data() + 50, rqs.data() + 46, 4);     // its site
        std::memcpy(a.data() + 54, rqs.data() + 54, 8);     // request id, resend count
        put(a, 62, 107, 4);
        std::memcpy(a.data() + 66, rqs.data() + 66, 17);    // topic
        put(a, 83, 0, 4);                                   // status
        put(a, 87, lastSeq, 8);
        put(a, 95, 0, 4);                                   // error code
        put(a, 99, 0xFFFFFFFFu, 4);                         // no partition
        std::memcpy(a.data() + 103, rqs.data() + 95, 4);    // window
        ::sendto(m_rac, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&m_racTo), sizeof m_racTo);
    }

private:
    static void put(std::string& b, size_t at, uint64_t v, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    static uint64_t get(const std::string& b, size_t at, size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
        return v;
    }

    int m_rc = -1;
    int m_rac = -1;
    sockaddr_in m_racTo{};
};

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

bool holds(const Got& g, long n)
{
    for (long s : g.seq)
        if (s == n)
            return true;
    return false;
}

Plan makePlan(const std::string& extra = "")
{
    const bool isolated = isolateNetwork();
    ::testing::Test::RecordProperty("network", isolated ? "namespace" : "host loopback");
    Plan p;
    std::string pattern = (std::filesystem::temp_directory_path() / "replFoXXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    p.dir = pattern;
    auto udp = [] { return std::to_string(freePort(SOCK_DGRAM)); };
    p.rcGroup = group(1);
    p.rcPort = freePort(SOCK_DGRAM);
    p.racGroup = group(2);
    p.racPort = freePort(SOCK_DGRAM);
    p.config = extra +
        "HEALTH_CHK_TM INT32 200\nTHD_TERM_TIMEOUT INT32 1\n"
        "MCAST_RC_ADDR STRING " + p.rcGroup + "\nMCAST_RC_PORT UINT16 " + std::to_string(p.rcPort) +
        "\nMCAST_RAC_ADDR STRING " + p.racGroup + "\nMCAST_RAC_PORT UINT16 " + std::to_string(p.racPort) +
        "\nMCAST_DC_ADDR STRING " + group(3) + "\nMCAST_DC_PORT UINT16 " + udp() +
        "\nMCAST_DAC_ADDR STRING " + group(4) + "\nMCAST_DAC_PORT UINT16 " + udp() +
        "\nMCAST_DC_ADDR_RG INT32 1\nMCAST_DC_PORT_RG INT32 1\n"
        "MSG_SVR_SUBNET STRING 127.0.0.0\nMSL_MCAST_TTL UINT16 " + std::string(isolated ? "1" : "0") +
        "\nMSL_LOOPBACK INT32 1\n"
        "RQS_TIMEOUT INT32 50\nMSL_TM_INTERVAL INT32 10\nMSL_RESEND_THOLD INT32 2\nTOPIC_IDLE_INTV INT32 200\n"
        "MCAST_RECV_BUF INT32 4194304\nMCAST_SEND_BUF INT32 4194304\n";
    p.repl = group(5) + ":" + udp() + "," + group(6) + ":" + udp();
    p.port = freePort(SOCK_STREAM);
    return p;
}

// The plan's directory goes unless the test failed or REPL_KEEP_LOGS is set.
void removePlan(const Plan& p)
{
    std::error_code ignored;
    if (!::testing::Test::HasFailure() && std::getenv("REPL_KEEP_LOGS") == nullptr)
        std::filesystem::remove_all(p.dir, ignored);
    else
        std::fprintf(stderr, "framework logs kept in %s\n", p.dir.c_str());
}

// The operator's failover of standby: the command is sent again once the
// standby has discarded every one sent (its log says so, seconds late as it
// is written behind) or after a while without a switch; never while it
// switches: an active instance ends on the command. The state it reached,
// and the commands sent.
std::string failOver(const Instance& standby, int& commands)
{
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    commands = 0;
    std::string state;
    for (bool again = true; again && left() > 0ms;)
    {
        const processtest::ToolResult fo = standby.command("failover");
        ++commands;
        EXPECT_EQ(fo.rc, 0) << fo.out;
        const auto sentAt = std::chrono::steady_clock::now();
        again = false;
        processtest::waitFor(
            [&] {
                const std::string status = "\n" + standby.tool("status").out;
                const size_t at = status.find("\nstate=");
                state = at == std::string::npos ? "" : status.substr(at + 7, status.find('\n', at + 1) - at - 7);
                if (!state.empty() && state != "STANDBY")
                    return true;
                // The threads a switch starts: it is under way.
                if (status.find("\nthread=NET_RECEIVER ") != std::string::npos)
                    return false;
                again = occurrences(standby.log(), "Discard CMD_FAILOVER") >= static_cast<size_t>(commands) ||
                        std::chrono::steady_clock::now() - sentAt > 15s;
                return again;
            },
            left());
    }
    return state;
}

void runFailover(double loss)
{
    const Plan plan = makePlan();
    const std::string& dir = plan.dir;
    const std::string& common = plan.config;
    const std::string& repl = plan.repl;
    const uint16_t port = plan.port;
    const std::string app = "R" + base36(static_cast<unsigned long>(::getpid()) % 1679616) +
                            base36(static_cast<unsigned long>(loss * 1000));
    std::string standbyConfig = common;
    if (loss > 0)
        standbyConfig += "MSL_TEST_DROP DOUBLE " + std::to_string(loss) + "\nMSL_TEST_DROP_SD UINT64 7\n";

    long lastSent = 0;
    {
        auto active = std::make_unique<Instance>(dir, "active", app, 0, 0, common, port, repl);
        Instance standby(dir, "standby", app, 1, 1, standbyConfig, port, repl);
        ASSERT_TRUE(active->waitState("ACTIVE")) << active->state();
        ASSERT_TRUE(standby.waitState("STANDBY")) << standby.state();

        // The first message is sent until the standby has it: from then on the
        // standby is subscribed and the active delivers only what it acknowledged.
        FeedClient client;
        ASSERT_TRUE(client.connect(port, 30s));
        ASSERT_TRUE(client.send(++lastSent));
        ASSERT_TRUE(processtest::waitFor([&] { return holds(received(standby.out()), 1); }, 30s))
            << "the standby never got the first message";

        // A stream, with the active killed once the standby is some way in.
        std::atomic<bool> stop{false};
        std::atomic<long> sent{lastSent};
        std::thread feeder([&] {
            while (!stop.load() && sent.load() < 100000)
            {
                if (!client.send(sent.load() + 1))
                    break;
                ++sent;
                if (sent.load() % 20 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
        const bool streaming = processtest::waitFor([&] { return received(standby.out()).seq.size() >= 300; }, 60s);
        active->kill();
        stop.store(true);
        feeder.join();
        lastSent = sent.load();
        ASSERT_TRUE(streaming) << "the standby got too little before the kill";
        const Got old = received(active->out());
        active.reset();

        // The operator's failover.
        const processtest::ToolResult fo = standby.command("failover");
        ASSERT_EQ(fo.rc, 0) << fo.out;
        ASSERT_TRUE(standby.waitState("ACTIVE", 45s)) << standby.state();

        // Served on: the client comes back and its next messages arrive.
        FeedClient again;
        ASSERT_TRUE(again.connect(port, 30s)) << "the new active does not serve FEED";
        const long resumeFrom = lastSent + 1;
        for (long n = resumeFrom; n < resumeFrom + 100; ++n)
            ASSERT_TRUE(again.send(n));
        ASSERT_TRUE(
            processtest::waitFor([&] { return holds(received(standby.out()), resumeFrom + 99); }, 30s));

        const Got now = received(standby.out());
        std::printf("old active delivered %zu (last M%ld), new active holds %zu, client sent up to M%ld\n",
                    old.seq.size(), old.seq.empty() ? 0L : old.seq.back(), now.seq.size(), resumeFrom + 99);
        // Once each, in order: nothing duplicated.
        for (size_t i = 1; i < now.seq.size(); ++i)
            ASSERT_LT(now.seq[i - 1], now.seq[i]) << "at " << i;
        // Nothing the old active's application got is missing here.
        for (long n : old.seq)
            EXPECT_TRUE(holds(now, n)) << "M" << n << " lost in the failover";
        EXPECT_FALSE(old.seq.empty());
        for (long n = resumeFrom; n < resumeFrom + 100; ++n)
            EXPECT_TRUE(holds(now, n)) << "M" << n;
        // As standby replicated (flag 1), as active its own (flag 0).
        EXPECT_EQ(now.flag.front(), 1);
        EXPECT_EQ(now.flag.back(), 0);
        EXPECT_EQ(standby.stop(), 0);
    }
    removePlan(plan);
}
} // namespace

TEST(FailoverProcessTest, StandbyTakesOverWithEveryDeliveredMessage)
{
    runFailover(0);
}

TEST(FailoverProcessTest, StandbyTakesOverUnderLossOnTheReplicationTopic)
{
    runFailover(0.01);
}

// The standby's request channel refuses every send (its send buffer stays
// full) from before the active is killed until its quiet replication
// subscription has asked for a lost tail; then it takes sends again. One
// failover command switches the standby: the refused query was sent again
// at its time-out and settled, so the replication topic's publisher is
// known to be gone.
TEST(FailoverProcessTest, StandbyWhoseRequestsWereRefusedIsSwitchedByOneCommand)
{
    const Plan plan = makePlan();
    const std::string app = "S" + base36(static_cast<unsigned long>(::getpid()) % 1679616);
    const std::string refuseFile = plan.dir + "/refuse";
    {
        auto active = std::make_unique<Instance>(plan.dir, "active", app, 0, 0, plan.config, plan.port, plan.repl);
        Instance standby(plan.dir, "standby", app, 1, 1,
                         plan.config + "MSL_TEST_RQS_REFUSE_FILE STRING " + refuseFile + "\n", plan.port, plan.repl);
        ASSERT_TRUE(active->waitState("ACTIVE")) << active->state();
        ASSERT_TRUE(standby.waitState("STANDBY")) << standby.state();
        FeedClient client;
        ASSERT_TRUE(client.connect(plan.port, 30s));
        for (long n = 1; n <= 10; ++n)
            ASSERT_TRUE(client.send(n));
        ASSERT_TRUE(processtest::waitFor([&] { return holds(received(standby.out()), 10); }, 30s));

        std::ofstream(refuseFile).put('x');
        active->kill();
        active.reset();
        client.close();
        const std::string asked = "Subscription topic [" + app + "_FW_REPL] has been idle for more than";
        ASSERT_TRUE(processtest::waitFor(
            [&] {
                const std::string log = standby.log();
                return log.find(asked) != std::string::npos && log.find("Error [702] sending [") != std::string::npos;
            },
            30s))
            << "the quiet replication subscription did not ask, or nothing was refused";
        std::filesystem::remove(refuseFile);

        const processtest::ToolResult fo = standby.command("failover");
        ASSERT_EQ(fo.rc, 0) << fo.out;
        EXPECT_TRUE(standby.waitState("ACTIVE", 45s)) << standby.state();
        EXPECT_TRUE(processtest::waitFor(
            [&] { return standby.log().find("The request channel takes sends again.") != std::string::npos; }, 10s));
        const std::string log = standby.log();
        EXPECT_EQ(occurrences(log, "Received FAILOVER command from Framework Agent."), 1u);
        EXPECT_EQ(log.find("Discard CMD_FAILOVER"), std::string::npos);
        EXPECT_EQ(standby.stop(), 0);
    }
    removePlan(plan);
}

// An active instance whose replication topic hears, while it opens, a
// subscriber holding more than the active starts from is behind its standby:
// it ends itself through its control thread rather than number the standby's
// messages again.
TEST(FailoverProcessTest, ActiveBehindItsStandbyEndsItself)
{
    // The handshake stays open long enough for the answer.
    const Plan plan = makePlan("RQS_TIMEOUT INT32 400\n");
    const std::string app = "T" + base36(static_cast<unsigned long>(::getpid()) % 1679616);
    {
        ControlPeer peer(plan);
        Instance active(plan.dir, "active", app, 0, 0, plan.config, plan.port, plan.repl);
        std::string rqs;
        ASSERT_TRUE(peer.nextRequest(0, app + "_FW_REPL", rqs, 30s)) << "no PUBLISHER_TOPIC_RQS";
        peer.answerPublisher(rqs, app, 1, 1000);
        EXPECT_EQ(active.waitExit(30s), 0) << "still running, or not an orderly end";
        const std::string log = active.log();
        EXPECT_NE(log.find("The new publisher of the replication topic [" + app +
                           "_FW_REPL] expects the last seq# [0] but received [1000] from [" + app +
                           ":1:0]. Need to terminate this application instance."),
                  std::string::npos);
        EXPECT_NE(log.find("Received TERM event from [MSG_SERVICE]. Terminate the application."), std::string::npos);
    }
    removePlan(plan);
}

// A standby that joins while the active's replication topic holds 4000
// records recovers them, resent one at a time: meanwhile its agent block
// reads 3 (in recovery), then 1 once it has caught up; its control thread
// heard each event once.
TEST(FailoverProcessTest, StandbyRecoveringTheReplicationTopicShowsItInTheAgentBlock)
{
    const Plan plan = makePlan("RESEND_BAT_SIZE INT32 1\n");
    const std::string app = "Q" + base36(static_cast<unsigned long>(::getpid()) % 1679616);
    constexpr long MSGS = 4000;
    {
        Instance active(plan.dir, "active", app, 0, 0, plan.config, plan.port, plan.repl);
        ASSERT_TRUE(active.waitState("ACTIVE")) << active.state();
        FeedClient client;
        ASSERT_TRUE(client.connect(plan.port, 30s));
        for (long n = 1; n <= MSGS; ++n)
        {
            ASSERT_TRUE(client.send(n));
            if (n % 200 == 0)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(processtest::waitFor([&] { return holds(received(active.out()), MSGS); }, 60s));

        Instance standby(plan.dir, "standby", app, 1, 1, plan.config, plan.port, plan.repl);
        EXPECT_TRUE(processtest::waitFor([&] { return standby.status("replication") == "3"; }, 60s))
            << "never seen in recovery";
        EXPECT_TRUE(processtest::waitFor(
            [&] { return received(standby.out()).seq.size() == MSGS && standby.status("replication") == "1"; }, 60s))
            << received(standby.out()).seq.size() << " replication=" << standby.status("replication");
        // The log is written behind the process's threads.
        const std::string done = "Received REPLI_TOPIC_RECOV_DONE from [MSG_SERVICE]";
        EXPECT_TRUE(processtest::waitFor([&] { return standby.log().find(done) != std::string::npos; }, 10s));
        const std::string log = standby.log();
        EXPECT_EQ(occurrences(log, "Received REPLI_TOPIC_RECOVERY from [MSG_SERVICE]"), 1u);
        EXPECT_EQ(occurrences(log, done), 1u);
        const Got got = received(standby.out());
        for (size_t i = 0; i < got.seq.size(); ++i)
            ASSERT_EQ(got.seq[i], static_cast<long>(i + 1));
        EXPECT_EQ(standby.stop(), 0);
        EXPECT_EQ(active.stop(), 0);
    }
    removePlan(plan);
}

// Three instances of one application: the active, standby B and standby C.
// One standby misses the last records the active sent (it drops every
// datagram meanwhile), the active is killed without a leave, and B is
// switched while C is stopped, so that no tail is recovered from C first;
// C goes on as B's replication topic opens. Behind C, B logs that it must
// end, ends through its control thread with exit 0 without completing the
// switch and publishes nothing past what it had; ahead of C, B switches and
// serves C every message.
struct TwoStandbysCase
{
    const char* name;
    bool switchedIsBehind;
};

void PrintTo(const TwoStandbysCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoStandbysTest : public ::testing::TestWithParam<TwoStandbysCase>
{
};

TEST_P(TwoStandbysTest, SwitchedStandbyBehindTheOtherEndsItselfAheadOfItServesIt)
{
    const bool behindIsB = GetParam().switchedIsBehind;
    // C is stopped for seconds: its own health check must not end it.
    const Plan plan = makePlan("RP_TM_MULTIPLIER INT32 0\n");
    const std::string app = "W" + base36(static_cast<unsigned long>(::getpid()) % 1679616) + (behindIsB ? "b" : "a");
    const std::string dropFile = plan.dir + "/drop";
    const std::string dropLine = "MSL_TEST_DROP_FILE STRING " + dropFile + "\n";
    {
        // The replication topic on the replication groups, where the test
        // reads what B publishes.
        const std::vector<std::string> pair = {"--addr", "127.0.0.1"};
        auto active =
            std::make_unique<Instance>(plan.dir, "active", app, 0, 0, plan.config, plan.port, plan.repl, pair);
        Instance b(plan.dir, "b", app, 1, 1, plan.config + (behindIsB ? dropLine : ""), plan.port, plan.repl, pair);
        Instance c(plan.dir, "c", app, 2, 1, plan.config + (behindIsB ? "" : dropLine), plan.port, plan.repl, pair);
        ASSERT_TRUE(active->waitState("ACTIVE")) << active->state();
        ASSERT_TRUE(b.waitState("STANDBY")) << b.state();
        ASSERT_TRUE(c.waitState("STANDBY")) << c.state();
        Instance& behind = behindIsB ? b : c;
        Instance& ahead = behindIsB ? c : b;

        FeedClient client;
        ASSERT_TRUE(client.connect(plan.port, 30s));
        for (long n = 1; n <= 20; ++n)
            ASSERT_TRUE(client.send(n));
        ASSERT_TRUE(processtest::waitFor(
            [&] { return holds(received(b.out()), 20) && holds(received(c.out()), 20); }, 30s));
        // One standby hears nothing of the next ten.
        std::ofstream(dropFile).put('x');
        // Past the interval at which the drop hook looks for its file.
        std::this_thread::sleep_for(50ms);
        for (long n = 21; n <= 30; ++n)
            ASSERT_TRUE(client.send(n));
        ASSERT_TRUE(processtest::waitFor([&] { return holds(received(ahead.out()), 30); }, 30s));
        EXPECT_FALSE(holds(received(behind.out()), 21));

        ASSERT_TRUE(c.freeze());
        active->kill();
        active.reset();
        client.close();
        std::filesystem::remove(dropFile);

        // B's replication topic opens once B is told to switch; C answers it.
        ControlPeer peer(plan);
        const int repl = joinedSocket(plan.repl.substr(0, plan.repl.find(':')),
                                      static_cast<uint16_t>(std::stoi(plan.repl.substr(plan.repl.find(':') + 1))));
        const processtest::ToolResult fo = b.command("failover");
        ASSERT_EQ(fo.rc, 0) << fo.out;
        std::string rqs;
        const bool opened = peer.nextRequest(0, app + "_FW_REPL", rqs, 45s);
        c.resume();
        ASSERT_TRUE(opened) << "B never opened the replication topic";

        if (behindIsB)
        {
            // A client of B's channel, should B serve it, is numbered on.
            FeedClient late;
            if (late.connect(plan.port, 500ms))
                late.send(31);
            EXPECT_EQ(b.waitExit(30s), 0) << "still running, or not an orderly end";
            const std::string log = b.log();
            const std::string head =
                "The new publisher of the replication topic [" + app + "_FW_REPL] expects the last seq# [";
            const size_t at = log.find(head);
            ASSERT_NE(at, std::string::npos);
            unsigned long had = 0, heard = 0;
            ASSERT_EQ(std::sscanf(log.c_str() + at + head.size(), "%lu] but received [%lu]", &had, &heard), 2);
            EXPECT_LT(had, heard);
            EXPECT_NE(log.find("Received TERM event from [MSG_SERVICE]. Terminate the application."),
                      std::string::npos);
            // C's answer comes within the switch's wait for acknowledgements
            // (at least the replication receiver's quiet wait), and then the
            // switch is not completed; an answer slowed past it by a loaded
            // machine ends B after its switch.
            if (log.find("] received while waiting for acknowledgements.") != std::string::npos)
            {
                EXPECT_EQ(log.find("Switched to Active Mode."), std::string::npos) << "the switch went on";
            }
            // The threads the switch started end with the others.
            EXPECT_EQ(log.find("still runs: the message queues are kept."), std::string::npos);
            // Nothing B sent on the replication topic is numbered past what it had.
            char buf[2048];
            ssize_t n = 0;
            while ((n = ::recv(repl, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            {
                if (n < 72)
                    continue;
                uint32_t cmd = 0;
                int32_t inst = 0;
                uint64_t seq = 0;
                std::memcpy(&cmd, buf, 4);
                std::memcpy(&inst, buf + 22, 4);
                std::memcpy(&seq, buf + 38, 8);
                EXPECT_FALSE(cmd == 13 && inst == 1 && seq > had) << "B published #" << seq;
            }
        }
        else
        {
            EXPECT_TRUE(b.waitState("ACTIVE", 45s)) << b.state();
            FeedClient again;
            ASSERT_TRUE(again.connect(plan.port, 30s)) << "B does not serve the channel";
            for (long n = 31; n <= 40; ++n)
                ASSERT_TRUE(again.send(n));
            ASSERT_TRUE(processtest::waitFor([&] { return holds(received(c.out()), 40); }, 30s))
                << "C was not served";
            const Got got = received(c.out());
            for (size_t i = 1; i < got.seq.size(); ++i)
                ASSERT_LT(got.seq[i - 1], got.seq[i]) << "at " << i;
            for (long n = 1; n <= 40; ++n)
                EXPECT_TRUE(holds(got, n)) << "M" << n;
            EXPECT_EQ(b.stop(), 0);
            EXPECT_EQ(c.stop(), 0);
        }
        ::close(repl);
    }
    removePlan(plan);
}

INSTANTIATE_TEST_SUITE_P(Failover, TwoStandbysTest,
                         ::testing::Values(TwoStandbysCase{"SwitchedStandbyBehind", true},
                                           TwoStandbysCase{"SwitchedStandbyAhead", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace
{
// The number after "Last seq# rcvd [" on each line of log that holds what,
// counted: the most lines for one number.
size_t maxRequestsPerNumber(const std::string& log, const std::string& what)
{
    std::map<unsigned long, size_t> count;
    size_t most = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find(what) == std::string::npos)
            continue;
        const size_t at = line.find("Last seq# rcvd [");
        unsigned long n = 0;
        if (at != std::string::npos && std::sscanf(line.c_str() + at, "Last seq# rcvd [%lu]", &n) == 1)
            most = std::max(most, ++count[n]);
    }
    return most;
}

// " M3-M5 M9": the numbers, runs of consecutive ones joined.
std::string ranges(const std::vector<long>& ns)
{
    std::string text;
    for (size_t i = 0; i < ns.size(); ++i)
    {
        if (i > 0 && ns[i] == ns[i - 1] + 1 && (i + 1 < ns.size() && ns[i + 1] == ns[i] + 1))
            continue;
        const bool ends = i > 0 && ns[i] == ns[i - 1] + 1;
        text += (ends ? "-M" : " M") + std::to_string(ns[i]);
    }
    return text;
}

// The records an application got as a standby: messages and connection
// events alike are numbered on the replication topic.
size_t replicatedRecords(const std::string& out)
{
    size_t n = 0;
    std::istringstream lines(out);
    int flag = 0;
    for (std::string line; std::getline(lines, line);)
        if ((std::sscanf(line.c_str(), "RECV %d", &flag) == 1 ||
             std::sscanf(line.c_str(), "EVENT %*d %*s %d", &flag) == 1) &&
            flag == 1)
            ++n;
    return n;
}

// The numbers of topic an instance's log says it passed as unrecoverable.
std::set<unsigned long> passedNumbers(const std::string& log, const std::string& topic)
{
    std::set<unsigned long> passed;
    const std::string what = "Topic [" + topic + "] passes seq# [";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t at = line.find(what);
        unsigned long first = 0;
        unsigned long last = 0;
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at + what.size(), "%lu] to [%lu]", &first, &last) == 2)
            for (unsigned long n = first; n <= last && n - first < 1000000; ++n)
                passed.insert(n);
    }
    return passed;
}

// The replication topic's number of each message a standby's application
// got ("M<n>" to number): its replicated records are numbered in order,
// past the numbers it passed.
std::map<long, unsigned long> replicationNumbers(const std::string& out, const std::set<unsigned long>& passed)
{
    std::map<long, unsigned long> numbers;
    unsigned long next = 1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
    {
        int flag = 0;
        long n = 0;
        const bool message = std::sscanf(line.c_str(), "RECV %d M%ld", &flag, &n) == 2;
        if (!message && std::sscanf(line.c_str(), "EVENT %*d %*s %d", &flag) != 1)
            continue;
        if (flag != 1)
            continue;
        while (passed.count(next))
            ++next;
        if (message)
            numbers[n] = next;
        ++next;
    }
    return numbers;
}

// A's lines on dropping a standby for its silence: the records it then
// released that standby may never get.
std::string silentStandbysDropped(const std::string& log)
{
    std::string lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("No ACK received from") != std::string::npos)
            lines += "\n  " + line;
    return lines.empty() ? lines : "; A stopped waiting for a silent standby:" + lines;
}
} // namespace

// Active A and standbys B and C, each dropping 5 % of the messaging datagrams
// it receives (a seed of its own per instance and run): A is killed mid-stream
// without a leave, B is switched (the command sent again should B discard it)
// and the loss stops. B serves on, numbering from its own last; C follows B:
// in order, each once, nothing B does not hold, and what B holds but for the
// numbers C passed as unrecoverable. No instance asks for one number over and
// over, nor answers with a record of another number (B's and C's records
// each come in order).
TEST(FailoverProcessTest, TwoStandbysUnderLossSwitchedStandbyServesTheOther)
{
    const auto began = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    static std::atomic<unsigned> runs{0};
    const unsigned run = runs++;
    // A waits 3 s for a standby's acknowledgement before it drops it for
    // silence: a standby starved on a loaded machine is not left behind.
    const Plan plan = makePlan("TOPIC_IDLE_INTV INT32 1000\n");
    const std::string app = "L" + base36(static_cast<unsigned long>(::getpid()) % 1679616) + base36(run % 1296);
    const std::string topic = app + "_FW_REPL";
    const std::string stopFile = plan.dir + "/stop";
    const uint64_t seeds = (static_cast<uint64_t>(::getpid()) << 20) + run * 8; // and the instance
    auto lossy = [&](int inst) {
        return plan.config + "MSL_TEST_DROP DOUBLE 0.05\nMSL_TEST_DROP_SD UINT64 " + std::to_string(seeds + inst) +
               "\nMSL_TEST_DROP_STOP_FILE STRING " + stopFile + "\n";
    };
    {
        auto active = std::make_unique<Instance>(plan.dir, "a", app, 0, 0, lossy(0), plan.port, plan.repl);
        Instance b(plan.dir, "b", app, 1, 1, lossy(1), plan.port, plan.repl);
        Instance c(plan.dir, "c", app, 2, 1, lossy(2), plan.port, plan.repl);
        ASSERT_TRUE(active->waitState("ACTIVE")) << active->state();
        ASSERT_TRUE(b.waitState("STANDBY")) << b.state();
        ASSERT_TRUE(c.waitState("STANDBY")) << c.state();

        // Both standbys subscribed before the stream, as in runFailover.
        FeedClient client;
        ASSERT_TRUE(client.connect(plan.port, 30s));
        ASSERT_TRUE(client.send(1));
        ASSERT_TRUE(processtest::waitFor(
            [&] { return holds(received(b.out()), 1) && holds(received(c.out()), 1); }, 30s));
        std::atomic<bool> stop{false};
        std::atomic<long> sent{1};
        std::thread feeder([&] {
            while (!stop.load() && client.send(sent.load() + 1))
                if (++sent % 20 == 0)
                    std::this_thread::sleep_for(1ms);
        });
        const bool streaming = processtest::waitFor(
            [&] { return received(b.out()).seq.size() >= 300 && received(c.out()).seq.size() >= 300; }, 30s);
        active->kill();
        stop.store(true);
        feeder.join();
        client.close();
        ASSERT_TRUE(streaming) << "the standbys got too little before the kill";
        const Got old = received(active->out());
        const std::string aLog = active->log();
        active.reset();

        int commands = 0;
        const std::string state = failOver(b, commands);
        std::ofstream(stopFile).put('x');
        const double switchedAt = seconds();
        const bool switched = state == "ACTIVE";
        EXPECT_TRUE(switched) << "B is " << state << " after " << commands << " failover commands";

        // B serves on; C follows it.
        const long resumeFrom = sent.load() + 1;
        FeedClient toB;
        if (switched)
        {
            bool served = toB.connect(plan.port, 30s);
            for (long n = resumeFrom; served && n < resumeFrom + 100; ++n)
                served = toB.send(n);
            EXPECT_TRUE(served) << "B does not serve FEED";
            EXPECT_TRUE(processtest::waitFor([&] { return holds(received(b.out()), resumeFrom + 99); }, 20s))
                << "B's application did not get the new messages";
            EXPECT_TRUE(processtest::waitFor([&] { return holds(received(c.out()), resumeFrom + 99); }, 20s))
                << "C did not get the new messages";
        }
        const bool bRuns = b.waitExit(0ms) == -1;
        EXPECT_TRUE(bRuns) << "B ended";
        if (bRuns)
        {
            EXPECT_EQ(b.stop(), 0);
        }
        EXPECT_EQ(c.stop(), 0);
        const std::string bOut = b.out();
        const Got gotB = received(bOut);
        const Got gotC = received(c.out());
        const std::string bLog = b.log();
        const std::string cLog = c.log();
        const std::string silence = silentStandbysDropped(aLog);
        EXPECT_EQ(bLog.find("Need to terminate this application instance"), std::string::npos) << silence;

        unsigned long numberedFrom = 0;
        size_t gaps = 0;
        size_t runsMissing = 0;
        if (switched)
        {
            // B numbered on from what it held as a standby: every record,
            // unless it passed a gap of its own.
            std::vector<long> lost;
            for (long n = resumeFrom; n < resumeFrom + 100; ++n)
                if (!holds(gotB, n))
                    lost.push_back(n);
            EXPECT_TRUE(lost.empty()) << "B's application lacks" << ranges(lost);
            // Each record resent to B, from A or a peer, was the one asked:
            // another under its number would show out of place.
            std::vector<long> bBackwards;
            for (size_t i = 1; i < gotB.seq.size(); ++i)
                if (gotB.seq[i] <= gotB.seq[i - 1])
                    bBackwards.push_back(gotB.seq[i]);
            EXPECT_TRUE(bBackwards.empty()) << "B's records not after the one before:" << ranges(bBackwards);
            const std::string confirm = "Send PUBLISHER_TOPIC_CONFIRM for topic [" + topic + "]";
            const size_t at = bLog.find(confirm);
            EXPECT_TRUE(at != std::string::npos &&
                        std::sscanf(bLog.c_str() + bLog.find("Last sent seq# [", at), "Last sent seq# [%lu]",
                                    &numberedFrom) == 1);
            // Every number B had is a record it got or one it passed.
            const size_t held = replicatedRecords(bOut) + passedNumbers(bLog, topic).size();
            EXPECT_EQ(numberedFrom, held) << "B's replication topic goes on from another number";

            // C: in order, each once; the messages after the switch; nothing
            // B's application lacks; B's records but for C's reported gaps.
            const std::set<long> inB(gotB.seq.begin(), gotB.seq.end());
            const std::set<long> inC(gotC.seq.begin(), gotC.seq.end());
            std::vector<long> backwards, lacked, extra, missing;
            for (size_t i = 1; i < gotC.seq.size(); ++i)
                if (gotC.seq[i] <= gotC.seq[i - 1])
                    backwards.push_back(gotC.seq[i]);
            for (long n = resumeFrom; n < resumeFrom + 100; ++n)
                if (!inC.count(n))
                    lacked.push_back(n);
            for (long n : inC)
                if (!inB.count(n))
                    extra.push_back(n);
            EXPECT_TRUE(backwards.empty()) << "C's records not after the one before:" << ranges(backwards) << silence;
            EXPECT_TRUE(lacked.empty()) << "C lacks what B got after the switch:" << ranges(lacked) << silence;
            EXPECT_TRUE(extra.empty()) << "C holds what B's application does not:" << ranges(extra) << silence;
            // C lacks of B's records only numbers it passed as unrecoverable
            // (none survived that held them).
            gaps = occurrences(cLog, "Send UNRECOVERABLE_TOPIC_MSG_GAP on topic [" + topic + "]");
            const std::set<unsigned long> passedC = passedNumbers(cLog, topic);
            const std::map<long, unsigned long> numberOf = replicationNumbers(bOut, passedNumbers(bLog, topic));
            std::vector<long> unexcused;
            for (size_t i = 0; i < gotB.seq.size(); ++i)
                if (!inC.count(gotB.seq[i]))
                {
                    runsMissing += i == 0 || inC.count(gotB.seq[i - 1]) ? 1 : 0;
                    missing.push_back(gotB.seq[i]);
                    const auto number = numberOf.find(gotB.seq[i]);
                    if (number == numberOf.end() || !passedC.count(number->second))
                        unexcused.push_back(gotB.seq[i]);
                }
            EXPECT_TRUE(unexcused.empty()) << "C lacks B's" << ranges(unexcused) << ", numbers it did not pass"
                                           << silence;
        }

        // Requests within the retry limits, logs within bounds.
        size_t most[3] = {};
        const std::string* logs[3] = {&aLog, &bLog, &cLog};
        for (int i = 0; i < 3; ++i)
        {
            for (const std::string& what : {"Request topic [" + topic + "] recovery.",
                                           "Send TAIL_LOST_RECOVERY_RQS for topic [" + topic + "]"})
                most[i] = std::max(most[i], maxRequestsPerNumber(*logs[i], what));
            // At one number: the first request, its last attempt, one more
            // of a publisher heard again, and MSL_RESEND_THOLD (2) + 1
            // restarts after stalls.
            EXPECT_LE(most[i], 6u) << "requests for one number by instance " << i;
            EXPECT_LT(logs[i]->size(), 4u << 20) << "instance " << i;
        }

        std::printf("run %u (seeds %llu+inst): A delivered %zu, B holds %zu (numbered on from %lu), C holds %zu, "
                    "C's gap reports %zu (%zu runs missing), failover commands %d (B %s at %.1f s), max requests per "
                    "number A %zu B %zu C %zu, %.1f s\n",
                    run, static_cast<unsigned long long>(seeds), old.seq.size(), gotB.seq.size(), numberedFrom,
                    gotC.seq.size(), gaps, runsMissing, commands, state.c_str(), switchedAt, most[0], most[1], most[2],
                    seconds());
    }
    removePlan(plan);
}

// Active A and standbys B and C. A is stopped (SIGSTOP) with client
// messages it has not read, and B is switched by the failover command; A's
// own health check does not end it. Once C has B's first records A goes on
// as an active that was stalled does: it replicates those messages and
// sends heartbeats on its replication topic. B stays active and numbers on;
// C holds exactly what B holds (A's records up to the switch, then every
// record of B's), each once, in order, and none of A's late ones.
TEST(FailoverProcessTest, OldActiveStalledAndHeardAgainLeavesTheNewActiveInPlace)
{
    static std::atomic<unsigned> runs{0};
    const unsigned run = runs++;
    const Plan plan = makePlan();
    const std::string app = "V" + base36(static_cast<unsigned long>(::getpid()) % 1679616) + base36(run % 1296);
    const uint16_t portB = freePort(SOCK_STREAM);
    const uint16_t portC = freePort(SOCK_STREAM);
    // B's client numbers its messages from here on.
    constexpr long OWN = 1000000;
    // The replication topic on the replication groups, as a deployment runs it.
    const std::vector<std::string> pair = {"--addr", "127.0.0.1"};
    {
        auto a = std::make_unique<Instance>(plan.dir, "a", app, 0, 0, plan.config + "RP_TM_MULTIPLIER INT32 0\n",
                                            plan.port, plan.repl, pair);
        Instance b(plan.dir, "b", app, 1, 1, plan.config, portB, plan.repl, pair);
        Instance c(plan.dir, "c", app, 2, 1, plan.config, portC, plan.repl, pair);
        ASSERT_TRUE(a->waitState("ACTIVE")) << a->state();
        ASSERT_TRUE(b.waitState("STANDBY")) << b.state();
        ASSERT_TRUE(c.waitState("STANDBY")) << c.state();

        // A stream through A, both standbys subscribed before it; all of it
        // with both when A stops.
        FeedClient toA;
        ASSERT_TRUE(toA.connect(plan.port, 30s));
        ASSERT_TRUE(toA.send(1));
        ASSERT_TRUE(processtest::waitFor(
            [&] { return holds(received(b.out()), 1) && holds(received(c.out()), 1); }, 30s));
        long sent = 1;
        while (sent < 300)
        {
            ASSERT_TRUE(toA.send(++sent));
            if (sent % 20 == 0)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(processtest::waitFor(
            [&] { return holds(received(b.out()), sent) && holds(received(c.out()), sent); }, 30s));
        ASSERT_TRUE(a->freeze());
        const long aLateFirst = sent + 1;
        const long aLateLast = sent + 50;
        for (long n = aLateFirst; n <= aLateLast; ++n)
            ASSERT_TRUE(toA.send(n));

        int commands = 0;
        const std::string state = failOver(b, commands);
        ASSERT_EQ(state, "ACTIVE") << "after " << commands << " failover commands";
        FeedClient toB;
        ASSERT_TRUE(toB.connect(portB, 30s)) << "B does not serve FEED";
        long own = OWN;
        while (own < OWN + 20)
            ASSERT_TRUE(toB.send(++own));
        ASSERT_TRUE(processtest::waitFor([&] { return holds(received(c.out()), own); }, 30s))
            << "C did not take B's first records";

        // A goes on, and its replication topic is heard again.
        const size_t colon = plan.repl.find(':');
        const int repl = joinedSocket(plan.repl.substr(0, colon),
                                      static_cast<uint16_t>(std::stoi(plan.repl.substr(colon + 1))));
        a->resume();
        const bool aHeard = processtest::waitFor(
            [&] {
                char buf[2048];
                ssize_t n = 0;
                while ((n = ::recv(repl, buf, sizeof buf, MSG_DONTWAIT)) >= 72)
                {
                    uint32_t cmd = 0;
                    int32_t inst = -1;
                    std::memcpy(&cmd, buf, 4);
                    std::memcpy(&inst, buf + 22, 4);
                    if (inst == 0 && (cmd == 13 || cmd == 15 || cmd == 21))
                        return true;
                }
                return false;
            },
            30s);
        ::close(repl);
        EXPECT_TRUE(aHeard) << "nothing of A's on the replication topic once it went on";
        while (own < OWN + 200)
        {
            ASSERT_TRUE(toB.send(++own));
            if (own % 20 == 0)
                std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(processtest::waitFor(
            [&] { return holds(received(b.out()), own) && holds(received(c.out()), own); }, 30s))
            << "B's last record did not reach both applications";

        EXPECT_EQ(b.waitExit(0ms), -1) << "B ended";
        EXPECT_EQ(b.state(), "ACTIVE");
        const Got gotB = received(b.out());
        const Got gotC = received(c.out());
        EXPECT_EQ(b.log().find("Need to terminate this application instance"), std::string::npos);
        // Both in order, each once, and the same records: the same sequence.
        std::vector<long> bBackwards, backwards, lacked, extra, late;
        for (size_t i = 1; i < gotB.seq.size(); ++i)
            if (gotB.seq[i] <= gotB.seq[i - 1])
                bBackwards.push_back(gotB.seq[i]);
        for (size_t i = 1; i < gotC.seq.size(); ++i)
            if (gotC.seq[i] <= gotC.seq[i - 1])
                backwards.push_back(gotC.seq[i]);
        const std::set<long> inB(gotB.seq.begin(), gotB.seq.end());
        const std::set<long> inC(gotC.seq.begin(), gotC.seq.end());
        for (long n : inB)
            if (!inC.count(n))
                lacked.push_back(n);
        for (long n : inC)
            if (!inB.count(n))
                extra.push_back(n);
        for (long n = aLateFirst; n <= aLateLast; ++n)
            if (inB.count(n) || inC.count(n))
                late.push_back(n);
        std::vector<long> bLacks;
        for (long n = OWN + 1; n <= own; ++n)
            if (!inB.count(n))
                bLacks.push_back(n);
        EXPECT_TRUE(bBackwards.empty()) << "B's records not after the one before:" << ranges(bBackwards);
        EXPECT_TRUE(backwards.empty()) << "C's records not after the one before:" << ranges(backwards);
        EXPECT_TRUE(lacked.empty()) << "C lacks B's" << ranges(lacked);
        EXPECT_TRUE(extra.empty()) << "C holds what B does not:" << ranges(extra);
        EXPECT_TRUE(late.empty()) << "A's late messages taken:" << ranges(late);
        EXPECT_TRUE(bLacks.empty()) << "B's application lacks" << ranges(bLacks);
        std::printf("run %u: A sent %ld before it stopped, B holds %zu, C holds %zu, failover commands %d, A heard "
                    "again %d\n",
                    run, sent, gotB.seq.size(), gotC.seq.size(), commands, aHeard ? 1 : 0);
        EXPECT_EQ(b.stop(), 0);
        EXPECT_EQ(c.stop(), 0);
    }
    removePlan(plan);
}
