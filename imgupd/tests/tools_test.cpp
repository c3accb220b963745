// How the firmware-update programs run their tools: signals passed on to the tool running.
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>

#include "imgupd/imgupd_tools.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t raise_at_fork = 0;

void pass_on(int sig) { imgupd_forward_signal(sig); }

// Runs in the installer just after the fork, before the tool's pid is known to it.
void in_parent_after_fork() {
    if (raise_at_fork != 0) {
        raise_at_fork = 0;
        raise(SIGINT);
    }
}

// A Ctrl-C that comes between the fork and the moment the tool's pid is recorded still reaches
// the tool: a sleep of 30 s ends at once.
TEST(Tools, ASignalDuringTheForkReachesTheTool) {
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
    ASSERT_EQ(pthread_atfork(nullptr, in_parent_after_fork, nullptr), 0);
    raise_at_fork = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(imgupd_run_tool("/bin/sleep", {"30"}), -1);  // ended by the signal
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(raise_at_fork, 0) << "the signal was raised";
    EXPECT_FALSE(kvx_test::syslog_grep("ended by signal 2").empty());
    signal(SIGINT, SIG_DFL);
}

}  // namespace
