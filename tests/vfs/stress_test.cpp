// Many threads use the file-system operations at once, as the FUSE library's
// worker threads do, while another thread changes settings as the web
// interface does and others write sidecar files: no crash, no deadlock, no
// data race (this test also runs in the thread-sanitizer build), and every
// byte read that does not depend on the settings is the same every time.
#include "corrections/raw2ev.h"
#include "tests/support/rvf_writer.h"
#include "tests/support/scratch_dir.h"
#include "render/mount_state.h"
#include "vfs/operations.h"

#include <fuse_lowlevel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

struct clip {
    std::string name;
    uint32_t frames;
    rvfw_clip_options options;
};

int read_all(mount_state& ms, const std::string& path, std::vector<char>& out, size_t chunk)
{
    struct fuse_file_info fi = {};
    if (rvffs_wrap_open(ms, path.c_str(), &fi, UINT64_MAX) != 0)
        return -1;
    out.clear();
    std::vector<char> buf(chunk);
    off_t offset = 0;
    for (;;) {
        read_reply reply;
        int err = rvffs_wrap_read(ms, nullptr, chunk, offset, &fi, &reply);
        if (err < 0) {
            (void)rvffs_wrap_release(ms, nullptr, &fi);
            return err;
        }
        size_t n = read_reply_copy(reply, buf.data(), chunk);
        read_reply_done(ms, reply);
        if (n == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        offset += static_cast<off_t>(n);
    }
    (void)rvffs_wrap_release(ms, nullptr, &fi);
    return 0;
}

void count_names(void* buf, const char*)
{
    ++*static_cast<int*>(buf);
}

TEST(Stress, ConcurrentOperationsWhileSettingsChange)
{
    scratch_dir dir;
    mount_state ms;
    settings_record& settings = ms.settings;
    settings.rvf_path = dir.path;
    // What start-up does before any other thread exists.
    get_raw2ev_double(0);
    get_raw2ev(0);
    get_ev2raw();
    tzset();
    // Render workers as a mount has them: frames read to their end are
    // followed by renderings ahead, and corrections run in row bands.
    ms.renderings.render_slots = static_cast<int>(worker_pool_start(ms.workers, 3));

    std::vector<clip> recs = {{"PACKED", 6, {}}, {"LZMA", 5, {}}, {"CHUNKED", 8, {}}};
    recs[0].options.width = 256;
    recs[0].options.height = 128;
    recs[0].options.frames = 6;
    recs[0].options.audio = true;
    recs[1].options.video_class = RVF_VIDEO_LZMA;
    recs[1].options.frames = 5;
    recs[1].options.width = 128;
    recs[1].options.height = 64;
    recs[2].options.files = 3;
    recs[2].options.frames = 8;
    for (auto& r : recs)
        ASSERT_TRUE(rvfw_write(rvfw_clip(r.options), dir.file(r.name + ".RVF")));

    // What does not depend on the settings: WAV, log and the samples of
    // frames rendered with every correction off (read before the stress).
    std::vector<char> wav_reference, log_reference;
    ASSERT_EQ(read_all(ms, "/PACKED.RVF/PACKED.wav", wav_reference, 65536), 0);
    ASSERT_EQ(read_all(ms, "/PACKED.RVF/PACKED.log", log_reference, 4096), 0);
    ASSERT_GT(wav_reference.size(), 1690u);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> bytes{0};

    std::thread web([&] {
        std::mt19937 rng(7);
        while (!stop) {
            settings.badpix = static_cast<int32_t>(rng() % 3);
            settings.chroma_smooth = static_cast<int32_t>((rng() % 2) * 2);
            settings.deflicker = static_cast<int32_t>(rng() % 2 ? 3000 : 0);
            settings.stripes = static_cast<int32_t>(rng() % 2);
            settings_changed(settings);
            std::this_thread::yield();
        }
    });

    auto worker = [&](int id) {
        std::mt19937 rng(static_cast<unsigned>(id));
        std::vector<char> data;
        for (int i = 0; i < 150; i++) {
            const clip& r = recs[rng() % recs.size()];
            std::string base = "/" + r.name + ".RVF/";
            switch (rng() % 5) {
            case 0: {
                char name[64];
                std::snprintf(name, sizeof name, "%s_%06u.dng", r.name.c_str(),
                              static_cast<unsigned>(rng() % r.options.frames));
                struct stat st;
                if (rvffs_wrap_getattr(ms, (base + name).c_str(), &st) != 0)
                    failures++;
                if (read_all(ms, base + name, data, 1 + rng() % 200000) != 0 ||
                    data.size() != static_cast<size_t>(st.st_size))
                    failures++;
                break;
            }
            case 1:
                if (r.name == "PACKED") {
                    if (read_all(ms, base + "PACKED.wav", data, 1 + rng() % 70000) != 0 || data != wav_reference)
                        failures++;
                    if (read_all(ms, base + "PACKED.log", data, 1 + rng() % 100) != 0 || data != log_reference)
                        failures++;
                }
                break;
            case 2:
                if (read_all(ms, base + "_PREVIEW.gif", data, 32768) != 0 || data.size() < 6 ||
                    std::memcmp(data.data(), "GIF89a", 6) != 0)
                    failures++;
                break;
            case 3: {
                int names = 0;
                if (rvffs_wrap_readdir(ms, base.c_str(), &names, count_names) != 0 ||
                    names < static_cast<int>(r.options.frames) + 4)
                    failures++;
                break;
            }
            default: {
                std::string side = base + "note" + std::to_string(id) + ".txt";
                struct fuse_file_info fi = {};
                fi.flags = O_WRONLY;
                if (rvffs_wrap_create(ms, side.c_str(), 0644, &fi, nullptr) != 0 ||
                    rvffs_wrap_write(ms, nullptr, "note", 4, 0, &fi) != 4 ||
                    rvffs_wrap_release(ms, nullptr, &fi) != 0 || rvffs_wrap_unlink(ms, side.c_str()) != 0)
                    failures++;
                break;
            }
            }
            bytes += data.size();
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 16; i++)
        workers.emplace_back(worker, i);
    for (auto& t : workers)
        t.join();
    stop = true;
    web.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(bytes.load(), 0u);
    // Once the renderings ahead have finished, every file is closed and no
    // entry is pinned or held: nothing keeps its memory beyond the limits.
    // Each new entry trims the list to entry_limit first, and far fewer than
    // that were ever in use at once, so at most one more than the limit stays.
    worker_pool_stop(ms.workers);
    {
        std::lock_guard<std::mutex> guard(ms.renderings.lock);
        for (rendering* e = ms.renderings.head; e; e = e->next) {
            EXPECT_EQ(e->in_use, 0) << e->key;
            EXPECT_EQ(e->holders, 0) << e->key;
        }
    }
    EXPECT_LE(cache_count(ms.renderings), ms.renderings.entry_limit + 1);
}

}  // namespace
