/*
 * Reaches the fields of the plain and the atomic settings by number, so that other code can loop
 * over the list without naming a field. The function arrays, setting_table and the bits of
 * settings_overrides share one index, the place in RVFFS_SETTINGS. A change stores its fields
 * first and counts up the generation last; a snapshot reads in the opposite order.
 */
#include "settings/settings.h"

#include <cstring>

namespace {

#define RVFFS_GETTER(type, field, ...) [](const settings_values& v) { return static_cast<double>(v.field); },
#define RVFFS_SETTER(type, field, ...) [](settings_values& v, double x) { v.field = static_cast<type>(x); },
#define RVFFS_LOADER(type, field, ...) [](const settings_record& s) { return static_cast<double>(s.field.load()); },
#define RVFFS_STORER(type, field, ...) [](settings_record& s, double x) { s.field.store(static_cast<type>(x)); },

// Entry i serves setting_table[i], so an index must be below setting_count. A double holds every
// int32_t exactly, so integer fields pass through it unchanged.
double (*const getters[])(const settings_values&) = {RVFFS_SETTINGS(RVFFS_GETTER)};
void (*const setters[])(settings_values&, double) = {RVFFS_SETTINGS(RVFFS_SETTER)};
double (*const loaders[])(const settings_record&) = {RVFFS_SETTINGS(RVFFS_LOADER)};
void (*const storers[])(settings_record&, double) = {RVFFS_SETTINGS(RVFFS_STORER)};

}  // namespace

double setting_value(const settings_values& values, size_t index)
{
    return getters[index](values);
}

void set_setting_value(settings_values& values, size_t index, double value)
{
    setters[index](values, value);
}

double setting_value(const settings_record& settings, size_t index)
{
    return loaders[index](settings);
}

void set_setting_value(settings_record& settings, size_t index, double value)
{
    storers[index](settings, value);
}

void settings_store(settings_record& s, const settings_values& v)
{
#define RVFFS_STORE_FIELD(type, field, ...) s.field = v.field;
    RVFFS_SETTINGS(RVFFS_STORE_FIELD)
#undef RVFFS_STORE_FIELD
    s.show_version = v.show_version;
}

settings_snapshot settings_take_snapshot(const settings_record& s)
{
    settings_snapshot snap;
    // The acquire pairs with the release in settings_changed: who sees the new count also sees the
    // fields stored before it.
    snap.generation = s.generation.load(std::memory_order_acquire);
    settings_values& v = snap.values;
#define RVFFS_LOAD_FIELD(type, field, ...) v.field = s.field.load();
    RVFFS_SETTINGS(RVFFS_LOAD_FIELD)
#undef RVFFS_LOAD_FIELD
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

settings_values settings_overlay(const settings_values& mount, const settings_overrides& own)
{
    settings_values v = mount;
    // badpix has index 2, so given = 4 takes only that field from `own`; values behind clear bits
    // are ignored.
    for (size_t i = 0; i < setting_count; i++)
        if (own.given & (1u << i))
            set_setting_value(v, i, setting_value(own.values, i));
    return v;
}

uint64_t settings_rendering_key(const settings_values& values)
{
    // FNV-1a over the bytes of every rendering field's value.
    uint64_t h = 0xcbf29ce484222325ull;
    // Fields of mount scope stay out: changing proxy from 2 to 4 leaves the key as it was.
    for (size_t i = 0; i < setting_count; i++) {
        if (setting_table[i].scope != setting_scope::recording)
            continue;
        double x = setting_value(values, i);
        unsigned char bytes[sizeof x];
        std::memcpy(bytes, &x, sizeof x);
        for (unsigned char b : bytes)
            h = (h ^ b) * 0x100000001b3ull;
    }
    // Never the mark of renderings that no setting changes.
    return h == UINT64_MAX ? 0 : h;
}
