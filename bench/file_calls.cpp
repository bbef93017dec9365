// What the file work of one archive request costs, done with plain system
// calls (as the server does it) and as io_uring batches, on this machine.
//
//   file_calls [iterations] [archive]
//
// A request reopens its archive, checks which file it got, reads the entry
// and closes it again. Each mode does that for `iterations` entries of about
// 4.5 KiB at random offsets, and reports CPU time per request: user and
// system time of the whole process, so work the kernel hands to its own
// io_uring worker threads counts too. Without an archive argument a 4 MiB
// scratch file is made and removed. Run it pinned to one CPU, e.g.
//   taskset -c 0 build/bench/file_calls 200000
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <liburing.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kEntry = 4600;
constexpr unsigned kMaxBatch = 32;

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what, int err) {
    std::fprintf(stderr, "file_calls: %s: %s\n", what, strerror(err));
    std::exit(1);
}

struct Bench {
    std::string path;
    off_t slots = 0;
    std::mt19937 rng{42};
    std::array<std::array<char, kEntry>, kMaxBatch> buf{};
    std::array<struct statx, kMaxBatch> sx{};
    std::array<int, kMaxBatch> fds{};
    io_uring ring{};
    long long bytes = 0;

    off_t offset() { return static_cast<off_t>(rng() % static_cast<unsigned>(slots)) * kEntry; }

    void plain(unsigned) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            die("open", errno);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            die("fstat", errno);
        }
        bytes += ::pread(fd, buf[0].data(), kEntry, offset());
        ::close(fd);
    }

    io_uring_sqe* sqe() {
        io_uring_sqe* s = io_uring_get_sqe(&ring);
        if (s == nullptr) {
            die("io_uring_get_sqe", EBUSY);
        }
        return s;
    }

    // Reaps `want` completions; a read's result is its byte count.
    void reap(unsigned want) {
        while (want > 0) {
            io_uring_cqe* c = nullptr;
            int rv = io_uring_wait_cqe(&ring, &c);
            if (rv < 0) {
                die("io_uring_wait_cqe", -rv);
            }
            if (c->res < 0) {
                die("ring operation", -c->res);
            }
            if (c->user_data == 1) {
                bytes += c->res;
            }
            io_uring_cqe_seen(&ring, c);
            --want;
        }
    }

    // One submission per batch: open into a fixed slot, read, close, linked.
    // Without `statx`, no identity check: the lower bound of what a ring can
    // do; with it, the check as a STATX of the path between open and read.
    void ringChain(unsigned batch, bool statx) {
        for (unsigned b = 0; b < batch; ++b) {
            io_uring_sqe* s = sqe();
            io_uring_prep_openat_direct(s, AT_FDCWD, path.c_str(), O_RDONLY, 0, b);
            s->flags |= IOSQE_IO_LINK;
            if (statx) {
                s = sqe();
                io_uring_prep_statx(s, AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx[b]);
                s->flags |= IOSQE_IO_LINK;
            }
            s = sqe();
            io_uring_prep_read(s, static_cast<int>(b), buf[b].data(), kEntry, offset());
            s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
            s->user_data = 1;
            s = sqe();
            io_uring_prep_close_direct(s, b);
        }
        io_uring_submit(&ring);
        reap(batch * (statx ? 4 : 3));
    }
    void ringNoCheck(unsigned batch) { ringChain(batch, false); }
    void ringStatx(unsigned batch) { ringChain(batch, true); }

    // The server's own check kept: a batch of opens, an fstat of each
    // descriptor, then a batch of reads and closes. 2 + batch entries into
    // the kernel instead of 4 per request.
    void ringFstat(unsigned batch) {
        for (unsigned b = 0; b < batch; ++b) {
            io_uring_sqe* s = sqe();
            io_uring_prep_openat(s, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
            s->user_data = 2 + b;
        }
        io_uring_submit(&ring);
        for (unsigned got = 0; got < batch; ++got) {
            io_uring_cqe* c = nullptr;
            int rv = io_uring_wait_cqe(&ring, &c);
            if (rv < 0 || c->res < 0) {
                die("ring open", rv < 0 ? -rv : -c->res);
            }
            fds[c->user_data - 2] = c->res;
            io_uring_cqe_seen(&ring, c);
        }
        for (unsigned b = 0; b < batch; ++b) {
            struct stat st {};
            if (::fstat(fds[b], &st) != 0) {
                die("fstat", errno);
            }
            io_uring_sqe* s = sqe();
            io_uring_prep_read(s, fds[b], buf[b].data(), kEntry, offset());
            s->flags |= IOSQE_IO_LINK;
            s->user_data = 1;
            s = sqe();
            io_uring_prep_close(s, fds[b]);
        }
        io_uring_submit(&ring);
        reap(batch * 2);
    }
};

} // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
    Bench bench;
    std::string scratch;
    if (argc > 2) {
        bench.path = argv[2];
    } else {
        scratch = "/tmp/file_calls." + std::to_string(::getpid());
        int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            die("create scratch file", errno);
        }
        std::vector<char> block(1 << 20, 'x');
        for (int i = 0; i < 4; ++i) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                die("write scratch file", errno);
            }
        }
        ::close(fd);
        bench.path = scratch;
    }
    struct stat st {};
    if (::stat(bench.path.c_str(), &st) != 0) {
        die(bench.path.c_str(), errno);
    }
    if (st.st_size < static_cast<off_t>(kEntry)) {
        die("archive smaller than one entry", EINVAL);
    }
    bench.slots = st.st_size / kEntry;

    int rv = io_uring_queue_init(4 * kMaxBatch, &bench.ring, 0);
    if (rv < 0) {
        std::printf("io_uring unavailable here (%s); plain calls only\n", strerror(-rv));
    } else {
        std::array<int, kMaxBatch> empty{};
        empty.fill(-1);
        rv = io_uring_register_files(&bench.ring, empty.data(), kMaxBatch);
        if (rv < 0) {
            die("io_uring_register_files", -rv);
        }
    }
    const bool ring = rv >= 0;

    struct Mode {
        const char* name;
        void (Bench::*run)(unsigned);
        unsigned batch;
    };
    std::vector<Mode> modes{{"plain open+fstat+pread+close", &Bench::plain, 1}};
    if (ring) {
        for (unsigned b : {1u, 8u, 32u}) {
            modes.push_back({"ring open+read+close, no check", &Bench::ringNoCheck, b});
        }
        for (unsigned b : {8u, 32u}) {
            modes.push_back({"ring open+statx+read+close", &Bench::ringStatx, b});
            modes.push_back({"ring open, fstat, ring read+close", &Bench::ringFstat, b});
        }
    }
    std::printf("%-36s %5s %12s\n", "mode", "batch", "us/request");
    // Round 0 warms the caches and is not shown; two more show the spread.
    for (int round = 0; round < 3; ++round) {
        for (const Mode& m : modes) {
            const double c0 = cpuSeconds();
            for (long i = 0; i < iterations; i += m.batch) {
                (bench.*m.run)(m.batch);
            }
            const double us = (cpuSeconds() - c0) * 1e6 / static_cast<double>(iterations);
            if (round > 0) {
                std::printf("%-36s %5u %12.3f\n", m.name, m.batch, us);
            }
        }
    }
    if (ring) {
        io_uring_queue_exit(&bench.ring);
    }
    if (!scratch.empty()) {
        ::unlink(scratch.c_str());
    }
    return bench.bytes > 0 ? 0 : 1;
}
