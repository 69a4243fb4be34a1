// Server discovery on a private test network: the test process gets a
// network namespace of its own with a bridge in it, and every simulated
// gateway is a host of its own, in a namespace of its own, joined to the
// bridge by a veth pair.  The broadcast never leaves these namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "loopback.h"
#include "gatewaysim/discovery.h"

namespace {

using gatewaysim::DiscoveryAnswer;
using gatewaysim::DiscoveryQuery;
using Clock = std::chrono::steady_clock;

constexpr const char *kBridge = "lrtest0";
constexpr const char *kOwnAddress = "10.77.0.1";
constexpr uint32_t kOwnAddressWord = 0x0A4D0001;  // 10.77.0.1

// Runs a shell command with a plain fork (std::system's spawn confuses
// AddressSanitizer's view of the stack).  The child starts in the calling
// thread's network namespace.
int shell(const std::string &command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run(const std::string &command) {
    int rc = shell(command);
    if (rc != 0) ADD_FAILURE() << "failed (" << rc << "): " << command;
    return rc == 0;
}

// Moves the calling thread into a fresh network namespace with its loopback
// up.  Threads and processes started from it afterwards stay there too.
bool enterNewNetwork() {
    return unshare(CLONE_NEWNET) == 0 && support::loopbackUp();
}

// The i-th further address of a host with many.
std::string extraAddress(int i) {
    return "10.77." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// One simulated gateway on a host of its own.  Its thread enters a new
// network namespace; the test moves the host's end of a veth pair into it;
// the thread gives it the host's address and starts the gateway there, so
// every socket and thread of the gateway lives in that namespace.
class Host {
public:
    // `extraAddresses` more addresses (10.77.1.0 on) are added to the host.
    Host(int index, DiscoveryAnswer answer, int extraAddresses = 0)
        : index_(index), extraAddresses_(extraAddresses) {
        address_ = "10.77.0." + std::to_string(10 + index);
        std::string outer = "lrh" + std::to_string(index), inner = innerName();
        if (!run("ip link add " + outer + " type veth peer name " + inner) ||
            !run("ip link set " + outer + " master " + kBridge + " up"))
            return;
        thread_ = std::thread([this, answer] { live(answer); });
        pid_t tid = 0;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return phase_ != Starting; });
            if (phase_ == Failed) return;
            tid = tid_;
        }
        bool moved = run("ip link set " + inner + " netns " + std::to_string(tid));
        advance(moved ? Moved : Failed);
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return phase_ == Ready || phase_ == Failed; });
    }
    ~Host() {
        advance(Stopping);
        if (thread_.joinable()) thread_.join();
    }
    bool ready() {
        std::lock_guard<std::mutex> lock(m_);
        return phase_ == Ready;
    }
    gatewaysim::Gateway &gw() { return *gw_; }
    const std::string &address() const { return address_; }

private:
    enum Phase { Starting, InNamespace, Moved, Ready, Failed, Stopping };

    std::string innerName() const { return "lrg" + std::to_string(index_); }

    void advance(Phase p) {
        std::lock_guard<std::mutex> lock(m_);
        if (phase_ != Failed || p == Stopping) phase_ = p;
        cv_.notify_all();
    }
    Phase waitPast(Phase p) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return phase_ > p; });
        return phase_;
    }

    void live(DiscoveryAnswer answer) {
        if (!enterNewNetwork()) {
            advance(Failed);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            tid_ = pid_t(syscall(SYS_gettid));
        }
        advance(InNamespace);
        if (waitPast(InNamespace) != Moved) return;
        std::string inner = innerName();
        bool ok = run("ip addr add " + address_ + "/16 dev " + inner) &&
                  run("ip link set " + inner + " up") && addExtraAddresses(inner);
        if (ok) {
            gatewaysim::Options options;
            options.address = address_;
            gw_ = std::make_unique<gatewaysim::Gateway>(options);
            ok = gw_->start() && gatewaysim::serveDiscovery(*gw_);
            if (ok) gatewaysim::setDiscoveryAnswer(*gw_, answer);
        }
        advance(ok ? Ready : Failed);
        waitPast(Failed);  // until Stopping
        if (gw_) {
            gatewaysim::stopDiscovery(*gw_);
            gw_->stop();
            gw_.reset();
        }
    }

    bool addExtraAddresses(const std::string &dev) {
        if (extraAddresses_ == 0) return true;
        std::string commands;
        for (int i = 0; i < extraAddresses_; ++i)
            commands += "address add " + extraAddress(i) + "/16 dev " + dev + "\n";
        return run("printf '" + commands + "' | ip -batch -");
    }

    int index_;
    int extraAddresses_;
    std::string address_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    Phase phase_ = Starting;
    pid_t tid_ = 0;
    std::unique_ptr<gatewaysim::Gateway> gw_;
};

DiscoveryAnswer answer(DiscoveryAnswer::Kind kind, int delayMs = 0) {
    DiscoveryAnswer a;
    a.kind = kind;
    a.delayMs = delayMs;
    return a;
}

// An 80-character buffer of blanks, as the program hands it over.
struct TextBuffer {
    char text[81];
    TextBuffer() {
        std::memset(text, ' ', 80);
        text[80] = '\0';
    }
    std::string str() const { return text; }  // up to the first NUL
    bool untouched() const { return std::string(text, 80) == std::string(80, ' '); }
};

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A namespace of the test's own, whatever the launcher did, so that
        // nothing broadcast here can reach a real network.
        ASSERT_TRUE(enterNewNetwork());
        ownNetwork = true;
        ASSERT_TRUE(run(std::string("ip link add ") + kBridge + " type bridge"));
        ASSERT_TRUE(run(std::string("ip addr add ") + kOwnAddress + "/16 dev " + kBridge));
        ASSERT_TRUE(run(std::string("ip link set ") + kBridge + " up"));
        // The limited broadcast goes out on the bridge, and nowhere else.
        ASSERT_TRUE(run(std::string("ip route add 255.255.255.255/32 dev ") + kBridge));
    }
    void TearDown() override {
        lanrpc_disconnectEth488();
        hosts.clear();
        // Outside a namespace of our own the bridge is not ours to remove.
        if (ownNetwork) run(std::string("ip link del ") + kBridge);
    }

    Host &addHost(DiscoveryAnswer a = {}, int extraAddresses = 0) {
        hosts.push_back(std::make_unique<Host>(int(hosts.size()), a, extraAddresses));
        EXPECT_TRUE(hosts.back()->ready());
        return *hosts.back();
    }

    std::vector<std::unique_ptr<Host>> hosts;
    bool ownNetwork = false;
};

TEST_F(DiscoveryTest, IndexesOtherThanZeroBeforeAnySearchAreRefused) {
    for (int index : {-1, 1, 2, 255, 256}) {
        TextBuffer buf;
        EXPECT_EQ(lanrpc_findVXIserver(index, buf.text), -1) << index;
        EXPECT_TRUE(buf.untouched()) << index;
    }
}

TEST_F(DiscoveryTest, NobodyAnsweringTakesEightSendsAndAboutOnePointTwoSeconds) {
    Host &silent = addHost(answer(DiscoveryAnswer::Silent));
    ASSERT_TRUE(silent.ready());
    TextBuffer buf;
    auto start = Clock::now();
    EXPECT_EQ(lanrpc_findVXIserver(0, buf.text), 0);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 1.2);
    EXPECT_LT(seconds, 1.6);
    EXPECT_TRUE(buf.untouched());
    EXPECT_EQ(lanrpc_findVXIserver(1, buf.text), -1);
    EXPECT_EQ(lanrpc_findVXIserver(-1, buf.text), -1);
    auto queries = gatewaysim::discoveryQueries(silent.gw());
    ASSERT_EQ(queries.size(), 8u);
    for (auto &q : queries) EXPECT_EQ(q.from, kOwnAddressWord);
}

TEST_F(DiscoveryTest, RequestIsTheCoreGetPortCallAndLeavesTheCounterAlone) {
    Host &host = addHost(answer(DiscoveryAnswer::Silent));
    ASSERT_TRUE(host.ready());
    // A connection moves the transaction counter away from its start.
    ASSERT_EQ(lanrpc_initEth488(host.address().c_str()), 1);
    char name[33] = {};
    ASSERT_EQ(lanrpc_interface_name(0, name), 0);
    uint32_t before = support::calls(host.gw(), gatewaysim::kConfigProgram, 1).back().xid();
    ASSERT_GT(before, 0u);

    TextBuffer buf;
    ASSERT_EQ(lanrpc_findVXIserver(0, buf.text), 0);
    auto queries = gatewaysim::discoveryQueries(host.gw());
    ASSERT_EQ(queries.size(), 8u);
    const uint32_t expected[] = {before + 1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, 395183, 1, 6, 0};
    for (auto &q : queries) {
        ASSERT_EQ(q.bytes.size(), 56u);
        support::Wire w{q.bytes};
        for (size_t i = 0; i < 14; ++i) EXPECT_EQ(w.word(i * 4), expected[i]) << "word " << i;
    }
    // The next call goes out with the transaction id the search used.
    ASSERT_EQ(lanrpc_interface_name(0, name), 0);
    EXPECT_EQ(support::calls(host.gw(), gatewaysim::kConfigProgram, 1).back().xid(), before + 1);
}

TEST_F(DiscoveryTest, ServersAreListedOnceInTheOrderTheyFirstAnswered) {
    Host &slow = addHost(answer(DiscoveryAnswer::Port, 60));
    DiscoveryAnswer repeating = answer(DiscoveryAnswer::Port, 0);
    repeating.copies = 3;
    Host &fast = addHost(repeating);
    addHost(answer(DiscoveryAnswer::PortZero));
    // One byte short of the port word, whose bytes that do arrive are not
    // all zero: only its length tells it apart from an answer.
    Host &cut = addHost(answer(DiscoveryAnswer::Short));
    DiscoveryAnswer lateAnswer = answer(DiscoveryAnswer::Port);
    lateAnswer.skipFirst = 3;
    Host &late = addHost(lateAnswer);
    for (auto &h : hosts) ASSERT_TRUE(h->ready());
    ASSERT_GE(cut.gw().registeredPort(gatewaysim::kCoreProgram), 256);

    TextBuffer buf;
    ASSERT_EQ(lanrpc_findVXIserver(0, buf.text), 3);
    EXPECT_EQ(buf.str(), fast.address());
    // The dotted text and its NUL; the caller's blanks after it stay.
    EXPECT_EQ(buf.text[fast.address().size() + 1], ' ');
    // Every host was asked in every pass, and the listed ones answered each time.
    EXPECT_EQ(gatewaysim::discoveryQueries(slow.gw()).size(), 8u);

    struct Fetch {
        int index;
        int32_t result;
        std::string text;
    } fetches[] = {{1, 3, slow.address()}, {2, 3, late.address()}, {3, -1, ""},
                   {-1, -1, ""},           {256, -1, ""}};
    for (auto &f : fetches) {
        TextBuffer b;
        EXPECT_EQ(lanrpc_findVXIserver(f.index, b.text), f.result) << f.index;
        if (f.result < 0)
            EXPECT_TRUE(b.untouched()) << f.index;
        else
            EXPECT_EQ(b.str(), f.text) << f.index;
    }

    // A new search clears the table and numbers the servers anew.
    gatewaysim::setDiscoveryAnswer(slow.gw(), answer(DiscoveryAnswer::Port, 0));
    gatewaysim::setDiscoveryAnswer(fast.gw(), answer(DiscoveryAnswer::Port, 60));
    gatewaysim::setDiscoveryAnswer(late.gw(), answer(DiscoveryAnswer::Silent));
    TextBuffer again;
    ASSERT_EQ(lanrpc_findVXIserver(0, again.text), 2);
    EXPECT_EQ(again.str(), slow.address());
    TextBuffer second;
    EXPECT_EQ(lanrpc_findVXIserver(1, second.text), 2);
    EXPECT_EQ(second.str(), fast.address());
    EXPECT_EQ(lanrpc_findVXIserver(2, second.text), -1);
}

TEST_F(DiscoveryTest, EachLocalAddressSendsItsOwnRequestAndAnswersAreNotDoubled) {
    ASSERT_TRUE(run(std::string("ip addr add 10.77.0.2/16 dev ") + kBridge));
    Host &answering = addHost(answer(DiscoveryAnswer::Port));
    Host &silent = addHost(answer(DiscoveryAnswer::Silent));
    ASSERT_TRUE(answering.ready() && silent.ready());
    TextBuffer buf;
    auto start = Clock::now();
    EXPECT_EQ(lanrpc_findVXIserver(0, buf.text), 1);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(buf.str(), answering.address());
    EXPECT_EQ(gatewaysim::discoveryQueries(silent.gw()).size(), 16u);
    EXPECT_GE(seconds, 2.4);
    EXPECT_LT(seconds, 3.0);
}

// Only the reply header and the port word are read of an answer; a longer
// one counts as much as an exact one.
TEST_F(DiscoveryTest, ALongerAnswerIsReadByItsFirst28Bytes) {
    DiscoveryAnswer padded = answer(DiscoveryAnswer::Port);
    padded.padTo = 200;
    Host &host = addHost(padded);
    ASSERT_TRUE(host.ready());
    TextBuffer buf;
    EXPECT_EQ(lanrpc_findVXIserver(0, buf.text), 1);
    EXPECT_EQ(buf.str(), host.address());
}

// One host answering from 300 addresses looks like 300 servers: the table
// takes 256, and once it is full no further pass begins.
TEST_F(DiscoveryTest, TheTableHoldsAtMost256Servers) {
    DiscoveryAnswer many = answer(DiscoveryAnswer::Port);
    for (int i = 0; i < 300; ++i) many.alsoFrom.push_back(ntohl(inet_addr(extraAddress(i).c_str())));
    Host &host = addHost(many, 300);
    ASSERT_TRUE(host.ready());
    TextBuffer buf;
    ASSERT_EQ(lanrpc_findVXIserver(0, buf.text), 256);
    EXPECT_LT(gatewaysim::discoveryQueries(host.gw()).size(), 8u);
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        TextBuffer b;
        ASSERT_EQ(lanrpc_findVXIserver(i, b.text), 256);
        seen.insert(b.str());
    }
    EXPECT_EQ(seen.size(), 256u);
    TextBuffer past;
    EXPECT_EQ(lanrpc_findVXIserver(256, past.text), -1);
    EXPECT_TRUE(past.untouched());
}

TEST_F(DiscoveryTest, SearchThatCannotRunReturnsMinusOneAndKeepsTheOldCount) {
    addHost(answer(DiscoveryAnswer::Port));
    addHost(answer(DiscoveryAnswer::Port, 40));
    for (auto &h : hosts) ASSERT_TRUE(h->ready());
    TextBuffer buf;
    ASSERT_EQ(lanrpc_findVXIserver(0, buf.text), 2);

    // With every file descriptor taken, neither the addresses nor a socket
    // can be had.
    TextBuffer failed, fetched;
    int32_t result, fetch;
    {
        support::DescriptorsTaken taken;
        result = lanrpc_findVXIserver(0, failed.text);
        fetch = lanrpc_findVXIserver(1, fetched.text);
    }

    EXPECT_EQ(result, -1);
    EXPECT_TRUE(failed.untouched());
    // The table was cleared before the search gave up; the count stands.
    EXPECT_EQ(fetch, 2);
    EXPECT_EQ(fetched.str(), "");
}

}  // namespace
