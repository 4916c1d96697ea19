// The RVF block format: every block starts with a 16-byte header (tag, size of
// the whole block, timestamp in microseconds); all integers are little-endian.
// The records below are the leading bytes of each block type as stored, so a
// record is filled by copying at most its size from the block's start. They are
// packed and trivially copyable; fields not interpreted keep their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)

struct rvf_block_header {
    char block_type[4];
    uint32_t block_size;
    uint64_t timestamp;
};

struct rvf_file_header {            // "RVFI", 52 bytes
    char block_type[4];
    uint32_t block_size;
    uint8_t unused0[8];
    uint64_t group_id;
    uint16_t file_number;
    uint8_t unused1[6];
    uint16_t video_class;
    uint16_t audio_class;
    uint32_t video_frame_count;
    uint32_t audio_frame_count;
    uint32_t fps_numerator;
    uint32_t fps_denominator;
};

struct rvf_vidf_header {            // "VIDF", 32 bytes before filler and payload
    rvf_block_header header;
    uint32_t frame_number;
    uint8_t unused[4];
    uint16_t pan_x;
    uint16_t pan_y;
    uint32_t frame_space;
};

struct rvf_audf_header {            // "AUDF", 24 bytes before filler and payload
    rvf_block_header header;
    uint32_t frame_number;
    uint32_t frame_space;
};

struct rvf_raw_info {               // 160 bytes, all fields signed 32-bit
    int32_t unused0;
    int32_t unused1;
    int32_t raw_height;
    int32_t raw_width;
    int32_t raw_pitch;
    int32_t raw_frame_size;
    int32_t bits_per_pixel;
    int32_t black_level;
    int32_t white_level;
    int32_t crop_x;
    int32_t crop_y;
    int32_t unused2[2];
    int32_t active_y1;
    int32_t active_x1;
    int32_t active_y2;
    int32_t active_x2;
    int32_t exposure_bias_num;
    int32_t exposure_bias_den;
    int32_t unused3[21];
};

struct rvf_rawi_block {             // "RAWI", 180 bytes
    rvf_block_header header;
    uint16_t x_res;
    uint16_t y_res;
    rvf_raw_info raw_info;
};

struct rvf_wavi_block {             // "WAVI", 32 bytes
    rvf_block_header header;
    uint16_t wav_format;
    uint16_t channels;
    uint32_t sampling_rate;
    uint32_t bytes_per_second;
    uint16_t unused;
    uint16_t bits_per_sample;
};

struct rvf_rtci_block {             // "RTCI", 44 bytes
    rvf_block_header header;
    uint16_t second;
    uint16_t minute;
    uint16_t hour;
    uint16_t day;
    uint16_t month;                 // from 0
    uint16_t year;                  // since 1900
    uint8_t unused0[4];
    uint16_t daylight_saving;
    uint8_t unused1[10];
};

struct rvf_idnt_block {             // "IDNT", 84 bytes
    rvf_block_header header;
    char camera_name[32];
    uint32_t camera_model;
    char camera_serial[32];
};

struct rvf_expo_block {             // "EXPO", 40 bytes
    rvf_block_header header;
    uint32_t unused0;
    uint32_t iso;
    uint32_t unused1[2];
    uint64_t shutter_us;
};

struct rvf_lens_block {             // "LENS", 96 bytes
    rvf_block_header header;
    uint16_t focal_length;
    uint16_t focal_distance;
    uint16_t aperture;              // f-number × 100
    uint8_t unused0[10];
    char lens_name[32];
    uint8_t unused1[32];
};

struct rvf_wbal_block {             // "WBAL", 44 bytes
    rvf_block_header header;
    uint32_t wb_mode;
    uint32_t kelvin;
    uint32_t gain_red;
    uint32_t gain_green;
    uint32_t gain_blue;
    uint32_t unused[2];
};

struct rvf_debg_header {            // "DEBG", 24 bytes, then text_length bytes of text
    rvf_block_header header;
    uint32_t unused;
    uint32_t text_length;
};

struct rvf_xref_header {            // "XREF", 24 bytes, then entry_count entries
    rvf_block_header header;
    uint32_t unused;
    uint32_t entry_count;
};

struct rvf_xref_entry {             // 12 bytes
    uint16_t file_number;
    uint8_t zero;
    uint8_t kind;                   // 1 VIDF, 2 AUDF, 0 any other block
    uint64_t offset;
};

#pragma pack(pop)

static_assert(sizeof(rvf_block_header) == 16);
static_assert(sizeof(rvf_file_header) == 52);
static_assert(sizeof(rvf_vidf_header) == 32);
static_assert(sizeof(rvf_audf_header) == 24);
static_assert(sizeof(rvf_raw_info) == 160);
static_assert(sizeof(rvf_rawi_block) == 180);
static_assert(sizeof(rvf_wavi_block) == 32);
static_assert(sizeof(rvf_rtci_block) == 44);
static_assert(sizeof(rvf_idnt_block) == 84);
static_assert(sizeof(rvf_expo_block) == 40);
static_assert(sizeof(rvf_lens_block) == 96);
static_assert(sizeof(rvf_wbal_block) == 44);
static_assert(sizeof(rvf_debg_header) == 24);
static_assert(sizeof(rvf_xref_header) == 24);
static_assert(sizeof(rvf_xref_entry) == 12);

// Index entry kinds.
enum : uint8_t { RVF_KIND_OTHER = 0, RVF_KIND_VIDF = 1, RVF_KIND_AUDF = 2 };

// Bits of rvf_file_header::video_class.
enum : uint16_t { RVF_VIDEO_LZMA = 0x80, RVF_VIDEO_LJ92 = 0x100 };

// Block sizes outside this range end the walk of a file.
constexpr uint32_t RVF_MIN_BLOCK_SIZE = 16;
constexpr uint32_t RVF_MAX_BLOCK_SIZE = 0x40000000;

inline bool rvf_tag_is(const char tag[4], const char* name)
{
    return std::memcmp(tag, name, 4) == 0;
}

// Length of a fixed-size text field: up to its terminator, or the whole array.
inline size_t rvf_text_length(const char* field, size_t width)
{
    const void* end = std::memchr(field, 0, width);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - field) : width;
}
