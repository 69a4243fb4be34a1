// The interrupt channel end to end: registration on the core channel, the
// gateway's connection back, service requests reaching the callback on the
// library's own thread, and the ends of the channel.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "gatewaysim/interrupt.h"

// Shutting a socket down, as the library sees it.  A thread that sets
// shutdownLeavesReceivesWaiting gets what Windows gives: the socket stops
// sending, but a receive already waiting on it is not woken.
thread_local bool shutdownLeavesReceivesWaiting = false;

extern "C" int shutdown(int fd, int how) {
    using Real = int (*)(int, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shutdown"));
    if (shutdownLeavesReceivesWaiting) {
        if (how == SHUT_RD) return 0;
        how = SHUT_WR;
    }
    return real(fd, how);
}

// Accepting a connection, as the library sees it.  A connection to the
// port in acceptAbortsOnPort is taken and dropped, and the accept fails with
// ECONNABORTED, as for a peer that reset before it was accepted.
std::atomic<int> acceptAbortsOnPort{0};

extern "C" int accept4(int fd, sockaddr *address, socklen_t *length, int flags) {
    using Real = int (*)(int, sockaddr *, socklen_t *, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "accept4"));
    int s = real(fd, address, length, flags);
    int port = acceptAbortsOnPort.load();
    if (s < 0 || port == 0) return s;
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownLength) != 0 ||
        ntohs(own.sin_port) != port || !acceptAbortsOnPort.compare_exchange_strong(port, 0))
        return s;
    close(s);
    errno = ECONNABORTED;
    return -1;
}

namespace {

using gatewaysim::Bytes;
using gatewaysim::InterruptState;
using gatewaysim::SrqFault;
using support::calls;
using support::kHost;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr uint32_t kLoopback = 0x7F000001;

// What the callbacks were given, and on which thread.
struct Delivery {
    Bytes handle;
    int32_t count;
    std::thread::id thread;
};
std::mutex deliveriesMutex;
std::condition_variable deliveriesCv;
std::vector<Delivery> deliveries;
int otherCalls = 0;

void LANRPC_CALL onSrq(const uint8_t *handle, int32_t count) {
    std::lock_guard<std::mutex> lock(deliveriesMutex);
    deliveries.push_back({Bytes(handle, handle + (count > 0 ? count : 0)), count,
                          std::this_thread::get_id()});
    deliveriesCv.notify_all();
}
void LANRPC_CALL otherSrq(const uint8_t *, int32_t) {
    std::lock_guard<std::mutex> lock(deliveriesMutex);
    ++otherCalls;
}

// A callback that ends the channel from the library's own thread, and what
// the ending call returned there.
std::atomic<int32_t (*)()> endInCallback{nullptr};
std::vector<int32_t> endResults;
void LANRPC_CALL endingSrq(const uint8_t *, int32_t) {
    int32_t result = endInCallback.load()();
    std::lock_guard<std::mutex> lock(deliveriesMutex);
    endResults.push_back(result);
    deliveriesCv.notify_all();
}

// Waits until `n` service requests have reached onSrq; returns them.
std::vector<Delivery> waitDeliveries(size_t n, int ms = 2000) {
    std::unique_lock<std::mutex> lock(deliveriesMutex);
    deliveriesCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return deliveries.size() >= n; });
    return deliveries;
}

// Standard output diverted into a pipe, so a test can wait for a line that
// another thread writes.
class StdoutPipe {
public:
    StdoutPipe() {
        std::fflush(stdout);
        if (pipe(fds_) != 0) return;
        saved_ = dup(1);
        dup2(fds_[1], 1);
    }
    ~StdoutPipe() {
        std::fflush(stdout);
        if (saved_ != -1) {
            dup2(saved_, 1);
            close(saved_);
        }
        close(fds_[0]);
        close(fds_[1]);
    }
    // What arrives up to the first newline, waiting at most two seconds.
    std::string line() {
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buf[256];
            ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n > 0) text.append(buf, size_t(n));
        }
        return text;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// Runs a shell command with a plain fork (std::system's spawn confuses
// AddressSanitizer's view of the stack); its exit status, or -1.
int shell(const char *command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Bytes kHandle{0xDE, 0xAD, 0xBE, 0xEF};

class InterruptTest : public support::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        connectGateway();
        ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &link), 0);
        gw.clearLog();
        std::lock_guard<std::mutex> lock(deliveriesMutex);
        deliveries.clear();
        endResults.clear();
        otherCalls = 0;
    }
    template <class F>
    void script(F f) {
        std::lock_guard<std::mutex> lock(gw.mutex());
        f(gw.state<InterruptState>());
    }
    InterruptState::Registration lastRegistration() {
        std::lock_guard<std::mutex> lock(gw.mutex());
        auto &regs = gw.state<InterruptState>().registrations;
        return regs.empty() ? InterruptState::Registration{} : regs.back();
    }
    int32_t enable(const Bytes &handle, SrqCallback cb = onSrq) {
        return lanrpc_device_enable_srq(link, handle.data(), int32_t(handle.size()), cb);
    }

    int32_t link = -1;
};

TEST_F(InterruptTest, ServiceRequestReachesTheCallbackOnTheLibrarysThread) {
    ASSERT_EQ(enable(kHandle), 0);
    auto en = calls(gw, kCore, 20);
    ASSERT_EQ(en.size(), 1u);
    EXPECT_EQ(en[0].length(), 60u);  // declared 4 + 15
    EXPECT_EQ(en[0].sword(44), link);
    EXPECT_EQ(en[0].word(48), 1u);
    EXPECT_EQ(en[0].word(52), 4u);
    EXPECT_EQ(en[0].word(56), 0xDEADBEEFu);

    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    auto reg = calls(gw, kCore, 25);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].length(), 60u);
    EXPECT_EQ(reg[0].word(44), kLoopback);
    EXPECT_EQ(reg[0].word(48), lastRegistration().port);
    EXPECT_NE(reg[0].word(48), 0u);
    EXPECT_EQ(reg[0].word(52), 395185u);
    EXPECT_EQ(reg[0].word(56), 1u);
    EXPECT_EQ(reg[0].word(60), 0u);

    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    auto got = waitDeliveries(2);
    ASSERT_EQ(got.size(), 2u);
    for (auto &d : got) {
        EXPECT_EQ(d.handle, kHandle);
        EXPECT_EQ(d.count, 4);
        EXPECT_NE(d.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(got[0].thread, got[1].thread);

    ASSERT_EQ(lanrpc_destroy_intr_chan(), 0);
    auto destroy = calls(gw, kCore, 26);
    ASSERT_EQ(destroy.size(), 1u);
    ASSERT_EQ(destroy[0].size(), 64u);
    for (size_t at = 44; at < 64; at += 4) EXPECT_EQ(destroy[0].word(at), 0u);
    EXPECT_TRUE(gatewaysim::waitInterruptClosed(gw));
}

TEST_F(InterruptTest, SecondCreateIsRefusedAndDestroyWithoutChannelSendsNothing) {
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
    EXPECT_TRUE(support::allCalls(gw).empty());

    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    gw.clearLog();
    EXPECT_EQ(lanrpc_create_intr_chan(), 29);
    EXPECT_TRUE(support::allCalls(gw).empty());
    // The first channel still carries service requests.
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    EXPECT_EQ(waitDeliveries(1).size(), 1u);
}

// However the gateway's TCP stream cuts or joins the records, each service
// request reaches the callback once, whole, and never with more bytes than
// it carried.
TEST_F(InterruptTest, RecordsAreReadAsTheirMarksSay) {
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    struct Case {
        SrqFault fault;
        size_t deliveries;
    } cases[] = {{SrqFault::None, 1},
                 {SrqFault::Split, 1},
                 {SrqFault::Double, 2},
                 {SrqFault::BadHandleLength, 1},
                 {SrqFault::None, 1}};
    size_t total = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.fault));
        ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link), c.fault));
        total += c.deliveries;
        auto got = waitDeliveries(total);
        ASSERT_EQ(got.size(), total);
        for (size_t i = total - c.deliveries; i < total; ++i) {
            EXPECT_EQ(got[i].count, 4);
            EXPECT_EQ(got[i].handle, kHandle);
        }
    }
}

// A record with no room for a handle, or too long for the message buffer,
// ends the channel; a new one can follow.
TEST_F(InterruptTest, ARecordTooShortOrTooLongEndsTheChannel) {
    ASSERT_EQ(enable(kHandle), 0);
    struct Case {
        const char *what;
        Bytes handle;
        SrqFault fault;
    } cases[] = {{"header and length word only", kHandle, SrqFault::ShortRecord},
                 {"1200-byte handle", Bytes(1200, 0x11), SrqFault::None}};
    size_t delivered = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        ASSERT_TRUE(gatewaysim::sendServiceRequest(gw, c.handle, c.fault));
        ASSERT_TRUE(gatewaysim::waitInterruptClosed(gw));
        EXPECT_EQ(waitDeliveries(delivered + 1, 100).size(), delivered);
        // The library's side is gone: destroy has nothing to unregister.
        gw.clearLog();
        EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
        EXPECT_TRUE(support::allCalls(gw).empty());

        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
        EXPECT_EQ(waitDeliveries(++delivered).size(), delivered);
        EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
        ASSERT_TRUE(gatewaysim::waitInterruptClosed(gw));
    }
}

TEST_F(InterruptTest, GatewayEndingItsSideEndsTheChannel) {
    script([](InterruptState &st) { st.connectBack = InterruptState::CloseEarly; });
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    ASSERT_TRUE(gatewaysim::waitInterruptClosed(gw));
    script([](InterruptState &st) { st.connectBack = InterruptState::Connect; });
    EXPECT_EQ(lanrpc_create_intr_chan(), 0);
    EXPECT_EQ(calls(gw, kCore, 25).size(), 2u);
}

// Ending the channel from the caller's side wakes the thread that waits in
// its receive, and the socket is closed once: a descriptor opened right
// afterwards (which takes the same number) stays open.
TEST_F(InterruptTest, EndingWhileTheThreadWaitsClosesTheSocketOnce) {
    struct Case {
        const char *how;
        int32_t (*end)();
        size_t destroyCalls;
    } cases[] = {{"destroy", lanrpc_destroy_intr_chan, 1}, {"disconnect", lanrpc_disconnectEth488, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        if (coreSock == -1) connectGateway();
        gw.clearLog();
        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is in its receive
        EXPECT_EQ(c.end(), 0);
        std::vector<int> fresh;
        for (int i = 0; i < 4; ++i) fresh.push_back(socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_TRUE(gatewaysim::waitInterruptClosed(gw));
        EXPECT_EQ(calls(gw, kCore, 26).size(), c.destroyCalls);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int fd : fresh) {
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
            close(fd);
        }
    }
}

// Where a shutdown does not wake the thread's receive, destroy and
// disconnect still end the channel at once, whether the thread waits for a
// record or for the rest of one.
TEST_F(InterruptTest, EndingDoesNotWaitForTheGatewayWhereShutdownWakesNothing) {
    struct Case {
        const char *how;
        int32_t (*end)();
        size_t sentOfRecord;  // bytes of a 56-byte record the gateway sent
    } cases[] = {{"destroy, between records", lanrpc_destroy_intr_chan, 0},
                 {"destroy, inside a record", lanrpc_destroy_intr_chan, 30},
                 {"disconnect, between records", lanrpc_disconnectEth488, 0},
                 {"disconnect, inside a record", lanrpc_disconnectEth488, 30}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        if (coreSock == -1) {
            connectGateway();
            ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &link), 0);
        }
        ASSERT_EQ(enable(kHandle), 0);
        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        if (c.sentOfRecord) {
            Bytes record = support::words({0x80000034u});
            record.resize(c.sentOfRecord);
            std::lock_guard<std::mutex> lock(gw.mutex());
            int fd = gw.state<InterruptState>().connection;
            ASSERT_EQ(send(fd, record.data(), record.size(), MSG_NOSIGNAL),
                      ssize_t(record.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is waiting

        auto ended = std::async(std::launch::async, [&] {
            shutdownLeavesReceivesWaiting = true;
            return c.end();
        });
        bool prompt = ended.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        if (!prompt) {
            // Let the thread go by ending the gateway's side.
            std::lock_guard<std::mutex> lock(gw.mutex());
            auto &st = gw.state<InterruptState>();
            close(st.connection);
            st.connection = -1;
        }
        EXPECT_TRUE(prompt);
        EXPECT_EQ(ended.get(), 0);
        EXPECT_TRUE(waitDeliveries(1, 100).empty());
    }
}

// The callback may end the channel itself: its thread is let go, not
// waited for, and a new channel follows as after any other end.
TEST_F(InterruptTest, TheCallbackMayEndTheChannelItself) {
    struct Case {
        const char *how;
        int32_t (*end)();
        size_t destroyCalls;
    } cases[] = {{"destroy", lanrpc_destroy_intr_chan, 1}, {"disconnect", lanrpc_disconnectEth488, 0}};
    size_t ended = 0, delivered = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.how);
        endInCallback.store(c.end);
        ASSERT_EQ(enable(kHandle, endingSrq), 0);
        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        gw.clearLog();
        ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
        {
            std::unique_lock<std::mutex> lock(deliveriesMutex);
            ASSERT_TRUE(deliveriesCv.wait_for(lock, std::chrono::seconds(2),
                                              [&] { return endResults.size() > ended; }));
            EXPECT_EQ(endResults[ended++], 0);
        }
        EXPECT_TRUE(gatewaysim::waitInterruptClosed(gw));
        EXPECT_EQ(calls(gw, kCore, 26).size(), c.destroyCalls);

        if (coreSock == -1) {
            connectGateway();
            ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &link), 0);
        }
        ASSERT_EQ(enable(kHandle), 0);
        ASSERT_EQ(lanrpc_create_intr_chan(), 0);
        ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
        EXPECT_EQ(waitDeliveries(++delivered).size(), delivered);
        EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
    }
}

// The gateway refusing to unregister: its error word is the result, and the
// channel is ended all the same.
TEST_F(InterruptTest, DestroyRefusedByTheGatewayGivesItsErrorWord) {
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    gw.injectFault(kCore, gatewaysim::Fault::withResults(support::words({6})));
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 6);
    EXPECT_EQ(calls(gw, kCore, 26).size(), 1u);
    EXPECT_TRUE(gatewaysim::waitInterruptClosed(gw));
    gw.clearLog();
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
    EXPECT_TRUE(support::allCalls(gw).empty());
    EXPECT_EQ(lanrpc_create_intr_chan(), 0);
}

TEST_F(InterruptTest, EnableTakesHandlesUpToFortyBytes) {
    ASSERT_EQ(enable(kHandle), 0);
    Bytes longest(40, 0x5A), tooLong(41, 0x5A);
    gw.clearLog();
    EXPECT_EQ(enable(tooLong, otherSrq), 5);
    EXPECT_EQ(lanrpc_device_enable_srq(link, longest.data(), -1, otherSrq), 5);
    EXPECT_TRUE(support::allCalls(gw).empty());

    // The refused calls left the callback as it was.
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    EXPECT_EQ(waitDeliveries(1).size(), 1u);
    {
        std::lock_guard<std::mutex> lock(deliveriesMutex);
        EXPECT_EQ(otherCalls, 0);
    }

    ASSERT_EQ(enable(longest), 0);
    auto en = calls(gw, kCore, 20);
    ASSERT_EQ(en.size(), 1u);
    EXPECT_EQ(en[0].length(), 96u);  // declared 55: the handle and 4 zero bytes
    ASSERT_EQ(en[0].size(), 100u);
    EXPECT_EQ(en[0].word(52), 40u);
    EXPECT_EQ(Bytes(en[0].bytes.begin() + 56, en[0].bytes.begin() + 96), longest);
    EXPECT_EQ(en[0].word(96), 0u);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    auto got = waitDeliveries(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].handle, longest);
    EXPECT_EQ(got[1].count, 40);
}

TEST_F(InterruptTest, GatewaysErrorIsTheResultAndTheCallbackIsStoredAnyway) {
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    ASSERT_EQ(enable(kHandle), 0);
    // An unknown link: the gateway refuses, but the callback has been taken.
    EXPECT_EQ(lanrpc_device_enable_srq(link + 1000, kHandle.data(), 4, otherSrq), 4);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(deliveriesMutex);
            if (otherCalls == 1 || Clock::now() > deadline) {
                EXPECT_EQ(otherCalls, 1);
                EXPECT_TRUE(deliveries.empty());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(InterruptTest, DisablingClearsTheCallbackAndRequestsThenOnlyPrintAWarning) {
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    gw.clearLog();
    ASSERT_EQ(lanrpc_device_enable_srq(link, nullptr, 0, onSrq), 0);
    auto en = calls(gw, kCore, 20);
    ASSERT_EQ(en.size(), 1u);
    EXPECT_EQ(en[0].length(), 56u);  // declared 16
    EXPECT_EQ(en[0].sword(44), link);
    EXPECT_EQ(en[0].word(48), 0u);
    EXPECT_EQ(en[0].word(52), 1u);
    EXPECT_EQ(en[0].word(56), 0u);

    std::string out;
    {
        StdoutPipe pipe;
        ASSERT_TRUE(gatewaysim::sendServiceRequest(gw, kHandle));
        out = pipe.line();
    }
    EXPECT_EQ(out, "No callback function?!\n");
    // The channel stays open.
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    auto got = waitDeliveries(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, kHandle);
}

TEST_F(InterruptTest, GatewayThatNeverConnectsBackGivesUpAfterTenSeconds) {
    script([](InterruptState &st) { st.connectBack = InterruptState::Never; });
    auto start = Clock::now();
    EXPECT_EQ(lanrpc_create_intr_chan(), 10060);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 9.9);
    EXPECT_LT(seconds, 11.0);
    // The listener is closed, and there is no channel to destroy.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(lastRegistration().port);
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(s);
    gw.clearLog();
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
    EXPECT_TRUE(support::allCalls(gw).empty());
}

void onSignal(int) {}

// Connects to the interrupt listener from the gateway's address.
int connectToListener(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(kLoopback);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The wait for the gateway's connection goes on through a signal, and past a
// peer that reset before it could be accepted.
TEST_F(InterruptTest, TheWaitForTheGatewayOutlastsSignalsAndAbortedAccepts) {
    struct sigaction action {}, saved{};
    action.sa_handler = onSignal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    script([](InterruptState &st) { st.connectBack = InterruptState::Never; });
    ASSERT_EQ(enable(kHandle), 0);
    struct Case {
        const char *what;
        bool signal, abort;
    } cases[] = {{"a signal", true, false}, {"an aborted accept", false, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        script([](InterruptState &st) { st.registrations.clear(); });
        pthread_t waiter = pthread_self();
        int channel = -1;
        bool firstDropped = false;
        std::thread gateway([&] {
            auto deadline = Clock::now() + std::chrono::seconds(2);
            uint16_t port = 0;
            while (!(port = lastRegistration().port) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // create waits
            if (c.signal) {
                pthread_kill(waiter, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (c.abort) {
                acceptAbortsOnPort.store(port);
                int first = connectToListener(port);
                pollfd p{first, POLLIN, 0};
                uint8_t b;
                firstDropped = first != -1 && poll(&p, 1, 2000) == 1 && recv(first, &b, 1, 0) <= 0;
                if (first != -1) close(first);
            }
            channel = connectToListener(port);
        });
        int32_t result = lanrpc_create_intr_chan();
        gateway.join();
        acceptAbortsOnPort.store(0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(firstDropped, c.abort);
        EXPECT_NE(channel, -1);
        if (result != 0 || channel == -1) {
            if (channel != -1) close(channel);
            continue;
        }
        // The connection that came after is the channel.
        Bytes record = support::words({0x80000030u, 1, 0, 2, 395185, 1, 30, 0, 0, 0, 0, 4});
        record.insert(record.end(), kHandle.begin(), kHandle.end());
        EXPECT_EQ(send(channel, record.data(), record.size(), MSG_NOSIGNAL), ssize_t(record.size()));
        auto got = waitDeliveries(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].handle, kHandle);
        EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
        close(channel);
        std::lock_guard<std::mutex> lock(deliveriesMutex);
        deliveries.clear();
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

// Some other host connecting to the listener first is turned away; the
// gateway's own connection is the channel.
TEST_F(InterruptTest, OnlyTheGatewaysConnectionIsAccepted) {
    std::atomic<int> stranger{-1};
    gw.on(kCore, 25, [&](gatewaysim::Gateway &g, const gatewaysim::Call &call,
                         std::unique_lock<std::mutex> &lock) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000003);  // 127.0.0.3
        bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(call.arg(1)));
        to.sin_addr.s_addr = htonl(call.arg(0));
        connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        stranger.store(s);
        return gatewaysim::createIntrChan(g, call, lock);
    });
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    int s = stranger.load();
    ASSERT_NE(s, -1);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t b;
    EXPECT_EQ(recv(s, &b, 1, 0), 0);
    close(s);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    EXPECT_EQ(waitDeliveries(1).size(), 1u);
}

TEST_F(InterruptTest, FailedExchangesReportTheirTransportStatus) {
    // The gateway drops the core connection instead of answering destroy:
    // the status says so, and the channel is ended all the same.
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    gatewaysim::Fault drop;
    drop.kind = gatewaysim::Fault::CloseBefore;
    gw.injectFault(kCore, drop);
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 3);
    EXPECT_TRUE(gatewaysim::waitInterruptClosed(gw));

    // Without a core channel every registration fails to go out.
    lanrpc_disconnectEth488();
    ASSERT_EQ(lanrpc_initConfig(kHost), 1);
    EXPECT_EQ(lanrpc_create_intr_chan(), 3);
    EXPECT_EQ(enable(kHandle), 3);
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
}

TEST_F(InterruptTest, NoListenerIsAnIoError) {
    // With every file descriptor taken no listener can be opened.
    int32_t result;
    {
        support::DescriptorsTaken taken;
        result = lanrpc_create_intr_chan();
    }
    EXPECT_EQ(result, 17);
    EXPECT_TRUE(support::allCalls(gw).empty());
    EXPECT_EQ(lanrpc_create_intr_chan(), 0);
}

// A fixture whose host has a second local address, 127.0.0.2, after
// 127.0.0.1: registrations are tried address by address.
class InterruptTwoAddressTest : public InterruptTest {
protected:
    void SetUp() override {
        // A namespace of the test's own, so the address is added nowhere else.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo"), 0);
        InterruptTest::SetUp();
    }
};

TEST_F(InterruptTwoAddressTest, NoLocalAddressInUseIsRefusedWithMinusOne) {
    // With its only interface down the host has no address to register.
    ASSERT_EQ(shell("ip link set lo down"), 0);
    int32_t result = lanrpc_create_intr_chan();
    ASSERT_EQ(shell("ip link set lo up"), 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(calls(gw, kCore, 25).empty());
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
}

TEST_F(InterruptTwoAddressTest, ARefusedAddressIsFollowedByTheNext) {
    script([](InterruptState &st) { st.refused = {{kLoopback, 21}}; });
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    auto reg = calls(gw, kCore, 25);
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg[0].word(44), kLoopback);
    EXPECT_EQ(reg[1].word(44), kLoopback + 1);
    EXPECT_EQ(reg[0].word(48), reg[1].word(48));
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    EXPECT_EQ(waitDeliveries(1).size(), 1u);
}

TEST_F(InterruptTwoAddressTest, EveryAddressRefusedGivesTheLastRefusal) {
    script([](InterruptState &st) { st.refused = {{kLoopback, 21}, {kLoopback + 1, 6}}; });
    EXPECT_EQ(lanrpc_create_intr_chan(), 6);
    auto reg = calls(gw, kCore, 25);
    ASSERT_EQ(reg.size(), 2u);
    // No channel: destroy has nothing to do, and the listener is gone.
    gw.clearLog();
    EXPECT_EQ(lanrpc_destroy_intr_chan(), 0);
    EXPECT_TRUE(support::allCalls(gw).empty());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(reg[1].word(48)));
    sa.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(s);
}

// A host with a LAN address besides its loopback ones, and an interface
// that is down: the local addresses are the LAN one alone.
class InterruptLanAddressTest : public InterruptTest {
protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(shell("ip link set lo up && ip addr add 127.0.0.2/8 dev lo && "
                        "ip link add lrlan0 type bridge && ip addr add 10.77.0.1/16 dev lrlan0 && "
                        "ip link set lrlan0 up && "
                        "ip link add lrdown0 type bridge && ip addr add 10.78.0.1/16 dev lrdown0"),
                  0);
        InterruptTest::SetUp();
    }
};

TEST_F(InterruptLanAddressTest, TheLanAddressIsRegisteredAndLoopbackLeftOut) {
    constexpr uint32_t kLan = 0x0A4D0001;  // 10.77.0.1
    // Refused, it is the only one tried.
    script([&](InterruptState &st) { st.refused = {{kLan, 21}}; });
    EXPECT_EQ(lanrpc_create_intr_chan(), 21);
    auto reg = calls(gw, kCore, 25);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].word(44), kLan);

    // Accepted, it carries the channel.
    script([](InterruptState &st) { st.refused.clear(); });
    gw.clearLog();
    ASSERT_EQ(enable(kHandle), 0);
    ASSERT_EQ(lanrpc_create_intr_chan(), 0);
    reg = calls(gw, kCore, 25);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].word(44), kLan);
    ASSERT_TRUE(gatewaysim::assertSrq(gw, uint32_t(link)));
    EXPECT_EQ(waitDeliveries(1).size(), 1u);
}

}  // namespace
