// tesk_wdog in the test VM, over the board model (kboard): the timer's pace and GPIO 7, the
// counting device and status file, and what unloading leaves. init has loaded kboard and
// tesk_wdog and made /dev/teskwdog.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "kernel/tests/vmcheck.h"

using namespace vmcheck;

namespace {

constexpr unsigned long period = 125;  // jiffies

struct status {
    bool ok = false;
    long calls[5] = {};  // open, release, read, write, ioctl
    long timers = 0;
    unsigned long jiffies = 0, most = 0;
};

status read_status() {
    status s;
    const std::string text = read_text("/proc/teskwdog");
    const char *labels[] = {"open", "release", "read", "write", "ioctl"};
    int found = 0;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != "Tesk WatchDog Status: ") return s;
    while (std::getline(in, line)) {
        for (int i = 0; i < 5; ++i) {
            const std::string head = std::string("\t calls to ") + labels[i] + ": ";
            if (line.rfind(head, 0) == 0) s.calls[i] = std::stol(line.substr(head.size())), ++found;
        }
        if (std::sscanf(line.c_str(), "\t number of timers called: %ld", &s.timers) == 1) ++found;
        if (std::sscanf(line.c_str(), "\t current system jiffies: %lu", &s.jiffies) == 1) ++found;
        if (std::sscanf(line.c_str(), "\t most jiffies between calls: %lu", &s.most) == 1) ++found;
    }
    s.ok = found == 8;
    return s;
}

struct gpio_event {
    unsigned pin;
    int level;
    unsigned long when;
};

std::vector<gpio_event> gpio7() {
    std::vector<gpio_event> out;
    std::istringstream in(read_text("/sys/kernel/debug/kboard/gpio"));
    gpio_event e;
    while (in >> e.pin >> e.level >> e.when)
        if (e.pin == 7) out.push_back(e);
    return out;
}

void timer_and_gpio() {
    const status before = read_status();
    if (!VM_CHECK(before.ok, read_text("/proc/teskwdog"))) return;
    sleep_ms(2000);
    const status after = read_status();
    VM_CHECK(after.ok);
    // One run per 125 jiffies: as many as whole periods passed, give or take the one under way.
    const long runs = after.timers - before.timers;
    const long periods = static_cast<long>((after.jiffies - before.jiffies) / period);
    VM_CHECK(runs >= periods - 1 && runs <= periods + 1,
             std::to_string(runs) + " runs in " + std::to_string(after.jiffies - before.jiffies) +
                 " jiffies");
    VM_CHECK(runs >= 2, std::to_string(runs) + " runs in 2 s at HZ 250");
    // The timer runs on exact 125-tick steps; a run seen through jiffies may land a tick either
    // side of one.
    VM_CHECK(after.most >= period - 2, "longest gap " + std::to_string(after.most));

    // GPIO 7 goes high and low in turn, 125 jiffies apart: the median gap is 125 give or take
    // two (a timer rounded to the wheel's buckets would show 128). An emulated guest can run its timer late: give it up to fifteen more seconds
    // for eight changes.
    auto events = gpio7();
    for (int waited = 0; events.size() < 8 && waited < 15000; waited += 250) {
        sleep_ms(250);
        events = gpio7();
    }
    VM_CHECK(events.size() >= 8, std::to_string(events.size()) + " GPIO 7 changes");
    std::vector<unsigned long> gaps;
    for (size_t i = 0; i < events.size(); ++i) {
        VM_CHECK(events[i].level == (i % 2 == 0 ? 1 : 0), "change " + std::to_string(i));
        if (i == 0) continue;
        // Runs keep to their fixed schedule, so a late run is followed by a shorter gap: single
        // gaps vary on a loaded emulated guest, the median does not.
        const unsigned long gap = events[i].when - events[i - 1].when;
        VM_CHECK(gap > 0, "gap " + std::to_string(gap));
        gaps.push_back(gap);
    }
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        const unsigned long median = gaps[gaps.size() / 2];
        VM_CHECK(median >= period - 2 && median <= period + 2, "median gap " + std::to_string(median));
    }
}

void device_counts() {
    const status before = read_status();
    kmsg log;
    const int fd = open("/dev/teskwdog", O_RDWR);
    if (!VM_CHECK(fd >= 0, errno_text(errno))) return;
    char buf[16];
    VM_CHECK(read(fd, buf, sizeof buf) == 0, "a read is the end of the file");
    VM_CHECK(write(fd, "x", 1) == 1, "a write takes what it is given");
    VM_CHECK(ioctl(fd, 1, 0) == 0);
    close(fd);
    const status after = read_status();
    for (int i = 0; i < 5; ++i)
        VM_CHECK(after.calls[i] == before.calls[i] + 1, "call counter " + std::to_string(i));
    for (const char *text : {"tesk_wdog_open called", "tesk_wdog_read called",
                             "tesk_wdog_write called", "tesk_wdog_ioctl called",
                             "tesk_wdog_release called"})
        VM_CHECK(log.has(4, text), text);

    // A writer that keeps writing (echo x > /dev/teskwdog, cat of a large file) ends, and the
    // kernel log gets a bounded number of lines from it.
    log.mark();
    const int w = open("/dev/teskwdog", O_WRONLY);
    if (!VM_CHECK(w >= 0, errno_text(errno))) return;
    const std::string block(4096, 'x');
    long taken = 0;
    for (int i = 0; i < 2000; ++i) {
        const ssize_t n = write(w, block.data(), block.size());
        if (!VM_CHECK(n == static_cast<ssize_t>(block.size()), std::to_string(n))) break;
        taken += n;
    }
    close(w);
    VM_CHECK(taken == 2000L * 4096);
    long lines = 0;
    for (const auto &r : log.since_mark())
        if (r.text == "tesk_wdog_write called") ++lines;
    VM_CHECK(lines >= 1 && lines <= 20, std::to_string(lines) + " write lines for 2000 writes");
}

void unload() {
    kmsg log;
    const int err = unload_module("tesk_wdog");
    VM_CHECK(err == 0, errno_text(err));
    VM_CHECK(log.has(4, "In teskwdog_stop."));
    VM_CHECK(!exists("/proc/teskwdog"), "status file gone");
    VM_CHECK(char_major("teskwdog") < 0, "device gone");
    const auto before = gpio7();
    sleep_ms(1200);  // over two periods
    const auto after = gpio7();
    VM_CHECK(!before.empty() && after.size() == before.size(), "GPIO 7 no longer toggles");
}

}  // namespace

int main() {
    timer_and_gpio();
    device_counts();
    unload();
    return finish("tesk_wdog");
}
