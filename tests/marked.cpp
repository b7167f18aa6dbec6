// marked: the processes known by a mark in their environment, NAME=VALUE,
// which every process started after the mark was exported inherits. Each
// is held from the moment it is found by a descriptor of its /proc
// directory, through which its mark is read and every signal is sent
// (pidfd_send_signal): a process that ends, and whose pid another process
// then takes, is never read or signalled in its place.
//   marked list NAME VALUE           "PID: COMMAND LINE", one a line
//   marked end NAME VALUE            SIGTERM and SIGCONT (so that a stopped
//       one sees it) to each, SIGKILL to each still there after half a
//       second, also to those that come meanwhile; returns once none is left
//   marked signal SIGNUM PID NAME VALUE   SIGNUM to PID, if it is so marked
// Exit 0 (for signal: the signal was sent), 1 (processes left after 10 s,
// or PID not so marked), 2 on a usage error. This process is never counted.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// The whole of a file in the process's /proc directory, or "" if it is gone.
static std::string proc_file(int dir, const char *name)
{
    std::string text;
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Whether the process of this directory carries the mark. A process that
// has ended (a zombie too) has no environment left, so it carries none.
static bool carries(int dir, const std::string &mark)
{
    std::string env = proc_file(dir, "environ");
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, end - at, mark) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Whether the process has ended: reaped (its directory is gone) or a zombie.
static bool ended(int dir)
{
    std::string stat = proc_file(dir, "stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
           stat[paren + 2] == 'X';
}

// Sends the signal through the descriptor; where the kernel has no
// pidfd_send_signal (before Linux 5.1), by pid, right after a new look
// through the descriptor, which fails once the process is gone.
static void send(int dir, pid_t pid, int sig, const std::string &mark)
{
    if (syscall(SYS_pidfd_send_signal, dir, sig, nullptr, 0) == 0 || errno != ENOSYS)
        return;
    if (carries(dir, mark))
        kill(pid, sig);
}

static int open_pid(pid_t pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", pid);
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Adds to `held` each process that carries the mark and is not held yet;
// returns how many it added.
static int gather(std::map<pid_t, int> &held, const std::string &mark, int sig_new, int sig_also)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    int added = 0;
    while (dirent *entry = readdir(proc)) {
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        auto it = held.find(static_cast<pid_t>(pid));
        if (it != held.end() && !ended(it->second))
            continue;  // the very process, held already
        int dir = open_pid(static_cast<pid_t>(pid));
        if (dir == -1)
            continue;
        if (!carries(dir, mark)) {
            close(dir);
            continue;
        }
        if (it != held.end()) {
            close(it->second);
            held.erase(it);
        }
        held[static_cast<pid_t>(pid)] = dir;
        added++;
        if (sig_new != 0)
            send(dir, static_cast<pid_t>(pid), sig_new, mark);
        if (sig_also != 0)
            send(dir, static_cast<pid_t>(pid), sig_also, mark);
    }
    closedir(proc);
    return added;
}

static void drop_ended(std::map<pid_t, int> &held)
{
    for (auto it = held.begin(); it != held.end();) {
        if (ended(it->second)) {
            close(it->second);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

static int end_all(const std::string &mark)
{
    using clock = std::chrono::steady_clock;
    std::map<pid_t, int> held;
    auto start = clock::now();
    bool killing = false;
    for (;;) {
        gather(held, mark, killing ? SIGKILL : SIGTERM, killing ? 0 : SIGCONT);
        drop_ended(held);
        if (held.empty())
            return 0;
        auto spent = clock::now() - start;
        if (!killing && spent > std::chrono::milliseconds(500)) {
            killing = true;
            for (auto &[pid, dir] : held)
                send(dir, pid, SIGKILL, mark);
        }
        if (spent > std::chrono::seconds(10)) {
            for (auto &[pid, dir] : held)
                fprintf(stderr, "marked: process %d (%s) is still there after SIGKILL\n", pid,
                        mark.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

static int list(const std::string &mark)
{
    std::map<pid_t, int> held;
    gather(held, mark, 0, 0);
    for (auto &[pid, dir] : held) {
        std::string line = proc_file(dir, "cmdline");
        for (char &c : line)
            if (c == '\0')
                c = ' ';
        if (!ended(dir))
            printf("%d: %s\n", pid, line.c_str());
    }
    return 0;
}

int main(int argc, char *argv[])
{
    std::string what = argc > 1 ? argv[1] : "";
    if ((what == "list" || what == "end") && argc == 4) {
        std::string mark = std::string(argv[2]) + "=" + argv[3];
        return what == "list" ? list(mark) : end_all(mark);
    }
    if (what == "signal" && argc == 6) {
        int sig = atoi(argv[2]);
        pid_t pid = static_cast<pid_t>(atol(argv[3]));
        std::string mark = std::string(argv[4]) + "=" + argv[5];
        int dir = pid > 0 ? open_pid(pid) : -1;
        if (dir == -1 || !carries(dir, mark) || ended(dir))
            return 1;
        send(dir, pid, sig, mark);
        return 0;
    }
    fprintf(stderr, "usage: marked list|end NAME VALUE | marked signal SIGNUM PID NAME VALUE\n");
    return 2;
}
