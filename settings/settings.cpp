#include "settings/settings.h"

void settings_store(settings_record& s, const settings_values& v)
{
    s.name_scheme = v.name_scheme;
    s.chroma_smooth = v.chroma_smooth;
    s.badpix = v.badpix;
    s.stripes = v.stripes;
    s.dual_iso = v.dual_iso;
    s.hdr_interpolation_method = v.hdr_interpolation_method;
    s.hdr_no_fullres = v.hdr_no_fullres;
    s.hdr_no_alias_map = v.hdr_no_alias_map;
    s.fps = v.fps;
    s.deflicker = v.deflicker;
    s.fix_pattern_noise = v.fix_pattern_noise;
    s.timecode = v.timecode;
    s.proxy = v.proxy;
    s.show_version = v.show_version;
}

settings_snapshot settings_take_snapshot(const settings_record& s)
{
    settings_snapshot snap;
    snap.generation = s.generation.load(std::memory_order_acquire);
    settings_values& v = snap.values;
    v.name_scheme = s.name_scheme.load();
    v.chroma_smooth = s.chroma_smooth.load();
    v.badpix = s.badpix.load();
    v.stripes = s.stripes.load();
    v.dual_iso = s.dual_iso.load();
    v.hdr_interpolation_method = s.hdr_interpolation_method.load();
    v.hdr_no_fullres = s.hdr_no_fullres.load();
    v.hdr_no_alias_map = s.hdr_no_alias_map.load();
    v.fps = s.fps.load();
    v.deflicker = s.deflicker.load();
    v.fix_pattern_noise = s.fix_pattern_noise.load();
    v.timecode = s.timecode.load();
    v.proxy = s.proxy.load();
    v.show_version = s.show_version.load();
    return snap;
}

void settings_changed(settings_record& s)
{
    s.generation.fetch_add(1, std::memory_order_release);
}

void settings_changed_since(settings_record& s, const settings_snapshot& before)
{
    if (!(settings_take_snapshot(s).values == before.values))
        settings_changed(s);
}
