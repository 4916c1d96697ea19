// The ceiling of a FUSE file system on this machine, and a test bench for
// the ways bytes reach the kernel: N files of SIZE bytes served on the
// low-level API with nothing computed beyond filling a buffer, and no lookup
// beyond the name's number. bench/dng_playback.sh mounts it beside rvffs
// (--ceiling), so that the figures say how far rvffs is from what FUSE
// itself allows; run by hand, its options show what each choice costs.
//
//   bench_fuse_ceiling MOUNTPOINT FILES SIZE [options] [fuse options...]
//
//   --direct-io        files are opened for direct I/O: the kernel keeps no
//                      pages and passes every read through (the ceiling of
//                      the benchmark scripts)
//   --source S         where a file's bytes lie when they are written to
//                      the kernel:
//                        shared  one buffer for every file, filled once
//                        fresh   a buffer allocated for each file and filled
//                                when it is opened (or pushed), freed after
//                        pool    one of a few buffers allocated and touched
//                                once, filled again for each file
//                        memfd   a memory file per pool slot, filled for each
//                                file; replies and pushes splice from it
//                        hot     as fresh, but every reply is first copied
//                                into the reading thread's own 1 MiB buffer
//                                (what a server reading another file does)
//   --hugepages        buffers of the fresh and pool sources are advised to
//                      the kernel as huge pages (madvise)
//   --move             splices (memfd) ask the kernel to move pages
//   --push             a file's bytes are written into the kernel's cache
//                      (notify_store) ahead of its reads: at the open of
//                      file N, files N+1 .. N+DEPTH the kernel knows
//   --push-at-lookup   as --push, and a file is also pushed as soon as the
//                      kernel has looked it up (after the answer: the kernel
//                      knows no node before it); its open waits until that
//                      push is done
//   --self-read        instead of pushing, a server thread reads the files
//                      ahead through the mount itself (open, then the
//                      kernel's read-ahead of the whole file in 1 MiB steps,
//                      close): the kernel fills its cache from read replies,
//                      and learns the node by the thread's own lookup
//   --self-pread       as --self-read, with 1 MiB preads into a buffer
//   --self-map         as --self-read, by mapping the file (advised as huge
//                      pages) and faulting it in whole (MADV_POPULATE_READ)
//   --clone            the reads through the mount go through a detached
//                      copy of it (open_tree), made for each file, so that
//                      they never keep the mount itself busy
//   --depth D          files pushed ahead (default 1)
//   --pushers P        threads pushing (default 1)
//   --piece BYTES      each push is made of pieces of this size (default:
//                      the whole file at once)
//   --stats FILE       at unmount, writes what the server spent: time in
//                      writes to the kernel per kind, bytes, fills, and its
//                      own processor time and page faults
//
// Files are named 000000.dng ...; the library's own options (-f, -d,
// -o max_read=N, ...) apply as usual.

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class source_kind { shared, fresh, pool, memfd, hot };

constexpr int pool_slots = 8;

struct stats {
    std::atomic<uint64_t> push_ns{0}, push_bytes{0}, pushes{0}, push_failed{0};
    std::atomic<uint64_t> reply_ns{0}, reply_bytes{0}, replies{0};
    std::atomic<uint64_t> fill_ns{0}, fills{0}, copy_ns{0};
    std::atomic<uint64_t> open_wait_ns{0};
};

// One file's bytes while it is served: a buffer of its own (fresh, hot), a
// pool slot's buffer or memory file.
struct file_bytes {
    uint8_t* mem = nullptr;
    int fd = -1;
    bool owned = false;
};

struct ceiling {
    long files = 0;
    size_t size = 0;
    bool direct_io = false;
    source_kind source = source_kind::shared;
    bool hugepages = false;
    bool move = false;
    bool push = false;
    bool push_at_lookup = false;
    int self_read = 0;               // 1 read-ahead, 2 preads, 3 a mapping
    bool clone = false;
    std::string mountpoint;
    std::vector<pid_t> self_tids;
    int depth = 1;
    int pushers = 1;
    size_t piece = 0;
    std::string stats_path;
    fuse_session* se = nullptr;
    std::vector<uint8_t> pattern;
    std::vector<uint8_t*> pool;
    std::vector<int> pool_fd;
    stats st;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> lookups;   // the kernel's count of each file's node
    std::vector<int> push_state;     // 0 none, 1 queued, 2 pushing, 3 pushed
    std::deque<long> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
};

uint64_t now_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void* map_buffer(const ceiling& c)
{
    void* p = mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (c.hugepages)
        (void)madvise(p, c.size, MADV_HUGEPAGE);
    return p;
}

// "Renders" file n: its bytes written into where they will be served from,
// as a producer writes a frame.
file_bytes fill_file(ceiling& c, long n)
{
    file_bytes b;
    uint64_t t0 = now_ns();
    switch (c.source) {
    case source_kind::shared:
        return {c.pattern.data(), -1, false};
    case source_kind::fresh:
    case source_kind::hot:
        b.mem = static_cast<uint8_t*>(map_buffer(c));
        b.owned = true;
        if (!b.mem)
            return {};
        std::memcpy(b.mem, c.pattern.data(), c.size);
        break;
    case source_kind::pool:
        b.mem = c.pool[static_cast<size_t>(n % pool_slots)];
        std::memcpy(b.mem, c.pattern.data(), c.size);
        break;
    case source_kind::memfd:
        b.fd = c.pool_fd[static_cast<size_t>(n % pool_slots)];
        b.mem = c.pool[static_cast<size_t>(n % pool_slots)];
        std::memcpy(b.mem, c.pattern.data(), c.size);
        break;
    }
    c.st.fill_ns += now_ns() - t0;
    c.st.fills++;
    return b;
}

void drop_file(ceiling& c, file_bytes& b)
{
    if (b.owned && b.mem)
        munmap(b.mem, c.size);
    b = {};
}

fuse_bufvec bytes_at(ceiling& c, const file_bytes& b, size_t offset, size_t n)
{
    fuse_bufvec v = FUSE_BUFVEC_INIT(n);
    if (b.fd >= 0) {
        v.buf[0].fd = b.fd;
        v.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        v.buf[0].pos = static_cast<off_t>(offset);
    } else {
        v.buf[0].mem = b.mem + offset;
    }
    (void)c;
    return v;
}

fuse_buf_copy_flags copy_flags(const ceiling& c, const file_bytes& b)
{
    if (b.fd < 0)
        return FUSE_BUF_NO_SPLICE;
    return c.move ? FUSE_BUF_SPLICE_MOVE : static_cast<fuse_buf_copy_flags>(0);
}

void push_file(ceiling& c, long n)
{
    file_bytes b = fill_file(c, n);
    if (!b.mem && b.fd < 0)
        return;
    size_t piece = c.piece ? c.piece : c.size;
    bool ok = true;
    for (size_t at = 0; at < c.size && ok; at += piece) {
        size_t len = std::min(piece, c.size - at);
        fuse_bufvec v = bytes_at(c, b, at, len);
        uint64_t t0 = now_ns();
        ok = fuse_lowlevel_notify_store(c.se, static_cast<fuse_ino_t>(n + 2), static_cast<off_t>(at), &v,
                                        copy_flags(c, b)) == 0;
        c.st.push_ns += now_ns() - t0;
        if (ok)
            c.st.push_bytes += len;
    }
    c.st.pushes++;
    if (!ok)
        c.st.push_failed++;
    drop_file(c, b);
}

// Reads file n through the mount, so that the kernel's cache holds it.
void read_through(ceiling& c, long n)
{
    char path[4096];
    uint64_t t0 = now_ns();
    int tree = -1, fd;
    if (c.clone) {
        tree = open_tree(AT_FDCWD, c.mountpoint.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        std::snprintf(path, sizeof path, "%06ld.dng", n);
        fd = tree < 0 ? -1 : openat(tree, path, O_RDONLY);
    } else {
        std::snprintf(path, sizeof path, "%s/%06ld.dng", c.mountpoint.c_str(), n);
        fd = open(path, O_RDONLY);
    }
    if (fd < 0) {
        if (tree >= 0)
            close(tree);
        c.st.push_failed++;
        return;
    }
    constexpr size_t step = size_t{1} << 20;
    if (c.self_read == 1) {
        for (size_t at = 0; at < c.size; at += step)
            (void)readahead(fd, static_cast<off_t>(at), std::min(step, c.size - at));
    } else if (c.self_read == 3) {
        void* p = mmap(nullptr, c.size, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            (void)madvise(p, c.size, MADV_HUGEPAGE);
            (void)madvise(p, c.size, MADV_POPULATE_READ);
            munmap(p, c.size);
        }
    } else {
        static thread_local std::unique_ptr<char[]> buf(new char[step]);
        for (size_t at = 0; at < c.size; at += step)
            (void)pread(fd, buf.get(), std::min(step, c.size - at), static_cast<off_t>(at));
    }
    close(fd);
    if (tree >= 0)
        close(tree);
    c.st.push_ns += now_ns() - t0;
    c.st.push_bytes += c.size;
    c.st.pushes++;
}

void pusher(ceiling* c)
{
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->self_tids.push_back(gettid());
    }
    std::unique_lock<std::mutex> guard(c->lock);
    for (;;) {
        c->changed.wait(guard, [&] { return c->stopping || !c->queue.empty(); });
        if (c->stopping)
            return;
        long n = c->queue.front();
        c->queue.pop_front();
        c->push_state[static_cast<size_t>(n)] = 2;
        guard.unlock();
        if (c->self_read)
            read_through(*c, n);
        else
            push_file(*c, n);
        guard.lock();
        c->push_state[static_cast<size_t>(n)] = 3;
        c->changed.notify_all();
    }
}

// Queues a push of file n when the kernel knows its node (the lock held).
void queue_push(ceiling& c, long n)
{
    if (n < 0 || n >= c.files || (c.lookups[static_cast<size_t>(n)] == 0 && !c.self_read) ||
        c.push_state[static_cast<size_t>(n)] != 0)
        return;
    c.push_state[static_cast<size_t>(n)] = 1;
    c.queue.push_back(n);
    c.changed.notify_all();
}

ceiling& state(fuse_req_t req) { return *static_cast<ceiling*>(fuse_req_userdata(req)); }

long file_of(const ceiling& c, fuse_ino_t ino)
{
    if (ino < 2 || static_cast<long>(ino - 2) >= c.files)
        return -1;
    return static_cast<long>(ino - 2);
}

void fill_attr(const ceiling& c, fuse_ino_t ino, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(c.size);
    }
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    ceiling& c = state(req);
    char* end = nullptr;
    long n = std::strtol(name, &end, 10);
    if (parent != FUSE_ROOT_ID || name[0] < '0' || name[0] > '9' || std::strcmp(end, ".dng") != 0 || n >= c.files) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = static_cast<fuse_ino_t>(n + 2);
    e.attr_timeout = 3600;
    e.entry_timeout = 3600;
    fill_attr(c, e.ino, &e.attr);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.lookups[static_cast<size_t>(n)]++;
    }
    fuse_reply_entry(req, &e);
    if (c.push_at_lookup) {
        std::lock_guard<std::mutex> guard(c.lock);
        queue_push(c, n);
    }
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    ceiling& c = state(req);
    long n = file_of(c, ino);
    if (n >= 0) {
        std::lock_guard<std::mutex> guard(c.lock);
        auto& count = c.lookups[static_cast<size_t>(n)];
        count -= std::min(count, nlookup);
    }
    fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    ceiling& c = state(req);
    if (ino != FUSE_ROOT_ID && file_of(c, ino) < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attr(c, ino, &st);
    fuse_reply_attr(req, &st, 3600);
}

void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
    ceiling& c = state(req);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (long i = off; i < c.files + 2; ++i) {
        char name[32];
        struct stat st{};
        if (i == 0)
            std::strcpy(name, ".");
        else if (i == 1)
            std::strcpy(name, "..");
        else
            std::snprintf(name, sizeof name, "%06ld.dng", i - 2);
        st.st_ino = i < 2 ? FUSE_ROOT_ID : static_cast<ino_t>(i);
        st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, name, &st, i + 1);
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    ceiling& c = state(req);
    long n = file_of(c, ino);
    if (n < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fi->direct_io = c.direct_io ? 1 : 0;
    fi->keep_cache = c.direct_io ? 0 : 1;
    bool pushed = false;
    bool self = false;
    if (c.self_read) {
        std::lock_guard<std::mutex> guard(c.lock);
        self = std::find(c.self_tids.begin(), c.self_tids.end(), fuse_req_ctx(req)->pid) != c.self_tids.end();
    }
    if (c.push && !self) {
        std::unique_lock<std::mutex> guard(c.lock);
        auto& s = c.push_state[static_cast<size_t>(n)];
        if (c.push_at_lookup && (s == 1 || s == 2)) {
            uint64_t t0 = now_ns();
            c.changed.wait(guard, [&] { return s == 3; });
            c.st.open_wait_ns += now_ns() - t0;
        }
        pushed = s == 3 && !c.self_read;
        for (long k = 1; k <= c.depth; ++k)
            queue_push(c, n + k);
        if (s == 0)
            s = 3;  // read now: never pushed later
    }
    if (!pushed) {
        auto* b = new file_bytes(fill_file(c, n));
        fi->fh = reinterpret_cast<uint64_t>(b);
    }
    fuse_reply_open(req, fi);
}

void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    ceiling& c = state(req);
    if (auto* b = reinterpret_cast<file_bytes*>(fi->fh)) {
        drop_file(c, *b);
        delete b;
    }
    fuse_reply_err(req, 0);
}

thread_local std::unique_ptr<uint8_t[]> own_buffer;

void ll_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    ceiling& c = state(req);
    auto* held = reinterpret_cast<file_bytes*>(fi->fh);
    file_bytes filled;
    if (!held) {
        // Pushed, yet the kernel asked (its pages went, or the push lost a
        // race): served from a filling of its own.
        filled = fill_file(c, file_of(c, ino));
        held = &filled;
    }
    size_t at = static_cast<size_t>(off);
    size_t n = at >= c.size ? 0 : std::min(size, c.size - at);
    uint64_t t0 = now_ns();
    if (n == 0) {
        fuse_reply_buf(req, nullptr, 0);
    } else if (c.source == source_kind::hot) {
        // Copied into the thread's own buffer first (at most 1 MiB: one reply).
        if (!own_buffer)
            own_buffer.reset(new uint8_t[size_t{1} << 20]);
        size_t m = std::min<size_t>(n, size_t{1} << 20);
        uint64_t ta = now_ns();
        std::memcpy(own_buffer.get(), held->mem + at, m);
        c.st.copy_ns += now_ns() - ta;
        t0 = now_ns();
        fuse_reply_buf(req, reinterpret_cast<char*>(own_buffer.get()), m);
    } else {
        fuse_bufvec v = bytes_at(c, *held, at, n);
        fuse_reply_data(req, &v, copy_flags(c, *held));
    }
    c.st.reply_ns += now_ns() - t0;
    c.st.reply_bytes += n;
    c.st.replies++;
    if (held == &filled)
        drop_file(c, filled);
}

void ll_init(void* userdata, fuse_conn_info* conn)
{
    auto& c = *static_cast<ceiling*>(userdata);
    if (c.source == source_kind::memfd) {
        conn->want |= FUSE_CAP_SPLICE_WRITE;
        if (c.move)
            conn->want |= FUSE_CAP_SPLICE_MOVE;
    }
}

void write_stats(ceiling& c)
{
    if (c.stats_path.empty())
        return;
    FILE* f = std::fopen(c.stats_path.c_str(), "w");
    if (!f)
        return;
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto gbps = [](uint64_t bytes, uint64_t ns) { return ns ? double(bytes) / double(ns) : 0.0; };
    auto u = [](const std::atomic<uint64_t>& v) { return static_cast<unsigned long long>(v.load()); };
    std::fprintf(f, "pushes %llu failed %llu bytes %llu ns %llu GB/s %.2f\n", u(c.st.pushes), u(c.st.push_failed),
                 u(c.st.push_bytes), u(c.st.push_ns), gbps(c.st.push_bytes, c.st.push_ns));
    std::fprintf(f, "replies %llu bytes %llu ns %llu GB/s %.2f copy_ns %llu\n", u(c.st.replies), u(c.st.reply_bytes),
                 u(c.st.reply_ns), gbps(c.st.reply_bytes, c.st.reply_ns), u(c.st.copy_ns));
    std::fprintf(f, "fills %llu fill_ns %llu open_wait_ns %llu\n", u(c.st.fills), u(c.st.fill_ns),
                 u(c.st.open_wait_ns));
    std::fprintf(f, "utime_ms %ld stime_ms %ld minflt %ld\n", ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000,
                 ru.ru_stime.tv_sec * 1000 + ru.ru_stime.tv_usec / 1000, ru.ru_minflt);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT FILES SIZE [options] [fuse options...]\n", argv[0]);
        return 2;
    }
    ceiling c;
    c.files = std::atol(argv[2]);
    c.size = static_cast<size_t>(std::atol(argv[3]));
    if (c.files <= 0 || c.size == 0) {
        std::fprintf(stderr, "%s: FILES and SIZE must be positive\n", argv[0]);
        return 2;
    }
    std::vector<char*> args{argv[0]};
    bool foreground = false;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--direct-io")
            c.direct_io = true;
        else if (a == "--source") {
            std::string s = value();
            c.source = s == "fresh" ? source_kind::fresh
                       : s == "pool" ? source_kind::pool
                       : s == "memfd" ? source_kind::memfd
                       : s == "hot" ? source_kind::hot
                                     : source_kind::shared;
        } else if (a == "--hugepages")
            c.hugepages = true;
        else if (a == "--move")
            c.move = true;
        else if (a == "--push")
            c.push = true;
        else if (a == "--push-at-lookup")
            c.push = c.push_at_lookup = true;
        else if (a == "--self-read")
            c.push = true, c.self_read = 1;
        else if (a == "--self-pread")
            c.push = true, c.self_read = 2;
        else if (a == "--self-map")
            c.push = true, c.self_read = 3;
        else if (a == "--clone")
            c.clone = true;
        else if (a == "--depth")
            c.depth = std::atoi(value().c_str());
        else if (a == "--pushers")
            c.pushers = std::max(1, std::atoi(value().c_str()));
        else if (a == "--piece")
            c.piece = static_cast<size_t>(std::atol(value().c_str()));
        else if (a == "--stats")
            c.stats_path = value();
        else {
            if (a == "-f")
                foreground = true;  // the session itself takes no -f
            else
                args.push_back(argv[i]);
        }
    }
    c.pattern.resize(c.size);
    for (size_t i = 0; i < c.size; ++i)
        c.pattern[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    if (c.source == source_kind::pool || c.source == source_kind::memfd) {
        for (int s = 0; s < pool_slots; ++s) {
            uint8_t* mem = nullptr;
            if (c.source == source_kind::memfd) {
                int fd = memfd_create("ceiling", 0);
                if (fd < 0 || ftruncate(fd, static_cast<off_t>(c.size)) != 0)
                    return 1;
                mem = static_cast<uint8_t*>(
                    mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
                c.pool_fd.push_back(fd);
            } else {
                mem = static_cast<uint8_t*>(map_buffer(c));
            }
            if (!mem || mem == MAP_FAILED)
                return 1;
            std::memset(mem, 1, c.size);
            c.pool.push_back(mem);
        }
    }
    c.lookups.assign(static_cast<size_t>(c.files), 0);
    c.push_state.assign(static_cast<size_t>(c.files), 0);

    fuse_lowlevel_ops ops{};
    ops.init = ll_init;
    ops.lookup = ll_lookup;
    ops.forget = ll_forget;
    ops.getattr = ll_getattr;
    ops.readdir = ll_readdir;
    ops.open = ll_open;
    ops.release = ll_release;
    ops.read = ll_read;

    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    fuse_session* se = fuse_session_new(&fargs, &ops, sizeof ops, &c);
    if (!se)
        return 1;
    c.se = se;
    c.mountpoint = argv[1];
    if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[1]) != 0)
        return 1;
    (void)fuse_daemonize(foreground ? 1 : 0);
    for (int i = 0; i < c.pushers && c.push; ++i)
        c.threads.emplace_back(pusher, &c);
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    int res = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    {
        std::lock_guard<std::mutex> guard(c.lock);
        c.stopping = true;
        c.changed.notify_all();
    }
    for (auto& t : c.threads)
        t.join();
    write_stats(c);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    return res == 0 ? 0 : 1;
}
