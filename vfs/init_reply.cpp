#include "vfs/init_reply.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The kernel's message layout (the FUSE protocol, 7.36 and later).
constexpr uint32_t opcode_init = 26;
constexpr size_t in_header_size = 40;   // len, opcode, unique, nodeid, uid, gid, pid, extlen, padding
constexpr size_t out_header_size = 16;  // len, error, unique
constexpr size_t init_in_flags = 12;    // after major, minor, max_readahead
constexpr size_t init_in_flags2 = 16;
constexpr size_t init_out_flags = 12;
constexpr size_t init_out_flags2 = 32;  // after max_pages and map_alignment
constexpr size_t init_out_size = 64;

// The library's answer to `buf`, as it would have written it to the device,
// written into a pipe instead: the device's descriptor stands for the pipe
// while the library answers. Empty when that could not be arranged; the
// library has then answered the device itself.
std::vector<uint8_t> answer_into_pipe(fuse_session* se, const fuse_buf& buf)
{
    int fd = fuse_session_fd(se);
    int fd_flags = fcntl(fd, F_GETFD);
    int device = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int pipe_fds[2] = {-1, -1};
    if (fd_flags < 0 || device < 0 || pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0 ||
        dup3(pipe_fds[1], fd, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) {
        if (device >= 0)
            close(device);
        for (int p : pipe_fds)
            if (p >= 0)
                close(p);
        fuse_session_process_buf(se, &buf);
        return {};
    }
    fuse_session_process_buf(se, &buf);
    // The device back in its place before anything else can fail.
    while (dup3(device, fd, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0 && errno == EINTR) {
    }
    close(device);
    close(pipe_fds[1]);
    std::vector<uint8_t> answer(4096);
    ssize_t n;
    do {
        n = read(pipe_fds[0], answer.data(), answer.size());
    } while (n < 0 && errno == EINTR);
    close(pipe_fds[0]);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
}

}  // namespace

uint64_t init_request_flags(byte_view request)
{
    uint32_t length = 0, opcode = 0, flags = 0, flags2 = 0;
    if (!request.get(0, length) || !request.get(4, opcode) || opcode != opcode_init || length != request.size ||
        !request.get(in_header_size + init_in_flags, flags))
        return 0;
    if ((flags & fuse_init_ext) && request.get(in_header_size + init_in_flags2, flags2))
        return flags | uint64_t(flags2) << 32;
    return flags;
}

bool add_init_answer_flags(std::vector<uint8_t>& answer, uint64_t flags)
{
    byte_view view{answer.data(), answer.size()};
    uint32_t length = 0, out_flags = 0, flags2 = 0;
    int32_t error = -1;
    if (!view.get(0, length) || length != answer.size() || !view.get(4, error) || error != 0 ||
        answer.size() < out_header_size + init_out_size || !view.get(out_header_size + init_out_flags, out_flags) ||
        !(out_flags & fuse_init_ext) || !view.get(out_header_size + init_out_flags2, flags2))
        return false;
    flags2 |= static_cast<uint32_t>(flags >> 32);
    std::memcpy(answer.data() + out_header_size + init_out_flags2, &flags2, sizeof flags2);
    return true;
}

int64_t answer_init(fuse_session* se, uint64_t wanted)
{
    fuse_buf buf{};
    int received;
    do {
        received = fuse_session_receive_buf(se, &buf);
    } while (received == -EINTR);
    if (received <= 0) {
        std::free(buf.mem);
        return -1;
    }
    uint64_t offered = (buf.flags & FUSE_BUF_IS_FD) ? 0
                       : init_request_flags({static_cast<const uint8_t*>(buf.mem), static_cast<size_t>(received)});
    uint64_t added = offered & wanted & ~uint64_t(0xffffffff);
    if (!added || !(offered & fuse_init_ext)) {
        fuse_session_process_buf(se, &buf);
        std::free(buf.mem);
        return 0;
    }
    std::vector<uint8_t> answer = answer_into_pipe(se, buf);
    std::free(buf.mem);
    if (answer.empty())
        return 0;
    std::vector<uint8_t> asked = answer;
    if (!add_init_answer_flags(asked, added))
        added = 0;
    int fd = fuse_session_fd(se);
    auto send = [fd](const std::vector<uint8_t>& bytes) {
        ssize_t n;
        do {
            n = write(fd, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(bytes.size());
    };
    if (send(asked))
        return static_cast<int64_t>(added);
    // A kernel that refuses the extended answer still gets the library's own.
    (void)send(answer);
    return 0;
}
