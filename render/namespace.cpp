/*
 * Decides what a virtual path stands for and turns it into a real path below ms.settings.rvf_path.
 * The central step is split_container_path, which extends a prefix component by component until it
 * denotes a container, by file name or by display name, and hands back the container and the
 * remainder. map_real_path uses it to tell plain entries, sidecar entries and generated names
 * apart; find_container leads from a generated file's path back to its recording. Display names
 * pass through container_display_name, which asks the name map, and the name map in turn calls the
 * helpers here.
 */
#include "render/namespace.h"

#include "base/messages.h"
#include "render/mount_state.h"
#include "render/name_map.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char platform_separator = '/';

bool is_separator(char c)
{
    return c == '/';
}

// The last separator at or after `from`, or nullptr.
const char* last_separator(const char* text, size_t from)
{
    const char* found = nullptr;
    for (const char* p = text + from; *p; p++) {
        if (is_separator(*p))
            found = p;
    }
    return found;
}

char* real_path_of(mount_state& ms, const char* relative)
{
    char* rel = copy_string(relative);
    if (!rel)
        return nullptr;
    char* real = join_path(ms.settings.rvf_path.c_str(), rel);
    std::free(rel);
    return real;
}

// While containers are shown by display names, a path component that names
// no real entry may be the display name of a container in its parent.
char* display_name_container(mount_state& ms, const std::string& accumulated, size_t last_component)
{
    // With scheme 0 no display name is looked up here, and split_container_path knows containers
    // by their file names alone.
    if (ms.settings.name_scheme.load() == 0)
        return nullptr;
    std::string real = ms.settings.rvf_path + platform_separator + accumulated;
    struct stat st;
    // lstat makes a dangling link count as a real entry too, so it is not mistaken for a display
    // name.
    if (lstat(real.c_str(), &st) == 0)
        return nullptr;
    // last_component is the index where the last name starts, one past its separator. "a/b" with 2
    // gives the parent "a" and key "/a"; "b" with 0 gives an empty parent and key "/".
    std::string parent_rel = accumulated.substr(0, last_component ? last_component - 1 : 0);
    std::string parent_real = ms.settings.rvf_path + platform_separator + parent_rel;
    std::string parent_key = "/" + parent_rel;
    return name_map_resolve(ms, parent_key.c_str(), parent_real.c_str(),
                            accumulated.c_str() + last_component);
}

// Judges by the ending alone, in any letter case. A sidecar entry with such an ending at the top
// of a container directory is therefore not reachable through map_real_path.
bool is_generated_name(const char* name)
{
    return has_suffix(name, ".dng") || has_suffix(name, ".wav") || has_suffix(name, ".gif") ||
           has_suffix(name, ".log") || has_suffix(name, "_PROXY.avi");
}

}  // namespace

// Ignores letter case. The text may consist of the suffix alone, so ".RVF" counts as a container
// path; a null or empty text has no suffix.
bool has_suffix(const char* text, const char* suffix)
{
    if (!text || !suffix || !*text)
        return false;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

bool is_container_path(const char* path)
{
    return has_suffix(path, ".RVF");
}

// `text` must not be null, as strdup reads it at once. The only failure is lack of memory, which
// is logged and gives nullptr.
char* copy_string(const char* text)
{
    char* copy = strdup(text);
    if (!copy)
        msg_error("copy_string: malloc error: %s\n", std::strerror(errno));
    return copy;
}

char* concat_string(const char* a, const char* b)
{
    size_t n = std::strlen(a), m = std::strlen(b);
    char* out = static_cast<char*>(std::malloc(n + m + 1));
    if (!out) {
        msg_error("concat_string: malloc error: %s\n", std::strerror(errno));
        return nullptr;
    }
    std::memcpy(out, a, n);
    // One byte more than the length, to bring the terminator along.
    std::memcpy(out + n, b, m + 1);
    return out;
}

char* concat_string3(const char* a, const char* b)
{
    size_t n = std::strlen(a), m = std::strlen(b);
    // Two bytes beyond both lengths: the separator and the terminator.
    char* out = static_cast<char*>(std::malloc(n + m + 2));
    if (!out) {
        msg_error("concat_string3: malloc error: %s\n", std::strerror(errno));
        return nullptr;
    }
    std::memcpy(out, a, n);
    out[n] = platform_separator;
    std::memcpy(out + n + 1, b, m + 1);
    return out;
}

// Puts one separator at the seam whichever side already has it: "/src/" with "/a", "/src" with
// "/a" and "/src" with "a" all give "/src/a". Of several leading separators in `name`, at most one
// is dropped.
char* join_path(const char* base, const char* name)
{
    if (!base || !name)
        return nullptr;
    size_t n = std::strlen(base);
    if (n > 0 && is_separator(base[n - 1]))
        return concat_string(base, is_separator(name[0]) ? name + 1 : name);
    if (is_separator(name[0]))
        return concat_string(base, name);
    return concat_string3(base, name);
}

bool virtual_path_is_safe(const char* path)
{
    if (!path)
        return false;
    const char* p = path;
    while (*p) {
        while (is_separator(*p))
            p++;
        const char* start = p;
        while (*p && !is_separator(*p))
            p++;
        size_t len = static_cast<size_t>(p - start);
        // Whole components are compared, so names like ".x" or "..." pass.
        if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.'))
            return false;
    }
    return true;
}

bool split_container_path(mount_state& ms, const char* virtual_path, char** container, char** rest)
{
    *container = nullptr;
    *rest = nullptr;
    if (!virtual_path_is_safe(virtual_path))
        return false;
    std::string accumulated;
    size_t last_component = 0;
    const char* p = virtual_path;
    // Each round first tests the prefix gathered so far and then adds a component. For
    // "/d/X.RVF/f.dng" the rounds test nothing, then "d", then "d/X.RVF", when p already stands at
    // "f.dng", which becomes *rest. The end of the path is checked after the test, so a container
    // as last component is found with an empty rest.
    for (;;) {
        while (is_separator(*p))
            p++;
        // The source directory itself is never a container, whatever its name.
        if (!accumulated.empty()) {
            char* candidate = join_path(ms.settings.rvf_path.c_str(), accumulated.c_str());
            if (!candidate)
                return false;
            // A name that is not a regular file is no recording (a FIFO or a
            // directory called NAME.RVF is mirrored as what it is).
            struct stat st;
            // Only a file that stat finds and that is not regular is turned down. A .RVF name that
            // stat cannot reach still counts as a container, and whoever opens it meets the error.
            if (is_container_path(candidate) && stat(candidate, &st) == 0 && !S_ISREG(st.st_mode)) {
                std::free(candidate);
                candidate = nullptr;
            } else if (!is_container_path(candidate)) {
                std::free(candidate);
                candidate = display_name_container(ms, accumulated, last_component);
            }
            if (candidate) {
                *rest = copy_string(p);
                // *container is set only after this copy succeeded, so on failure both outputs are
                // null and the caller has nothing to release.
                if (!*rest) {
                    std::free(candidate);
                    return false;
                }
                *container = candidate;
                return true;
            }
        }
        if (!*p)
            return false;
        if (!accumulated.empty())
            accumulated += platform_separator;
        // Taken after the separator was added, so it marks the first character of the new
        // component; display_name_container separates parent and name there.
        last_component = accumulated.size();
        const char* start = p;
        while (*p && !is_separator(*p))
            p++;
        accumulated.append(start, static_cast<size_t>(p - start));
        if (*p)
            p++;
    }
}

// Cuts at the last ".", unlike container_base_name: /s/A.B.RVF has the sidecar directory
// /s/A.B.RVD but the base name A. Containers that share a base name thus keep separate sidecars.
char* sidecar_dir_of(const char* container_path)
{
    const char* dot = std::strrchr(container_path, '.');
    size_t keep = dot ? static_cast<size_t>(dot - container_path) : std::strlen(container_path);
    std::string sidecar(container_path, keep);
    sidecar += ".RVD";
    return copy_string(sidecar.c_str());
}

// "X.R07" gives the prefix length 3 ("X.R") and the number 7; "X.R99" is turned down. The length
// check comes first because the last four characters are read. On false both outputs stay unset.
bool chunk_name_parts(const char* name, size_t* prefix_length, int* number)
{
    size_t n = std::strlen(name);
    if (n < 4 || name[n - 1] < '0' || name[n - 1] > '9' || name[n - 2] < '0' || name[n - 2] > '9' ||
        (name[n - 3] != 'R' && name[n - 3] != 'r') || name[n - 4] != '.')
        return false;
    int value = (name[n - 2] - '0') * 10 + (name[n - 1] - '0');
    if (value > 98)
        return false;
    *prefix_length = n - 2;
    *number = value;
    return true;
}

// For "X.R02" this asks for X.RVF, its last two letters in any case, and then for X.R00 and X.R01.
// The first gap ends the search with false. Whether X.R02 itself exists is not asked, and the "R"
// keeps the case it has in the name.
bool is_chunk_of_a_recording(const std::string& name, const std::function<bool(const std::string&, bool)>& exists)
{
    size_t prefix;
    int number;
    if (!chunk_name_parts(name.c_str(), &prefix, &number))
        return false;
    std::string base = name.substr(0, prefix);
    bool has_main = false;
    for (const char* ending : {"VF", "vf", "Vf", "vF"})
        has_main = has_main || exists(base + ending, true);
    for (int k = 0; has_main && k < number; k++) {
        char digits[3] = {static_cast<char>('0' + k / 10), static_cast<char>('0' + k % 10), 0};
        has_main = exists(base + digits, false);
    }
    return has_main;
}

bool is_recording_chunk(const char* real_path)
{
    return is_chunk_of_a_recording(real_path, [](const std::string& path, bool regular) {
        struct stat st;
        // lstat does not follow links, so a link called X.RVF is no main file here, while for the
        // earlier chunks any kind of entry will do.
        return lstat(path.c_str(), &st) == 0 && (!regular || S_ISREG(st.st_mode));
    });
}

char* map_real_path(mount_state& ms, const char* virtual_path)
{
    char *container, *rest;
    if (!split_container_path(ms, virtual_path, &container, &rest)) {
        // split_container_path fails for a path without a container as well as for one with a "."
        // or ".." component. Only the former may be joined to the source directory, hence this
        // second check.
        if (!virtual_path_is_safe(virtual_path))
            return nullptr;
        char* real = real_path_of(ms, virtual_path);
        if (real && is_recording_chunk(real)) {
            std::free(real);
            return nullptr;
        }
        return real;
    }
    char* result = nullptr;
    bool nested = std::strchr(rest, '/') != nullptr;
    // Generated files appear only at the top of a container directory: X.RVF/f.dng gives nullptr,
    // while X.RVF/sub/f.dng is looked up in the sidecar directory.
    if (!nested && is_generated_name(rest)) {
        result = nullptr;
    } else if (*rest) {
        char* sidecar = sidecar_dir_of(container);
        if (sidecar) {
            // The first component as the sidecar directory keeps it.
            const char* end = std::strchr(rest, '/');
            std::string first(rest, end ? static_cast<size_t>(end - rest) : std::strlen(rest));
            std::string directory(sidecar);
            std::string stored = sidecar_stored_name(ms, container, first, [&](const std::string& name) {
                struct stat st;
                return lstat((directory + platform_separator + name).c_str(), &st) == 0;
            });
            // `end` still begins with "/", so the deeper components follow the stored first one
            // unchanged.
            stored += end ? end : "";
            result = join_path(sidecar, stored.c_str());
        }
        std::free(sidecar);
    } else {
        // An empty rest means the container itself, which maps to the recording file.
        result = copy_string(container);
    }
    std::free(container);
    std::free(rest);
    return result;
}

char* find_container(mount_state& ms, const char* virtual_path)
{
    if (!virtual_path_is_safe(virtual_path) || std::strstr(virtual_path, "/._"))
        return nullptr;
    // Answered from the name alone; nothing is looked up on disk.
    if (is_container_path(virtual_path))
        return real_path_of(ms, virtual_path);
    if (char* mapped = name_map_find(ms.names, virtual_path))
        return mapped;
    // The search starts at index 1, so the leading "/" of "/x" does not count and such a path has
    // no parent. An empty path is kept out because index 1 would lie past its end.
    const char* cut = virtual_path[0] ? last_separator(virtual_path, 1) : nullptr;
    if (!cut)
        return nullptr;
    std::string parent(virtual_path, static_cast<size_t>(cut - virtual_path));
    if (ms.settings.name_scheme.load() != 0) {
        char *container, *rest;
        if (!split_container_path(ms, parent.c_str(), &container, &rest))
            return nullptr;
        // The parent must be the container itself. For /D/f.dng nothing remains after D and the
        // container goes to the caller; for /D/sub/f.dng "sub" remains, where no generated files
        // exist.
        bool whole = *rest == 0;
        std::free(rest);
        if (whole)
            return container;
        std::free(container);
        return nullptr;
    }
    if (!is_container_path(parent.c_str()))
        return nullptr;
    return real_path_of(ms, parent.c_str());
}

namespace {

// The display name of the scheme, formed from the container alone.
std::string plain_display_name(mount_state& ms, const char* real_path)
{
    std::string base = container_base_name(real_path);
    if (ms.settings.name_scheme.load() == 1) {
        // When no recording date can be had, the name falls back to the bare base name that
        // schemes other than 1 use.
        if (char* resolved = resolve_display_name(ms, real_path, base.c_str())) {
            std::string name(resolved);
            std::free(resolved);
            return name;
        }
    }
    return base;
}

}  // namespace

bool container_display_name(mount_state& ms, const char* real_path, char** display_name)
{
    *display_name = nullptr;
    if (!is_container_path(real_path))
        return false;
    const char* sep = last_separator(real_path, 0);
    const char* file = sep ? sep + 1 : real_path;
    if (!std::strchr(file, '.'))
        return false;
    // folder_display_name fails when the container or its directory cannot be examined or listed.
    // The plain name then serves, without having been made unique.
    std::string display;
    // Shown by display names, a container's name is unique in its directory.
    if (ms.settings.name_scheme.load() == 0 || !folder_display_name(ms, real_path, plain_display_name, &display))
        display = plain_display_name(ms, real_path);
    *display_name = copy_string(display.c_str());
    return *display_name != nullptr;
}

// Reads the six characters before the last ".": "X_000123.dng" gives 123. At least one character
// must precede them, so "000123.dng" gives 0. Reading stops at the first non-digit. As 0 also
// stands for "no number", the caller cannot tell that from frame 0.
int frame_number_of(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot - name < 7)
        return 0;
    int value = 0;
    for (const char* p = dot - 6; p < dot && *p >= '0' && *p <= '9'; p++)
        value = value * 10 + (*p - '0');
    return value;
}

// Cuts at the first "." of the file name, so A.RVF and A.B.RVF share the base name A; name_folder
// resolves such clashes.
std::string container_base_name(const char* container_path)
{
    const char* sep = last_separator(container_path, 0);
    const char* file = sep ? sep + 1 : container_path;
    const char* dot = std::strchr(file, '.');
    return std::string(file, dot ? static_cast<size_t>(dot - file) : std::strlen(file));
}

std::string rename_after_display(const std::string& name, const std::string& from, const std::string& to)
{
    if (from.empty() || from == to || name.size() <= from.size() || name.compare(0, from.size(), from) != 0)
        return name;
    // With `from` X_1 and `to` X, "X_1_000012.dng.xmp" becomes "X_000012.dng.xmp" and
    // "X_1.wav.xmp" becomes "X.wav.xmp", while "X_12.txt" stays, since neither "_" nor "." follows
    // the prefix. The frame form needs nine more characters: "_", six digits, "." and at least one
    // after it.
    size_t at = from.size();
    if (name[at] == '_') {
        // FROM_nnnnnn.something: a frame's name, six digits as the listing forms them.
        if (name.size() < at + 9 || name[at + 7] != '.')
            return name;
        for (size_t i = at + 1; i < at + 7; i++) {
            if (name[i] < '0' || name[i] > '9')
                return name;
        }
    } else if (name[at] != '.' || name.size() == at + 1) {
        return name;
    }
    return to + name.substr(at);
}

std::string sidecar_stored_name(mount_state& ms, const char* container_path, const std::string& shown,
                                const std::function<bool(const std::string&)>& exists)
{
    if (ms.settings.name_scheme.load() == 0)
        return shown;
    char* display_raw = nullptr;
    if (!container_display_name(ms, container_path, &display_raw))
        return shown;
    std::string display(display_raw);
    std::free(display_raw);
    std::string stored = rename_after_display(shown, display, container_base_name(container_path));
    // When neither name exists, the base name wins, so new sidecar files are created under it.
    if (stored != shown && !exists(stored) && exists(shown))
        return shown;
    return stored;
}
