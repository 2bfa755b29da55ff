// The simulated driver's boards and camera files: parsing and resolution, without any driver state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mcsim {

struct BoardConfig {
  int32_t type = 0;
  std::string name;
  int32_t moduleType = 1;
  int32_t lineCapability = 0;          // what channels of this board answer for 0xFBC000
  std::vector<uint32_t> connectors;    // channel class ids McCreate accepts on this board
  std::string serialPortMA = "COM1";   // 0x118000
  std::string serialPortB = "COM2";    // 0x11C000
};

struct SimConfig {
  std::vector<BoardConfig> boards;
  std::string cameraFolder;
};

// The connectors a board type has when its configuration names none.
std::vector<uint32_t> DefaultConnectors(int32_t boardType);
// The built-in boards: one Expert, one Value, one Gamma, one Alpha, with cameras in cameraFolder.
SimConfig DefaultConfig(const std::string& cameraFolder);
// Parses a configuration text; nullopt (and the reason in error) when it is malformed.
std::optional<SimConfig> ParseConfig(const std::string& text, const std::string& defaultCameraFolder,
                                     std::string& error);

struct CameraFile {
  std::string path;
  std::string model;
  int32_t width = 0;
  int32_t height = 0;
  int32_t colorKind = 1;       // 1 mono, 2 colour
  int32_t colorSubKind = 0;    // 4 Bayer
  int32_t bayerCode = 0;       // driver pattern code 1 … 4
  int32_t pixelDepth = 1;      // 1 = 8 bits
  double frameRate = 25.0;     // frames per second; 0 = as fast as possible
  int32_t exposureMin = 10;
  int32_t exposureMax = 100000;
  int32_t exposure = 10000;
};

constexpr int32_t kMaxCameraDimension = 1 << 20;

// Parses a camera file's text; nullopt when a value is missing or out of range.
std::optional<CameraFile> ParseCameraFile(const std::string& text, std::string& error);

// Finds the file a camera-file name stands for: an absolute path as is; a Windows path by its last
// component; any other name by a case-insensitive search of the camera folder and its subfolders (the
// first match in sorted order). Names with ".." components are refused. Returns the path, or "" with
// refused set when the name is not acceptable.
std::string ResolveCameraFile(const std::string& name, const std::string& cameraFolder, bool& refused);

}  // namespace mcsim
