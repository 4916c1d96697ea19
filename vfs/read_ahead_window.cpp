#include "vfs/read_ahead_window.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Undoes the \ooo escapes of a mountinfo path field.
std::string unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

std::string mount_device_of(const std::string& mountinfo, const std::string& mountpoint)
{
    std::istringstream lines(mountinfo);
    std::string line, device;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, major_minor, root, point;
        if (!(fields >> id >> parent >> major_minor >> root >> point))
            continue;
        if (unescape(point) == mountpoint)
            device = major_minor;  // a later line is a mount on top of an earlier one
    }
    return device;
}

bool widen_read_ahead(const char* mountpoint, unsigned kib)
{
    // The path is absolute already (the FUSE library resolved it); looking
    // at the mount itself now would wait for this very process.
    std::string point = mountpoint;
    std::ifstream info("/proc/self/mountinfo");
    std::stringstream text;
    text << info.rdbuf();
    std::string device = mount_device_of(text.str(), point);
    if (device.empty() || device.find('/') != std::string::npos)
        return false;
    std::ofstream window("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (!window)
        return false;
    window << kib << '\n';
    window.flush();
    return static_cast<bool>(window);
}
