// sim_qflood: a local user flooding a queue key, as anyone may (every key is 0666).
//
//   sim_qflood KEY SECONDS [SIZE [TYPE]]
//
// Sends SIZE-byte messages (default 6) of SysV type TYPE (default 2) to KEY for SECONDS, each send
// waiting while the queue is full, so it keeps pace with the receiver. Exits 0, or 2 on bad
// arguments or when the queue cannot be had.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: sim_qflood KEY SECONDS [SIZE [TYPE]]\n");
        return 2;
    }
    const int key = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const size_t size = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 6;
    const long type = argc > 4 ? std::atol(argv[4]) : 2;
    if (key < 1 || type < 1 || size > 8192) return 2;
    // Asks for no permission: a daemon's key grants another user writing only, and a look-up
    // naming mode bits would be refused.
    int qid = msgget(key, 0);
    if (qid < 0 && errno == ENOENT) qid = msgget(key, IPC_CREAT | 0666);
    if (qid < 0) {
        std::perror("msgget");
        return 2;
    }
    struct {
        long mtype;
        char text[8192];
    } msg{};
    msg.mtype = type;
    std::memset(msg.text, 0x5a, size);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (msgsnd(qid, &msg, size, 0) == 0) ++sent;
    }
    std::printf("%lu\n", sent);
    return 0;
}
