/*
 * Reads and changes the settings that belong to a single recording. A request path is first
 * resolved to the real container file, and the other two functions work on that file's path. The
 * JSON gives both the recording's own settings and the values in effect, while a submitted form is
 * merged into a copy of the own settings and written only if it changed something. Errors come
 * back as text, and an empty text means success.
 */
#include "web/recording_settings.h"

#include "base/fs_identity.h"
#include "base/heap_text.h"
#include "render/mount_state.h"
#include "render/namespace.h"
#include "render/own_settings.h"
#include "web/form_vars.h"
#include "web/html.h"
#include "web/pages.h"
#include "web/settings_values.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace {

std::string values_json(const settings_values& v, uint32_t given, bool all)
{
    std::string out = "{";
    const setting_decl* const* order = settings_in_web_order();
    bool first = true;
    for (size_t k = 0; k < setting_count; k++) {
        const setting_decl& d = *order[k];
        // The settings are listed in web order, but the bits of `given` follow setting_table, so
        // the index is worked out from the entry's place in that table.
        size_t i = static_cast<size_t>(&d - setting_table);
        if (d.scope != setting_scope::recording || (!all && !(given & (1u << i))))
            continue;
        char buf[400];
        double x = setting_value(v, i);
        if (d.is_double)
            std::snprintf(buf, sizeof buf, "\"%s\": %f", d.name, x);
        else
            std::snprintf(buf, sizeof buf, "\"%s\": %d", d.name, static_cast<int>(x));
        out += first ? "" : ", ";
        out += buf;
        first = false;
    }
    return out + "}";
}

}  // namespace

std::string recording_of_request(mount_state& ms, const std::string& p)
{
    if (!has_suffix(p.c_str(), ".RVF"))
        return {};
    heap_text container(find_container(ms, p.c_str()));
    struct stat st;
    if (!container || stat(container.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    std::string real(container.get());
    // The container's directory is checked, not the file, so a link to a regular file elsewhere is
    // still accepted.
    if (!directory_inside_source(ms, real.substr(0, real.rfind('/'))))
        return {};
    return real;
}

std::string recording_settings_json(mount_state& ms, const std::string& p, const std::string& container)
{
    settings_overrides own = own_settings_now(ms, container);
    std::string escaped;
    for (char c : p) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
            continue;
        escaped += c;
    }
    // "own" lists only what the recording sets itself; "values" lists every recording setting as
    // it takes effect.
    return "{\"recording\": \"" + escaped + "\", \"own\": " + values_json(own.values, own.given, false) +
           ", \"values\": " + values_json(effective_settings(ms, own), 0, true) + "}";
}

std::string apply_recording_form(mount_state& ms, const std::string& container, byte_view query, bool has_query,
                                 byte_view body)
{
    settings_overrides before = own_settings_now(ms, container);
    settings_overrides own = before;
    for (size_t i = 0; i < setting_count; i++) {
        const setting_decl& d = setting_table[i];
        if (d.scope != setting_scope::recording)
            continue;
        char value[form_value_size];
        // A setting the form doesn't mention keeps its present state.
        if (!form_text(d, query, has_query, body, value))
            continue;
        // The word "mount" gives the setting back to the mount: its bit is cleared and the stored
        // value returns to the initial one.
        if (std::strcmp(value, "mount") == 0) {
            own.given &= ~(1u << i);
            set_setting_value(own.values, i, d.initial);
            continue;
        }
        double v;
        // A refused value ends the call before anything is written, so a form is applied whole or
        // not at all.
        if (std::string refused = form_setting(d, value, &v); !refused.empty())
            return refused;
        own.given |= 1u << i;
        set_setting_value(own.values, i, v);
    }
    if (own == before)
        return {};
    // The settings file and its sidecar directory are the recording's: made
    // and written with the rights of whoever owns the recording's name in the
    // source (as that user's own write through the mount would be), never as
    // a daemon that runs as root.
    struct stat st;
    // lstat gives the owner of a symbolic link itself, not of the file it points to.
    if (lstat(container.c_str(), &st) != 0)
        return own_settings_path(container) + ": " + std::strerror(errno);
    int rc;
    {
        std::optional<fs_identity_scope> owner;
        // A process that can't switch identity writes with its own rights. The braces end the
        // switched identity right after the write, before the kernel's pages are dealt with.
        if (fs_identity_can_switch()) {
            owner.emplace(fs_identity_of_user(st.st_uid, st.st_gid));
            if (owner->failed)
                return own_settings_path(container) + ": " + std::strerror(EPERM);
        }
        rc = own_settings_write(ms, container, own);
    }
    if (rc < 0)
        return own_settings_path(container) + ": " + std::strerror(-rc);
    // Done only after a successful write, since until then the settings in effect are the old
    // ones.
    kernel_pages_settings_changed(ms.kernel);
    return {};
}
