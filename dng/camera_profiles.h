// Per-camera data of the DNG header: the focal-plane resolution of each
// sensor and its colour profile (the XYZ-to-camera colour matrices and the
// camera-to-XYZ forward matrices for standard light A and D65). Both tables
// are constant and keyed by the camera name of the IDNT block; a name that is
// not in a table gets that table's first row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct camera_resolution {
    const char* camera_name;
    uint32_t x_numerator;           // FocalPlaneXResolution
    uint32_t x_denominator;
    uint32_t y_numerator;           // FocalPlaneYResolution
    uint32_t y_denominator;
    uint32_t unit;                  // FocalPlaneResolutionUnit, 2 = inches
};

// Every matrix element is its numerator over this denominator.
constexpr int32_t camera_matrix_denominator = 10000;

struct camera_profile {
    const char* camera_name;
    int32_t color_matrix1[9];       // XYZ to camera, standard light A, row order
    int32_t color_matrix2[9];       // XYZ to camera, D65
    int32_t forward_matrix1[9];     // white-balanced camera to XYZ (D50), light A
    int32_t forward_matrix2[9];     // the same for D65
};

constexpr size_t camera_resolution_count = 14;
constexpr size_t camera_profile_count = 13;

extern const camera_resolution camera_resolution_table[camera_resolution_count];
extern const camera_profile camera_profile_table[camera_profile_count];

// The first row whose name equals `camera_name` byte for byte, else row 0.
const camera_resolution& camera_resolution_row(std::string_view camera_name);
const camera_profile& camera_profile_row(std::string_view camera_name);
