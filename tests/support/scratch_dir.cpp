/*
 * Creates a uniquely named directory on construction and deletes its tree on destruction, so the
 * object's lifetime bounds that of the files.
 */
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

scratch_dir::scratch_dir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "rvffs-test-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable string.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path = templ;
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    // The iterator visits only what lies below path, so the directory itself is handled here.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

std::string scratch_dir::file(const std::string& name) const
{
    return path + "/" + name;
}
