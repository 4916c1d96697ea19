// The TIFF, EXIF and DNG numbers the DNG header writer uses: field types,
// tag numbers and the enumerated values it stores, each defined once.
#pragma once

#include <cstdint>

// Field types.
constexpr uint16_t TIFF_BYTE = 1;
// The count of a text entry includes its terminating zero, so the 19-character date counts 20
// bytes and goes to the data area, while "mmm" counts 4 and fits into its entry.
constexpr uint16_t TIFF_ASCII = 2;
constexpr uint16_t TIFF_SHORT = 3;
constexpr uint16_t TIFF_LONG = 4;
// Two unsigned 32-bit halves, numerator first. At 8 bytes a value exceeds the 4-byte value field,
// so the entry holds an offset to it.
constexpr uint16_t TIFF_RATIONAL = 5;
constexpr uint16_t TIFF_UNDEFINED = 7;
// The signed form, needed where a value can be negative, as colour matrix coefficients can.
constexpr uint16_t TIFF_SRATIONAL = 10;

// TIFF baseline and extension tags.
constexpr uint16_t TAG_NEW_SUBFILE_TYPE = 0x00FE;
// TIFF wants the entries of a directory in ascending tag order, which the image directory's tags
// follow from here through the DNG group.
constexpr uint16_t TAG_IMAGE_WIDTH = 0x0100;
constexpr uint16_t TAG_IMAGE_LENGTH = 0x0101;
constexpr uint16_t TAG_BITS_PER_SAMPLE = 0x0102;
constexpr uint16_t TAG_COMPRESSION = 0x0103;
constexpr uint16_t TAG_PHOTOMETRIC_INTERPRETATION = 0x0106;
constexpr uint16_t TAG_FILL_ORDER = 0x010A;
constexpr uint16_t TAG_MAKE = 0x010F;
constexpr uint16_t TAG_MODEL = 0x0110;
// Samples start at 65536, one more than a SHORT can hold, so this offset needs a LONG.
constexpr uint16_t TAG_STRIP_OFFSETS = 0x0111;
constexpr uint16_t TAG_ORIENTATION = 0x0112;
constexpr uint16_t TAG_SAMPLES_PER_PIXEL = 0x0115;
constexpr uint16_t TAG_ROWS_PER_STRIP = 0x0116;
constexpr uint16_t TAG_STRIP_BYTE_COUNTS = 0x0117;
constexpr uint16_t TAG_PLANAR_CONFIGURATION = 0x011C;
constexpr uint16_t TAG_SOFTWARE = 0x0131;
constexpr uint16_t TAG_DATE_TIME = 0x0132;
constexpr uint16_t TAG_CFA_REPEAT_PATTERN_DIM = 0x828D;
constexpr uint16_t TAG_CFA_PATTERN = 0x828E;
// Holds the file offset of the EXIF directory, whose tags are sorted separately.
constexpr uint16_t TAG_EXIF_IFD = 0x8769;

// DNG tags.
constexpr uint16_t TAG_DNG_VERSION = 0xC612;
constexpr uint16_t TAG_UNIQUE_CAMERA_MODEL = 0xC614;
constexpr uint16_t TAG_BLACK_LEVEL = 0xC61A;
constexpr uint16_t TAG_WHITE_LEVEL = 0xC61D;
constexpr uint16_t TAG_DEFAULT_SCALE = 0xC61E;
constexpr uint16_t TAG_DEFAULT_CROP_ORIGIN = 0xC61F;
constexpr uint16_t TAG_DEFAULT_CROP_SIZE = 0xC620;
constexpr uint16_t TAG_COLOR_MATRIX1 = 0xC621;
constexpr uint16_t TAG_COLOR_MATRIX2 = 0xC622;
// Stores the reciprocal of the multipliers: a red multiplier of 2.0 becomes 1000000/2000000, or
// 0.5.
constexpr uint16_t TAG_AS_SHOT_NEUTRAL = 0xC628;
constexpr uint16_t TAG_BASELINE_EXPOSURE = 0xC62A;
constexpr uint16_t TAG_CAMERA_SERIAL_NUMBER = 0xC62F;
constexpr uint16_t TAG_CALIBRATION_ILLUMINANT1 = 0xC65A;
constexpr uint16_t TAG_CALIBRATION_ILLUMINANT2 = 0xC65B;
constexpr uint16_t TAG_ACTIVE_AREA = 0xC68D;
constexpr uint16_t TAG_FORWARD_MATRIX1 = 0xC714;
constexpr uint16_t TAG_FORWARD_MATRIX2 = 0xC715;
// Each code is 8 bytes with the frames digits first, then seconds, minutes and hours.
constexpr uint16_t TAG_TIME_CODES = 0xC763;
constexpr uint16_t TAG_FRAME_RATE = 0xC764;
constexpr uint16_t TAG_REEL_NAME = 0xC789;
constexpr uint16_t TAG_BASELINE_EXPOSURE_OFFSET = 0xC7A5;

// EXIF tags.
constexpr uint16_t TAG_EXPOSURE_TIME = 0x829A;
constexpr uint16_t TAG_F_NUMBER = 0x829D;
constexpr uint16_t TAG_ISO_SPEED_RATINGS = 0x8827;
constexpr uint16_t TAG_SENSITIVITY_TYPE = 0x8830;
constexpr uint16_t TAG_EXIF_VERSION = 0x9000;
constexpr uint16_t TAG_DATE_TIME_ORIGINAL = 0x9003;
constexpr uint16_t TAG_SUBJECT_DISTANCE = 0x9206;
constexpr uint16_t TAG_FOCAL_LENGTH = 0x920A;
constexpr uint16_t TAG_SUB_SEC_TIME_ORIGINAL = 0x9291;
constexpr uint16_t TAG_FOCAL_PLANE_X_RESOLUTION = 0xA20E;
constexpr uint16_t TAG_FOCAL_PLANE_Y_RESOLUTION = 0xA20F;
constexpr uint16_t TAG_FOCAL_PLANE_RESOLUTION_UNIT = 0xA210;
constexpr uint16_t TAG_BODY_SERIAL_NUMBER = 0xA431;
constexpr uint16_t TAG_LENS_MODEL = 0xA434;

// Values of enumerated fields.
constexpr uint16_t COMPRESSION_NONE = 1;
constexpr uint16_t PHOTOMETRIC_CFA = 32803;
// Concerns bit order within a byte, so it does not conflict with little-endian samples.
constexpr uint16_t FILL_ORDER_MSB_FIRST = 1;
constexpr uint16_t ORIENTATION_TOP_LEFT = 1;
constexpr uint16_t PLANAR_CONFIGURATION_CHUNKY = 1;
// Illuminants are EXIF light source codes, not temperatures in kelvin.
constexpr uint16_t ILLUMINANT_STANDARD_A = 17;
constexpr uint16_t ILLUMINANT_D65 = 21;
constexpr uint16_t SENSITIVITY_TYPE_ISO_SPEED = 3;
