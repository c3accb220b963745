// mcudrv in the test VM, over the board model (kboard): interrupts into the pending byte, the
// ioctls, a blocked read, a probe that fails on a held interrupt, load/unload rounds, a rebind
// with the device held open.
// init has loaded kboard and mcudrv and made /dev/mcudrv.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "kernel/mcudrv_ioctl.h"
#include "kernel/tests/vmcheck.h"

using namespace vmcheck;

namespace {

const std::string kboard = "/sys/kernel/debug/kboard/";

enum : unsigned { ENABLE_IRQ = MCUDRV_ENABLE_IRQ, DISABLE_IRQ = MCUDRV_DISABLE_IRQ,
                  GET_SR = MCUDRV_GET_SR_IOC, GET_IRQ_MASK = MCUDRV_GET_IRQ_MASK,
                  GPIO_SET = MCUDRV_GPIO_SET, GPIO_CLR = MCUDRV_GPIO_CLR,
                  GET_ER = MCUDRV_GET_ER };

void board(const std::string &action, int line) {
    const int err = write_text(kboard + action, std::to_string(line));
    VM_CHECK(err == 0, action + " " + std::to_string(line) + ": " + errno_text(err));
}

std::map<std::string, uint32_t> regs() {
    std::map<std::string, uint32_t> out;
    std::istringstream in(read_text(kboard + "regs"));
    std::string name, value;
    while (in >> name >> value) out[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    return out;
}

struct result {
    long value;
    int err;
};

result call(int fd, unsigned cmd, unsigned long arg) {
    errno = 0;
    const long rc = ioctl(fd, cmd, arg);
    return {rc, rc < 0 ? errno : 0};
}

void on_alarm(int) {}

// One read of one byte, given up by a signal after ms: the byte, or -errno.
int read_pending(int fd, int ms) {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the signal ends the read
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval t = {};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
    unsigned char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    const int err = errno;
    t = {};
    setitimer(ITIMER_REAL, &t, nullptr);
    if (n == 1) return byte;
    return n < 0 ? -err : -EIO;
}

std::string hex(long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

bool listed_in_interrupts(const std::string &name) {
    return read_text("/proc/interrupts").find(" " + name) != std::string::npos;
}

void pending_and_holdoff(int fd) {
    VM_CHECK(call(fd, GET_IRQ_MASK, 0).value == 0x78);
    VM_CHECK((call(fd, GET_ER, 0).value & 0x78) == 0x78, "lines start enabled");
    VM_CHECK((regs()["TR"] & 0x78) == 0 && (regs()["PR"] & 0x78) == 0,
             "probe makes the lines level-triggered and active low");

    // Lines 25 and 27 fire before a read: both bits, then nothing is left.
    board("assert", 25);
    board("deassert", 25);
    board("assert", 27);
    board("deassert", 27);
    VM_CHECK((call(fd, GET_ER, 0).value & 0x50) == 0, "each line disabled by its interrupt");
    int got = read_pending(fd, 2000);
    VM_CHECK(got == 0x50, hex(got));
    got = read_pending(fd, 300);
    VM_CHECK(got == -EINTR, "the byte is 0 after the read, so a read blocks until a signal: " +
                                std::to_string(got));

    // A count of 0 returns at once, pending or not.
    unsigned char byte = 0xff;
    VM_CHECK(read(fd, &byte, 0) == 0);

    // Enabling: at once when already enabled; a disabled, quiet line comes back.
    VM_CHECK(call(fd, ENABLE_IRQ, 26).value == 0);
    VM_CHECK(call(fd, ENABLE_IRQ, 25).value == 0 && (call(fd, GET_ER, 0).value & 0x40));
    VM_CHECK(call(fd, ENABLE_IRQ, 27).value == 0 && (call(fd, GET_ER, 0).value & 0x10));

    // Line 26 after line 25: exactly 0x20, and all four lines are off.
    board("assert", 25);
    board("assert", 26);
    const long er = call(fd, GET_ER, 0).value;
    VM_CHECK((er & 0x78) == 0, "ER after hold-off " + hex(er));
    got = read_pending(fd, 2000);
    VM_CHECK(got == 0x20, hex(got));
    board("deassert", 26);

    // Enabling a line that is still asserted fails (-1): it fires and is disabled again at
    // once; the status register shows it, and its interrupt is pending.
    const result r = call(fd, ENABLE_IRQ, 25);
    VM_CHECK(r.value == -1 && r.err == EPERM, std::to_string(r.value) + " " + errno_text(r.err));
    const result asserted_sr = call(fd, GET_SR, 0);
    VM_CHECK(asserted_sr.value >= 0 && (asserted_sr.value & 0x40), "SR shows the asserted line");
    got = read_pending(fd, 2000);
    VM_CHECK(got == 0x40, hex(got));
    board("deassert", 25);
    const result sr = call(fd, GET_SR, 0);
    VM_CHECK(sr.value >= 0 && (sr.value & 0x78) == 0,
             "SR acknowledged once the line is quiet: " + hex(sr.value));
    // Command 2 itself never reaches the driver here: the kernel answers it (FIGETBSZ).
    const result taken = call(fd, MCUDRV_GET_SR, 0);
    VM_CHECK(taken.value == -1 && taken.err == EFAULT, errno_text(taken.err));
    VM_CHECK(call(fd, ENABLE_IRQ, 25).value == 0);

    // Disabling: an enabled line goes off, a disabled one stays off.
    VM_CHECK(call(fd, DISABLE_IRQ, 25).value == 0 && !(call(fd, GET_ER, 0).value & 0x40));
    VM_CHECK(call(fd, DISABLE_IRQ, 25).value == 0);
    for (int line : {25, 26, 27, 28}) VM_CHECK(call(fd, ENABLE_IRQ, line).value == 0);
}

void errors_and_gpio(int fd) {
    kmsg log;
    const result bad = call(fd, 9, 0);
    VM_CHECK(bad.value == -1 && bad.err == EINVAL, errno_text(bad.err));
    VM_CHECK(log.has(3, "mcudrv ERROR: invalid ioctl 0x09"), "logged at level 3");

    struct { unsigned cmd; unsigned long arg; } refused[] = {
        {ENABLE_IRQ, 24}, {ENABLE_IRQ, 29}, {DISABLE_IRQ, 24}, {DISABLE_IRQ, 29},
        {GPIO_SET, 32}, {GPIO_CLR, 32}, {ENABLE_IRQ, ~0UL},
    };
    for (const auto &c : refused) {
        const result r = call(fd, c.cmd, c.arg);
        VM_CHECK(r.value == -1 && r.err == EINVAL,
                 "ioctl " + std::to_string(c.cmd) + " arg " + std::to_string(c.arg));
    }
    VM_CHECK((call(fd, GET_ER, 0).value & 0x78) == 0x78, "refused calls change nothing");

    VM_CHECK(call(fd, GPIO_SET, 3).value == 0);
    VM_CHECK(call(fd, GPIO_CLR, 3).value == 0);
    const std::string gpio = read_text(kboard + "gpio");
    const auto set = gpio.find("3 1 ");
    VM_CHECK(set != std::string::npos && gpio.find("3 0 ", set) != std::string::npos, gpio);
}

// One interrupt through a freshly made /dev/mcudrv: the driver serves the board again.
void serves(const char *when) {
    VM_CHECK(make_char_node("mcudrv"), std::string(when) + ": device number registered");
    const int fd = open("/dev/mcudrv", O_RDWR);
    if (!VM_CHECK(fd >= 0, when)) return;
    board("assert", 28);
    board("deassert", 28);
    const int got = read_pending(fd, 2000);
    VM_CHECK(got == 0x08, std::string(when) + ": " + hex(got));
    VM_CHECK(call(fd, ENABLE_IRQ, 28).value == 0);
    close(fd);
}

void gone(const char *when) {
    VM_CHECK(char_major("mcudrv") < 0, std::string(when) + ": no device number");
    VM_CHECK(!listed_in_interrupts("mcudrv"), std::string(when) + ": no interrupt");
    VM_CHECK((regs()["ER"] & 0x78) == 0, std::string(when) + ": lines off");
}

void held_interrupt_and_rounds() {
    int err = unload_module("mcudrv");
    VM_CHECK(err == 0, errno_text(err));
    gone("unloaded");

    // Line 27's interrupt taken by someone else: the probe fails and gives everything back.
    board("hold", 27);
    kmsg log;
    err = load_module("mcudrv");
    VM_CHECK(err == 0, "the driver registers even when its probe fails: " + errno_text(err));
    VM_CHECK(log.has_prefix(3, "mcudrv ERROR: failed to request IRQ "), "failure logged");
    VM_CHECK(log.has_prefix(1, "File->kern/agent/mcudrv, Line->"), "failure logged");
    VM_CHECK(char_major("mcudrv") < 0, "no device number after a failed probe");
    VM_CHECK(!listed_in_interrupts("mcudrv"), "no interrupt after a failed probe");
    board("release", 27);
    err = write_text("/sys/bus/platform/drivers/mcudrv/bind", "mcudrv");
    VM_CHECK(err == 0, "bind: " + errno_text(err));
    serves("rebound");

    for (int round = 1; round <= 3; ++round) {
        const std::string when = "round " + std::to_string(round);
        err = unload_module("mcudrv");
        VM_CHECK(err == 0, when + " unload: " + errno_text(err));
        gone(when.c_str());
        err = load_module("mcudrv");
        VM_CHECK(err == 0, when + " load: " + errno_text(err));
        serves(when.c_str());
    }
}

// /dev/mcudrv held open across an unbind and a bind: the new probe gets its own device; closing
// the old file and unloading leave no kernel warning (a cdev re-initialised under an open file
// underflows its reference count on the way out).
void rebind_in_use() {
    kmsg log;
    const int held = open("/dev/mcudrv", O_RDWR);
    if (!VM_CHECK(held >= 0, "open before the unbind: " + errno_text(errno))) return;
    int err = write_text("/sys/bus/platform/drivers/mcudrv/unbind", "mcudrv");
    VM_CHECK(err == 0, "unbind: " + errno_text(err));
    err = write_text("/sys/bus/platform/drivers/mcudrv/bind", "mcudrv");
    VM_CHECK(err == 0, "bind: " + errno_text(err));
    serves("bound again with the old file open");
    close(held);
    err = unload_module("mcudrv");
    VM_CHECK(err == 0, "unload after the rebind: " + errno_text(err));
    gone("unloaded after the rebind");
    for (const auto &r : log.since_mark()) {
        for (const char *bad : {"WARNING", "refcount_t", "BUG", "Call Trace"})
            VM_CHECK(r.text.find(bad) == std::string::npos, r.text);
    }
}

}  // namespace

int main() {
    const int fd = open("/dev/mcudrv", O_RDWR);
    if (!VM_CHECK(fd >= 0, "open /dev/mcudrv: " + errno_text(errno))) return finish("mcudrv");
    pending_and_holdoff(fd);
    errors_and_gpio(fd);
    close(fd);
    held_interrupt_and_rounds();
    rebind_in_use();
    return finish("mcudrv");
}
