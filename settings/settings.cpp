#include "settings/settings.h"

settings_record settings;
std::atomic<bool> shutdown_flag{false};

void settings_reset()
{
    settings.rvf_path.clear();
    settings.port.clear();
    settings.name_scheme = 0;
    settings.chroma_smooth = 0;
    settings.badpix = 0;
    settings.stripes = 0;
    settings.dual_iso = 0;
    settings.hdr_interpolation_method = 0;
    settings.hdr_no_fullres = 0;
    settings.hdr_no_alias_map = 0;
    settings.fps = 0.0;
    settings.deflicker = 0;
    settings.fix_pattern_noise = 0;
    settings.show_version = 0;
}
