// Recordings opened for requests are shared among users: a few opens of one
// user run at once and the rest wait, too many are refused, other users'
// opens go on meanwhile, and one file asked for twice at once is opened once.
// The opens here wait for the test's word, so that every state is looked at
// while it holds, not raced.
#include "render/build_share.h"
#include "render/mount_state.h"
#include "render/request_user.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

namespace {

constexpr uid_t slow_user = 4001;  // whose opens wait for the test
constexpr uid_t other_user = 4002;

struct held_opens {
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;                  // slow opens waiting for the word
    bool go = false;
    std::vector<std::string> opened;
} held;

recording_ref open_as_told(const char* path)
{
    std::unique_lock<std::mutex> guard(held.lock);
    held.opened.push_back(path);
    if (request_user() == slow_user) {
        held.inside++;
        held.changed.notify_all();
        held.changed.wait(guard, [] { return held.go; });
        held.inside--;
    }
    // The table knows a recording by the identity of its main file.
    auto rec = std::make_shared<recording>();
    struct stat st;
    if (stat(path, &st) == 0)
        rec->identities.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
    return rec;
}

// Waits (at most a minute: a hang is a failure, not a slow pass) until
// `condition`, checked under the share's lock or the test's.
template <typename Condition>
bool eventually(std::mutex& lock, std::condition_variable* cv, Condition condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> guard(lock);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (cv)
            cv->wait_for(guard, std::chrono::milliseconds(10));
        else {
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            guard.lock();
        }
    }
    return true;
}

struct shared_mount {
    scratch_dir dir;
    mount_state ms;
    std::vector<std::string> paths;

    shared_mount()
    {
        build_share_install(ms);
        ms.builds.opener = open_as_told;
        ms.builds.per_user_running = 2;
        ms.builds.per_user_inside = 4;
        for (int i = 0; i < 6; i++) {
            paths.push_back(dir.file("R" + std::to_string(i) + ".RVF"));
            std::ofstream(paths.back()) << "x";
        }
        std::lock_guard<std::mutex> guard(held.lock);
        held.inside = 0;
        held.go = false;
        held.opened.clear();
    }

    int user_inside(uid_t user)
    {
        auto found = ms.builds.users.find(user);
        return found == ms.builds.users.end() ? 0 : found->second.inside;
    }

    void let_go()
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.go = true;
        held.changed.notify_all();
    }
};

std::thread open_as(shared_mount& m, uid_t user, const std::string& path, int* error)
{
    return std::thread([&m, user, path, error] {
        request_user_scope scope(user);
        recording_ref rec = recording_for_request(m.ms, path.c_str(), error);
        (void)rec;
    });
}

TEST(BuildShare, OneUsersOpensTakeTurnsWhileOthersGoOn)
{
    shared_mount m;
    std::vector<int> errors(4, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.push_back(open_as(m, slow_user, m.paths[i], &errors[i]));
    // Two of them run, two wait for a turn.
    ASSERT_TRUE(eventually(held.lock, &held.changed, [] { return held.inside == 2; }));
    ASSERT_TRUE(eventually(m.ms.builds.lock, nullptr, [&] { return m.user_inside(slow_user) == 4; }));
    // Another user's open is not held up by them.
    {
        request_user_scope scope(other_user);
        int error = 1;
        EXPECT_NE(recording_for_request(m.ms, m.paths[4].c_str(), &error), nullptr);
        EXPECT_EQ(error, 0);
    }
    // A fifth open of the slow user is refused at once: her share is full.
    {
        request_user_scope scope(slow_user);
        int error = 0;
        EXPECT_EQ(recording_for_request(m.ms, m.paths[5].c_str(), &error), nullptr);
        EXPECT_EQ(error, -EAGAIN);
    }
    {
        std::lock_guard<std::mutex> guard(held.lock);
        EXPECT_EQ(held.inside, 2);  // still only two of hers at once
        EXPECT_EQ(held.opened.size(), 3u);
    }
    m.let_go();
    for (std::thread& t : threads)
        t.join();
    for (int e : errors)
        EXPECT_EQ(e, 0);
    EXPECT_EQ(held.opened.size(), 5u);
    EXPECT_TRUE(m.ms.builds.users.empty());
    EXPECT_TRUE(m.ms.builds.opening.empty());
}

TEST(BuildShare, OneFileAskedForTwiceAtOnceIsOpenedOnce)
{
    shared_mount m;
    int first = 1, second = 1;
    std::thread a = open_as(m, slow_user, m.paths[0], &first);
    ASSERT_TRUE(eventually(held.lock, &held.changed, [] { return held.inside == 1; }));
    // The other user asks for the same file while it is being opened: she
    // waits for that open instead of making her own.
    std::thread b = open_as(m, other_user, m.paths[0], &second);
    ASSERT_TRUE(eventually(m.ms.builds.lock, nullptr, [&] { return m.user_inside(other_user) == 1; }));
    m.let_go();
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(held.opened, std::vector<std::string>{m.paths[0]});
}

}  // namespace
