#include "app/options.h"

#include "settings/settings.h"

#include <cstddef>
#include <cstdio>

#define RVFFS_OPT(t, field, value) {t, offsetof(plain_settings, field), value}

// The order is that of the usage text; a later option overrides an earlier
// one of the same field.
const struct fuse_opt rvffs_option_table[] = {
    RVFFS_OPT("--rvf_dir=%s", rvf_path, 0),
    RVFFS_OPT("--rvf-dir=%s", rvf_path, 0),
    RVFFS_OPT("--port=%s", port, 0),
    RVFFS_OPT("--web-token=%s", web_token, 0),
    RVFFS_OPT("--resolve-naming", name_scheme, 1),
    RVFFS_OPT("--cs2x2", chroma_smooth, 2),
    RVFFS_OPT("--cs3x3", chroma_smooth, 3),
    RVFFS_OPT("--cs5x5", chroma_smooth, 5),
    RVFFS_OPT("--bad-pix", badpix, 1),
    RVFFS_OPT("--really-bad-pix", badpix, 2),
    RVFFS_OPT("--stripes", stripes, 1),
    RVFFS_OPT("--dual-iso-preview", dual_iso, 1),
    RVFFS_OPT("--dual-iso", dual_iso, 2),
    RVFFS_OPT("--amaze-edge", hdr_interpolation_method, 0),
    RVFFS_OPT("--mean23", hdr_interpolation_method, 1),
    RVFFS_OPT("--no-alias-map", hdr_no_alias_map, 1),
    RVFFS_OPT("--alias-map", hdr_no_alias_map, 0),
    // Read as a double: "%f" would store a float into the 64-bit field.
    RVFFS_OPT("--fps=%lf", fps, 0),
    RVFFS_OPT("--deflicker=%d", deflicker, 0),
    RVFFS_OPT("--fix-pattern-noise", fix_pattern_noise, 1),
    RVFFS_OPT("--version", show_version, 1),
    // A mount option of the FUSE library's high-level layer in earlier
    // versions; it is a setting of the file system's own now.
    RVFFS_OPT("direct_io", direct_io, 1),
    FUSE_OPT_END};

void print_usage()
{
    std::fprintf(stderr, "RVFFS: no rvf path specified\n");
    std::printf("\n");
    std::printf("\nRVFFS options:\n");
    for (const struct fuse_opt* o = rvffs_option_table + 1; o->templ && o->templ[0] == '-'; o++) {
        // The documented form of the frame-rate option.
        const char* shown = o->offset == offsetof(plain_settings, fps) ? "--fps=%f" : o->templ;
        std::printf("    %s\n", shown);
    }
    std::printf("\n");
}

void print_version()
{
    std::printf("Version: %s\n", "UNKNOWN");
    std::printf("Date:    %s\n", "UNKNOWN");
}

void apply_plain_settings(const plain_settings& plain, settings_record& settings)
{
    settings.rvf_path = plain.rvf_path ? plain.rvf_path : "";
    settings.port = plain.port ? plain.port : "";
    settings_values values;
    values.name_scheme = plain.name_scheme;
    values.chroma_smooth = plain.chroma_smooth;
    values.badpix = plain.badpix;
    values.stripes = plain.stripes;
    values.dual_iso = plain.dual_iso;
    values.hdr_interpolation_method = plain.hdr_interpolation_method;
    values.hdr_no_fullres = plain.hdr_no_fullres;
    values.hdr_no_alias_map = plain.hdr_no_alias_map;
    values.fps = plain.fps;
    values.deflicker = plain.deflicker;
    values.fix_pattern_noise = plain.fix_pattern_noise;
    values.show_version = plain.show_version;
    settings_store(settings, values);
}
